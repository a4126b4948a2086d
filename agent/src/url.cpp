#include "agent/src/url.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

namespace url {

namespace {

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Sets the URL of `handle` from `text`, absolute or relative to what it holds.
void set(CURLU* handle, std::string_view text) {
  const std::string input(text);
  if (input.find('\0') != std::string::npos) throw tidewick::Error("Malformed input to a URL function");
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw tidewick::Error(curl_url_strerror(rc));
}

}  // namespace

Handle parse_handle(std::string_view text) {
  Handle handle(curl_url());
  if (!handle) throw tidewick::Error("Out of memory");
  set(handle.get(), text);
  return handle;
}

void resolve(CURLU* handle, std::string_view reference) { set(handle, reference); }

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags) {
  CurlText value;
  if (curl_url_get(handle, which, &value.text, flags) != CURLUE_OK || value.text == nullptr) return std::nullopt;
  return std::string(value.text);
}

Url parse(std::string_view text) {
  const Handle handle = parse_handle(text);
  Url parsed{tidewick::ascii_lower(part(handle.get(), CURLUPART_SCHEME).value_or("")),
             part(handle.get(), CURLUPART_HOST).value_or("")};
  parsed.user_info = part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD);
  parsed.query = part(handle.get(), CURLUPART_QUERY).has_value();
  parsed.fragment = part(handle.get(), CURLUPART_FRAGMENT).has_value();
  return parsed;
}

}  // namespace url
