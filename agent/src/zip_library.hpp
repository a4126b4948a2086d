// libzip, loaded when first needed: only the voice component's installation
// reads ZIP archives, and the library brings OpenSSL, bzip2 and zlib with it.
#pragma once

#include <zip.h>

namespace zip_library {

// The functions of libzip the agent calls, by their names without "zip_".
// clang-format off
#define TIDEWICK_ZIP_FUNCTIONS(X)                                                                         \
  X(open) X(discard) X(get_num_entries) X(get_name) X(get_error)                                          \
  X(stat_init) X(stat_index) X(file_get_external_attributes)                                              \
  X(fopen_index) X(fread) X(fclose) X(file_get_error)                                                     \
  X(error_init_with_code) X(error_fini) X(error_strerror)
// clang-format on

struct Functions {
#define TIDEWICK_ZIP_POINTER(name) decltype(&::zip_##name) name = nullptr;
  TIDEWICK_ZIP_FUNCTIONS(TIDEWICK_ZIP_POINTER)
#undef TIDEWICK_ZIP_POINTER
};

// Loads the library `file` and finds every function. Throws Error naming the
// library and what went wrong (missing file, missing function).
Functions load(const char* file);

// The system's libzip, loaded by the first call; throws as load does (and
// tries again on the next call).
const Functions& get();

}  // namespace zip_library
