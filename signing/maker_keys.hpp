// The maker's signing keys and team identifier, built in from the build
// configuration (TIDEWICK_SIGNING_KEYS, TIDEWICK_TEAM_IDENTIFIER). A build
// without keys trusts no signature at all.
#pragma once

#include <string_view>
#include <vector>

#include "signing/keys.hpp"

namespace signing {

const std::vector<Key>& maker_keys();
std::string_view maker_team();

}  // namespace signing
