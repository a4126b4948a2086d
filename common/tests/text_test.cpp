#include <gtest/gtest.h>

#include "text.hpp"

TEST(Utf8, ValidatesEncodings) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},             // é
      {"\xE2\x80\x99", true},         // ’
      {"\xF0\x9F\x98\x80", true},     // emoji
      {"\xC3", false},                // truncated
      {"\xC0\xAF", false},            // overlong
      {"\xED\xA0\x80", false},        // surrogate
      {"\xF4\x90\x80\x80", false},    // past U+10FFFF
      {"\x80", false},                // stray continuation
      {std::string("a\0b", 3), true}, // NUL is valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(tidewick::valid_utf8(c.text), c.valid) << c.text;
}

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
  for (const Case& c : cases) EXPECT_EQ(tidewick::parse_int64(c.text), c.value) << c.text;
}
