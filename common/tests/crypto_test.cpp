/*
 * Checks the crypto helpers against fixed expectations: SHA-256 of strings and of files, unpadded
 * URL-safe Base64, and random alphanumeric text. The file digest is compared with the in-memory
 * digest of the same bytes, so each function checks the other. A missing file must surface as an
 * Error holding a SystemError with ENOENT.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "testing/process.hpp"

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, FileDigestMatchesTheDigestOfItsBytesAcrossReadPieces) {
  testkit::TempDir dir;
  // Sizes around the 64 KiB read piece, where a lost or repeated piece would show.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{200000}}) {
    std::string bytes(size, '\0');
    // A repeating pattern of i*7 mod 251 avoids long zero runs, so a piece read twice or skipped
    // changes the digest; for example, byte 37 holds 259 mod 251 = 8.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const auto path = dir.path() / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(crypto::sha256_file_hex(path), crypto::sha256_hex(bytes)) << size;
  }
  try {
    crypto::sha256_file_hex(dir.path() / "missing");
    ADD_FAILURE() << "a missing file has no digest";
  } catch (const tidewick::Error& error) {
    ASSERT_NE(error.find<tidewick::SystemError>(), nullptr);
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}

TEST(Crypto, Base64UrlWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xFB\xFF", "-_8"},  // the URL-safe letters
      {R"({"a":1})", "eyJhIjoxfQ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(crypto::base64url(in), out);
}

TEST(Crypto, RandomAlnumUsesOnlyLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string text = crypto::random_alnum(6);
    ASSERT_EQ(text.size(), 6u);
    for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;
    seen.insert(text);
  }
  // Fifty draws of six characters: more than 45 distinct strings allows a few chance collisions
  // but catches a generator that keeps repeating itself.
  EXPECT_GT(seen.size(), 45u);
}
