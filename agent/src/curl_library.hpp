// libcurl, loaded when first needed. Linked at start, libcurl and the thirty
// libraries behind it cost every run of the agent more than the run itself,
// though most commands never touch the network.
#pragma once

#include <curl/curl.h>

namespace curl_library {

// The functions of libcurl the agent calls, by their names without "curl_".
// clang-format off
#define TIDEWICK_CURL_FUNCTIONS(X)                                                                        \
  X(global_init) X(free)                                                                                  \
  X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)                           \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)              \
  X(multi_poll) X(multi_info_read)                                                                        \
  X(share_init) X(share_cleanup) X(share_setopt) X(share_strerror)                                        \
  X(slist_append) X(slist_free_all)                                                                       \
  X(url) X(url_cleanup) X(url_set) X(url_get) X(url_strerror)
// clang-format on

struct Functions {
#define TIDEWICK_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  TIDEWICK_CURL_FUNCTIONS(TIDEWICK_CURL_POINTER)
#undef TIDEWICK_CURL_POINTER
};

// Loads the library `file` and finds every function. Throws Error naming the
// library and what went wrong (missing file, missing function).
Functions load(const char* file);

// The system's libcurl, loaded by the first call; throws as load does (and
// tries again on the next call).
const Functions& get();

}  // namespace curl_library
