/*
 * Loads libzip from a named file and fills a Functions table by looking up each listed function
 * under its "zip_"-prefixed symbol; get() does this once for the system copy.
 */
#include "agent/src/zip_library.hpp"

#include "common/shared_library.hpp"

namespace zip_library {

namespace {

constexpr const char* kSystemLibrary = "libzip.so.4";
constexpr std::string_view kWhat = "The ZIP reader (libzip)";

}  // namespace

Functions load(const char* file) {
  void* library = shared_library::open(file, kWhat);
  Functions functions;
#define TIDEWICK_ZIP_FIND(name) \
  functions.name = reinterpret_cast<decltype(functions.name)>(shared_library::find(library, file, "zip_" #name, kWhat));
  TIDEWICK_ZIP_FUNCTIONS(TIDEWICK_ZIP_FIND)
#undef TIDEWICK_ZIP_FIND
  return functions;
}

const Functions& get() {
  // When load throws, the static stays uninitialised, so the next call to get() tries the load
  // again.
  static const Functions functions = load(kSystemLibrary);
  return functions;
}

}  // namespace zip_library
