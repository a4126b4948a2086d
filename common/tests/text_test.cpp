/*
 * Table-driven checks of the text helpers: strict UTF-8 validation and lowering of ASCII only.
 * parse_int64 returns nullopt on any bad input. parse_int32 throws with a message chosen by the
 * first fault found from the left.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "testing/checks.hpp"

using testkit::message_of;

TEST(Utf8, ValidatesEncodings) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x80\x99", true},          // ’
      {"\xF0\x9F\x98\x80", true},      // emoji
      {"\xC3", false},                 // truncated
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\x80", false},                 // stray continuation
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(tidewick::valid_utf8(c.text), c.valid) << c.text;
}

// The two-byte non-ASCII letter passes through unchanged; only A to Z are lowered.
TEST(AsciiLower, LowersOnlyAscii) { EXPECT_EQ(tidewick::ascii_lower("HTTPS\xC3\x89x"), "https\xC3\x89x"); }

TEST(ParseInt64, TakesSignedDecimalIntegersOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"-3", -3},
      {"+42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},
  };
  // parse_int64 allows one leading sign and nothing else: no blanks, decimal point, hex prefix or
  // non-ASCII digits.
  for (const Case& c : cases) EXPECT_EQ(tidewick::parse_int64(c.text), c.value) << c.text;
}

TEST(ParseInt32, ReadsSigned32BitIntegers) {
  const std::pair<const char*, std::int32_t> good[] = {
      {"1", 1},  {"-9", -9}, {"+7", 7}, {"0", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"007", 7}};
  // -2147483647 - 1 spells the 32-bit minimum without a literal that would overflow int.
  for (const auto& [word, value] : good) EXPECT_EQ(tidewick::parse_int32(word), value) << word;
  // The messages show the scanning order: "99999999999x" overflows before the x is reached, and a
  // lone sign is an invalid digit rather than an empty string.
  const std::pair<const char*, const char*> bad[] = {
      {"", "cannot parse integer from empty string"},
      {"-", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"1x", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"+-1", "invalid digit found in string"},
      {"2147483648", "number too large to fit in target type"},
      {"-2147483649", "number too small to fit in target type"},
      {"99999999999x", "number too large to fit in target type"},
  };
  for (const auto& [word, message] : bad) {
    EXPECT_EQ(message_of([&] { tidewick::parse_int32(word); }), message) << word;
  }
}
