/*
 * Wraps dlopen and dlsym so that a library that will not load, or a missing function, becomes an
 * Error naming what was wanted.
 */
#include "common/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "common/error.hpp"

namespace shared_library {

void* open(const char* file, std::string_view what) {
  // RTLD_NOW resolves every symbol here, so a missing one fails at once rather than at some later
  // call.
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw tidewick::Error(fmt::format("{} could not be loaded: {}", what, ::dlerror()));
  return library;
}

void* find(void* library, const char* file, const char* name, std::string_view what) {
  void* function = ::dlsym(library, name);
  if (function == nullptr) throw tidewick::Error(fmt::format("{} could not be loaded: {} has no {}", what, file, name));
  return function;
}

}  // namespace shared_library
