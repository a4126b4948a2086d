/*
 * Wraps libcrypto for SHA-256 digests and secure random letters, plus a Base64url encoder that
 * needs no library. The library is opened, and its functions are looked up, the first time a
 * digest or random draw is needed. This happens through one function table shared by every caller,
 * and base64url never touches it. Both hash functions turn the raw digest into lower-case hex with
 * hex_of.
 */
#include "common/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/shared_library.hpp"

namespace crypto {

using tidewick::Error;

namespace {

// libcrypto, loaded when first needed: most runs of the agent never hash or
// draw random bytes.
// clang-format off
#define TIDEWICK_CRYPTO_FUNCTIONS(X)                                                                      \
  X(EVP_Digest) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)                            \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(RAND_bytes)
// clang-format on

struct Functions {
// Each listed name becomes a null pointer member typed like the OpenSSL declaration, so calls
// through the table are checked against the real signatures.
#define TIDEWICK_CRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  TIDEWICK_CRYPTO_FUNCTIONS(TIDEWICK_CRYPTO_POINTER)
#undef TIDEWICK_CRYPTO_POINTER
};

// Throws Error naming the library when it or a function is missing, and tries
// again on the next call.
const Functions& libcrypto() {
  // A static local set by a lambda. If the lambda throws, the language leaves it uninitialised and
  // the next call runs the lambda again. Once the lambda returns, every later call shares the same
  // table.
  static const Functions functions = [] {
    constexpr const char* kFile = "libcrypto.so.3";
    constexpr std::string_view kWhat = "The cryptography library (libcrypto)";
    void* library = shared_library::open(kFile, kWhat);
    Functions found;
#define TIDEWICK_CRYPTO_FIND(name) \
  found.name = reinterpret_cast<decltype(found.name)>(shared_library::find(library, kFile, #name, kWhat));
    TIDEWICK_CRYPTO_FUNCTIONS(TIDEWICK_CRYPTO_FIND)
#undef TIDEWICK_CRYPTO_FIND
    return found;
  }();
  return functions;
}

std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so the byte 0xA7 becomes a and then 7.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const Functions& lib = libcrypto();
  if (lib.EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, lib.EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 digest failed");
  }
  return hex_of(digest.data(), length);
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const tidewick::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) throw tidewick::system_error(errno);
  const Functions& lib = libcrypto();
  // The context is freed through the table's own EVP_MD_CTX_free on every exit, including the
  // throws below.
  const std::unique_ptr<EVP_MD_CTX, decltype(lib.EVP_MD_CTX_free)> context(lib.EVP_MD_CTX_new(), lib.EVP_MD_CTX_free);
  if (!context || lib.EVP_DigestInit_ex(context.get(), lib.EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 digest failed");
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // An interrupted read is retried rather than reported, and a read of zero bytes marks end of
      // file.
      if (errno == EINTR) continue;
      throw tidewick::system_error(errno);
    }
    if (got == 0) break;
    if (lib.EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      throw Error("SHA-256 digest failed");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (lib.EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) throw Error("SHA-256 digest failed");
  return hex_of(digest.data(), length);
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // Every three input bytes become one 24-bit value, cut into four 6-bit letters.
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned value = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += kAlphabet[value >> 6 & 63];
    out += kAlphabet[value & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // No padding is added: one left-over byte gives two letters and two give three. For example, "M"
  // is 77, which gives T (77 >> 2 = 19) and Q ((77 & 3) << 4 = 16).
  if (rest == 1) {
    const unsigned value = byte(i) << 16;
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
  } else if (rest == 2) {
    const unsigned value = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += kAlphabet[value >> 6 & 63];
  }
  return out;
}

std::string random_alnum(std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  std::string out;
  out.reserve(count);
  // A count of zero skips the loop, so libcrypto is not loaded at all.
  while (out.size() < count) {
    unsigned char buffer[32];
    if (libcrypto().RAND_bytes(buffer, sizeof buffer) != 1) throw Error("Random bytes unavailable");
    for (unsigned char b : buffer) {
      // Rejection keeps the letters uniformly likely.
      if (b >= kSize * (256 / kSize)) continue;
      out.push_back(kAlphabet[b % kSize]);
      // Bytes left in the buffer after the last letter are discarded.
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace crypto
