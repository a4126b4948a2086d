#include "agent/src/url.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

namespace url {

namespace {

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_library::get().free(text); }
};

// Sets the URL of `handle` from `text`, absolute or relative to what it holds.
void set(CURLU* handle, std::string_view text) {
  const std::string input(text);
  if (input.find('\0') != std::string::npos) throw tidewick::Error("Malformed input to a URL function");
  const CURLUcode rc = curl_library::get().url_set(handle, CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw tidewick::Error(curl_library::get().url_strerror(rc));
}

}  // namespace

Handle parse_handle(std::string_view text) {
  Handle handle(curl_library::get().url());
  if (!handle) throw tidewick::Error("Out of memory");
  set(handle.get(), text);
  return handle;
}

void resolve(CURLU* handle, std::string_view reference) { set(handle, reference); }

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags) {
  CurlText value;
  if (curl_library::get().url_get(handle, which, &value.text, flags) != CURLUE_OK || value.text == nullptr)
    return std::nullopt;
  return std::string(value.text);
}

namespace {

constexpr std::string_view kPlainScheme = "https://";
// libcurl refuses far longer URLs only; past this the text is not plain.
constexpr std::size_t kPlainLongest = 2048;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number without a leading zero (or 0 itself), at most `highest`.
bool plain_number(std::string_view digits, unsigned long highest) {
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return false;
  unsigned long value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= highest;
}

// Four decimal parts as libcurl writes an IPv4 address back.
bool dotted_quad(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos || !plain_number(host.substr(0, dot), 255)) return false;
    host.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

// Labels of lower-case letters, digits and hyphens whose last begins with a
// letter: libcurl keeps such a name as written (a name that could be a number
// it rewrites as an IPv4 address).
bool plain_name(std::string_view host) {
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (i == label_start) return false;
      label_start = i + 1;
    } else if (!is_lower_alnum(host[i]) && host[i] != '-') {
      return false;
    }
  }
  const char first_of_last = host[host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1];
  return first_of_last >= 'a' && first_of_last <= 'z';
}

bool plain_path_char(char c) {
  return is_lower_alnum(c) || (c >= 'A' && c <= 'Z') ||
         std::string_view("-._~!$&'()*+,;=:/").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<Url> parse_plain(std::string_view text) {
  if (!text.starts_with(kPlainScheme) || text.size() > kPlainLongest) return std::nullopt;
  text.remove_prefix(kPlainScheme.size());
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (!plain_number(authority.substr(colon + 1), 65535) || authority[colon + 1] == '0') return std::nullopt;
    authority = authority.substr(0, colon);
  }
  if (!plain_name(authority) && !dotted_quad(authority)) return std::nullopt;
  for (const char c : path) {
    if (!plain_path_char(c)) return std::nullopt;
  }
  return Url{"https", std::string(authority)};
}

Url parse(std::string_view text) {
  if (std::optional<Url> plain = parse_plain(text)) return *std::move(plain);
  return parse_by_libcurl(text);
}

Url parse_by_libcurl(std::string_view text) {
  const Handle handle = parse_handle(text);
  Url parsed{tidewick::ascii_lower(part(handle.get(), CURLUPART_SCHEME).value_or("")),
             part(handle.get(), CURLUPART_HOST).value_or("")};
  parsed.user_info = part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD);
  parsed.query = part(handle.get(), CURLUPART_QUERY).has_value();
  parsed.fragment = part(handle.get(), CURLUPART_FRAGMENT).has_value();
  return parsed;
}

}  // namespace url
