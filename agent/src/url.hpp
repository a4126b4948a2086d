// URL parsing for every URL check of the agent, on libcurl's URL API.
#pragma once

#include "agent/src/curl_library.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace url {

struct Url {
  std::string scheme;      // lower case
  std::string host;        // empty when the URL has none
  bool user_info = false;  // a user name or password, even an empty one
  bool query = false;      // even an empty one
  bool fragment = false;   // libcurl drops an empty one

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Schemes libcurl does not know are allowed, so callers
// make their own scheme checks. Throws Error carrying libcurl's description.
// A URL of the plain form (see parse_plain) is read without libcurl.
Url parse(std::string_view text);

// The parts of a URL of the plain form every setting has in practice:
// "https://", a host name of lower-case labels (or a dotted IPv4 address), an
// optional port and a path of characters that need no escaping. What libcurl
// would give for it; none for any other text, which parse leaves to libcurl.
std::optional<Url> parse_plain(std::string_view text);

// As parse, always by libcurl.
Url parse_by_libcurl(std::string_view text);

struct HandleDeleter {
  void operator()(CURLU* handle) const noexcept { curl_library::get().url_cleanup(handle); }
};
// A parsed URL as libcurl holds it, ready to be resolved against or requested.
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// As parse, keeping libcurl's handle.
Handle parse_handle(std::string_view text);

// Replaces the URL of `handle` by `reference` resolved against it (relative
// references allowed). Throws Error carrying libcurl's description.
void resolve(CURLU* handle, std::string_view reference);

// One part of the URL as libcurl normalised it (`flags` as curl_url_get takes
// them); none when the URL has none or the part cannot be given so.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0);

}  // namespace url
