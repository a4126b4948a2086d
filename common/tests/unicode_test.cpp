#include <gtest/gtest.h>

#include "unicode.hpp"

namespace {

TEST(Unicode, TrimRemovesEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"  hi  ", "hi"},
      {"\t\n\v\f\r hi \r\n", "hi"},
      {"\u00A0\u3000hi\u2028\u0085", "hi"},  // no-break, ideographic, line separator, next line
      {"\u200Bhi", "\u200Bhi"},             // zero-width space is not White_Space
      {" a b ", "a b"},
      {"\u2003", ""},
      {"a \u2003 b", "a \u2003 b"},  // inside stays
      {" \xFF ", "\xFF"},             // invalid bytes are kept as text
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(unicode::is_blank(c.text), std::string_view(c.trimmed).empty()) << c.text;
  }
}

TEST(Unicode, LowerUsesFullMappingWithoutLocale) {
  EXPECT_EQ(unicode::lower("Alice@Example.COM"), "alice@example.com");
  EXPECT_EQ(unicode::lower("ÉCOLE"), "école");
  EXPECT_EQ(unicode::lower("İ"), "i\u0307");  // full mapping, not the Turkish dotless rule
  EXPECT_EQ(unicode::lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(unicode::lower("+1 (555)"), "+1 (555)");
}

TEST(Unicode, LetterAndDigitClassesAreUnicodeProperties) {
  EXPECT_TRUE(unicode::is_alphabetic(U'a'));
  EXPECT_TRUE(unicode::is_alphabetic(U'ж'));
  EXPECT_TRUE(unicode::is_alphabetic(U'中'));
  EXPECT_FALSE(unicode::is_alphabetic(U'5'));
  EXPECT_FALSE(unicode::is_alphabetic(U'-'));
  EXPECT_TRUE(unicode::is_alphanumeric(U'٣'));  // Arabic-Indic three
  EXPECT_TRUE(unicode::is_alphanumeric(U'Ⅻ'));
  EXPECT_FALSE(unicode::is_alphanumeric(U'+'));

  EXPECT_TRUE(unicode::has_alphabetic("+1 555 ext"));
  EXPECT_TRUE(unicode::has_alphabetic("555 ٧ δ"));
  EXPECT_FALSE(unicode::has_alphabetic("+1 (555) 123-4567 ٧"));
  EXPECT_FALSE(unicode::has_alphabetic(""));
}

TEST(Unicode, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(unicode::prefix("héllo", 2), "hé");
  EXPECT_EQ(unicode::prefix("😂😂😂", 2), "😂😂");
  EXPECT_EQ(unicode::prefix("ab", 80), "ab");
  EXPECT_EQ(unicode::prefix("ab", 0), "");
}

TEST(Unicode, LossyUtf8ReplacesEachIllFormedSequence) {
  EXPECT_EQ(unicode::lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(unicode::lossy_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(unicode::lossy_utf8("\xE2\x82" "x"), "\uFFFD" "x");  // a truncated sequence is one replacement
}

TEST(Unicode, Utf16ConvertsStrictly) {
  EXPECT_EQ(unicode::from_utf16(u"h\u00E9 \U0001F602"), "h\u00E9 \U0001F602");
  EXPECT_EQ(unicode::from_utf16(u""), "");
  EXPECT_EQ(unicode::from_utf16(std::u16string{u'a', char16_t(0xD83D)}), std::nullopt);
  EXPECT_EQ(unicode::from_utf16(std::u16string{char16_t(0xDE02), u'a'}), std::nullopt);
}

TEST(Unicode, PatternsUseUnicodeDigitsBoundariesAndWhiteSpace) {
  const unicode::Pattern digits(R"(\b\d{4,8}\b)");
  EXPECT_TRUE(digits.search("code 1234 ok"));
  EXPECT_TRUE(digits.search("code ١٢٣٤"));   // Arabic-Indic digits are digits
  EXPECT_FALSE(digits.search("code 123456789"));
  EXPECT_FALSE(digits.search("x1234"));        // a letter joins the word
  EXPECT_FALSE(digits.search("é1234"));        // so does a non-ASCII letter

  const unicode::Pattern spaced(R"(^[^\p{White_Space}@]+$)");
  EXPECT_TRUE(spaced.search("a.b"));
  EXPECT_FALSE(spaced.search("a\u00A0b"));
  EXPECT_FALSE(spaced.search("a\u0085b"));

  const unicode::Pattern folded(R"((?i)\bverify\b)");
  EXPECT_TRUE(folded.search("Please VERIFY now"));
  EXPECT_FALSE(folded.search("verifyme"));
}

}  // namespace
