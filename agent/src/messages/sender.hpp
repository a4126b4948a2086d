// The user's own sending address as Messages records it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace sender {

// The address that new conversations are sent from, as the app last read it
// (`sendingIdentity` in messages-setup.json).
struct SendingIdentity {
  std::string address;
  std::string source;           // "messages-settings" or "account-file"
  std::int64_t checked_at = 0;  // "checkedAt", milliseconds since 1970

  // An object with the members address, source and checkedAt (others are
  // ignored), or an array of exactly those three values in that order.
  static SendingIdentity from_json(const tidewick::Json& value);

  bool operator==(const SendingIdentity&) const = default;
};

// Plausible as a sending address: a phone number of 7 to 15 digits written
// with "+ ().-" only (a plus sign only in front), or an e-mail address that
// may be a person's handle.
bool valid_address(std::string_view text);

}  // namespace sender
