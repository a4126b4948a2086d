// URL parsing for every URL check of the agent, on libcurl's URL API.
#pragma once

#include <string>
#include <string_view>

namespace url {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // empty when the URL has none
};

// Parses an absolute URL. Schemes libcurl does not know are allowed, so callers
// make their own scheme checks. Throws Error carrying libcurl's description.
Url parse(std::string_view text);

}  // namespace url
