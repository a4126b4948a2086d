#include "common/stack.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace tidewick {

namespace {

constexpr int kMaxDepth = 128;

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// Innermost frames that only record the stack say nothing about the failure.
bool is_machinery(std::string_view name) {
  for (std::string_view prefix : {"tidewick::render_stack", "tidewick::Error::", "tidewick::system_error"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

std::string render_stack() {
  void* addresses[kMaxDepth];
  const int depth = ::backtrace(addresses, kMaxDepth);
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&render_stack), &self) == 0) return {};

  std::string rendered;
  bool leading = true;
  for (int i = 0; i < depth; ++i) {
    // A return address may lie just past the end of its caller (calls to
    // functions that never return); one byte back is inside the call.
    auto* address = static_cast<char*>(addresses[i]) - (i > 0 ? 1 : 0);
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fbase != self.dli_fbase || info.dli_sname == nullptr) continue;
    const std::string name = demangle(info.dli_sname);
    if (leading && is_machinery(name)) continue;
    leading = false;
    rendered += fmt::format("{}: {}\n", i, name);
  }
  return rendered;
}

}  // namespace tidewick
