// Ed25519 keys of the code-signature stand-in, on OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace signing {

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// One Ed25519 key: a private key signs, a public one only verifies.
class Key {
 public:
  // PEM text of a private key ("PRIVATE KEY"); anything but Ed25519 is refused.
  static Key private_from_pem(std::string_view pem);
  // PEM text of a public key ("PUBLIC KEY"); anything but Ed25519 is refused.
  static Key public_from_pem(std::string_view pem);

  // Lower-case hexadecimal SHA-256 of the 32-byte public key: the key's name
  // in a signature record.
  const std::string& id() const { return id_; }

  // The 64-byte signature of `message`; needs the private key.
  std::string sign(std::string_view message) const;
  // Whether `signature` is this key's signature of `message`.
  bool verifies(std::string_view message, std::string_view signature) const;

 private:
  explicit Key(KeyHandle handle);

  KeyHandle handle_;
  std::string id_;
};

}  // namespace signing
