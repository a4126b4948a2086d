// Digests, encodings and randomness on OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// RFC 4648 URL-safe Base64 without padding.
std::string base64url(std::string_view bytes);

// `count` random ASCII letters and digits from the system's secure generator.
std::string random_alnum(std::size_t count);

}  // namespace crypto
