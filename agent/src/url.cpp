#include "url.hpp"

#include <curl/curl.h>

#include <memory>

#include "error.hpp"
#include "text.hpp"

namespace url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A URL part, or empty when the URL has none.
std::string part(CURLU* handle, CURLUPart which) {
  CurlText value;
  if (curl_url_get(handle, which, &value.text, 0) != CURLUE_OK || value.text == nullptr) return {};
  return value.text;
}

}  // namespace

Url parse(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) throw tidewick::Error("Out of memory");
  const std::string input(text);
  if (input.find('\0') != std::string::npos) throw tidewick::Error("Malformed input to a URL function");
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw tidewick::Error(curl_url_strerror(rc));
  return Url{tidewick::ascii_lower(part(handle.get(), CURLUPART_SCHEME)), part(handle.get(), CURLUPART_HOST)};
}

}  // namespace url
