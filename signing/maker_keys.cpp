/*
 * Parses the built-in maker public keys once, on first use, and serves them with the built-in team
 * identifier.
 */
#include "signing/maker_keys.hpp"

#include "signing/maker_key_pems.hpp"  // generated at configure time

namespace signing {

const std::vector<Key>& maker_keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> out;
    for (const std::string_view pem : kMakerKeyPems) out.push_back(Key::public_from_pem(pem));
    return out;
  }();
  return keys;
}

std::string_view maker_team() { return kMakerTeam; }

}  // namespace signing
