/*
 * Resolves each libcurl function in the list macro from a shared library at run time. get keeps
 * the table in a function-local static, so the library is opened and searched once after a
 * successful load, and again after a load that threw.
 */
#include "agent/src/curl_library.hpp"

#include "common/shared_library.hpp"

namespace curl_library {

namespace {

constexpr const char* kSystemLibrary = "libcurl.so.4";
constexpr std::string_view kWhat = "The HTTPS client (libcurl)";

}  // namespace

Functions load(const char* file) {
  void* library = shared_library::open(file, kWhat);
  Functions functions;
#define TIDEWICK_CURL_FIND(name) \
  functions.name =               \
      reinterpret_cast<decltype(functions.name)>(shared_library::find(library, file, "curl_" #name, kWhat));
  TIDEWICK_CURL_FUNCTIONS(TIDEWICK_CURL_FIND)
#undef TIDEWICK_CURL_FIND
  return functions;
}

const Functions& get() {
  static const Functions functions = load(kSystemLibrary);
  return functions;
}

}  // namespace curl_library
