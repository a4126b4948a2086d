#include "agent/src/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "common/error.hpp"

namespace curl_library {

namespace {

constexpr const char* kSystemLibrary = "libcurl.so.4";

}  // namespace

Functions load(const char* file) {
  // Kept for the life of the process: its handles may be in use anywhere.
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    throw tidewick::Error(fmt::format("The HTTPS client (libcurl) could not be loaded: {}", ::dlerror()));
  Functions functions;
#define TIDEWICK_CURL_FIND(name)                                                                        \
  functions.name = reinterpret_cast<decltype(functions.name)>(::dlsym(library, "curl_" #name));         \
  if (functions.name == nullptr) {                                                                      \
    throw tidewick::Error(                                                                              \
        fmt::format("The HTTPS client (libcurl) could not be loaded: {} has no curl_{}", file, #name)); \
  }
  TIDEWICK_CURL_FUNCTIONS(TIDEWICK_CURL_FIND)
#undef TIDEWICK_CURL_FIND
  return functions;
}

const Functions& get() {
  static const Functions functions = load(kSystemLibrary);
  return functions;
}

}  // namespace curl_library
