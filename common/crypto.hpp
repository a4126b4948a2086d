// Digests, encodings and randomness on OpenSSL.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace crypto {

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// The same of a file's contents, read in 64 KiB pieces so no file is held
// whole; opening or reading failures throw the system error.
std::string sha256_file_hex(const std::filesystem::path& path);

// RFC 4648 URL-safe Base64 without padding.
std::string base64url(std::string_view bytes);

// `count` random ASCII letters and digits from the system's secure generator.
std::string random_alnum(std::size_t count);

}  // namespace crypto
