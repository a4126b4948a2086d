/*
 * Loads Ed25519 keys from PEM text through OpenSSL, names each by the SHA-256 of its raw public
 * key, and signs or verifies messages with it. Both loaders go through read_pem and the
 * constructor, so a private key and its public key get the same id; that shared id lets a record's
 * keyId find the trusted public key.
 */
#include "signing/keys.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <array>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace signing {

using tidewick::Error;

namespace {

using Reader = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);

KeyHandle read_pem(std::string_view pem, Reader reader) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
  if (!bio) throw Error("Key unreadable");
  // An empty passphrase callback keeps OpenSSL from prompting on a terminal.
  static pem_password_cb* const no_passphrase = [](char*, int, int, void*) { return 0; };
  // Text of the other kind, e.g. a public key given to the private reader, reads as nothing and
  // becomes "Key unreadable".
  KeyHandle key(reader(bio.get(), nullptr, no_passphrase, nullptr), EVP_PKEY_free);
  if (!key) throw Error("Key unreadable");
  // A readable key of any other type is refused by type.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw Error("Key is not an Ed25519 key");
  return key;
}

}  // namespace

Key::Key(KeyHandle handle) : handle_(std::move(handle)) {
  std::array<unsigned char, 32> raw{};
  std::size_t length = raw.size();
  // For a private key, OpenSSL gives the matching public half, so both kinds of the same key share
  // one id.
  if (EVP_PKEY_get_raw_public_key(handle_.get(), raw.data(), &length) != 1 || length != raw.size()) {
    throw Error("Key unreadable");
  }
  id_ = crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Key Key::private_from_pem(std::string_view pem) { return Key(read_pem(pem, PEM_read_bio_PrivateKey)); }

Key Key::public_from_pem(std::string_view pem) { return Key(read_pem(pem, PEM_read_bio_PUBKEY)); }

std::string Key::sign(std::string_view message) const {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 hashes the message itself: no digest is named.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, handle_.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    throw Error("Signing failed");
  }
  return signature;
}

bool Key::verifies(std::string_view message, std::string_view signature) const {
  // A signature of the wrong length is simply a mismatch, decided before OpenSSL is involved.
  if (signature.size() != 64) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, handle_.get()) != 1) {
    // A context that cannot be set up throws rather than returning false, so it is not mistaken
    // for a bad signature.
    throw Error("Signature check unavailable");
  }
  // Only a return of 1 means a valid signature; 0 and error values both count as a mismatch.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace signing
