/*
 * Checks the unicode helpers against Unicode properties rather than ASCII or a locale. It covers
 * White_Space trimming, full lowercase mapping, letter and digit classes and character-counted
 * prefixes. It also covers lossy and strict conversions, regex Patterns whose \d, \b and classes
 * are Unicode-aware, and next() stepping through UTF-8. Matches come back as string_views into the
 * UTF-8 input, so their offsets are byte offsets.
 */
#include <gtest/gtest.h>

#include "common/unicode.hpp"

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
      {"\u200Bhi", "\u200Bhi"},              // zero-width space is not White_Space
      {" a b ", "a b"},
      {"\u2003", ""},
      {"a \u2003 b", "a \u2003 b"},  // inside stays
      {" \xFF ", "\xFF"},            // invalid bytes are kept as text
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim(c.text), c.trimmed) << c.text;
    // is_blank must agree with trim: blank exactly when trimming leaves nothing.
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
  // Only digits, punctuation and spaces here, including the Arabic-Indic seven, so no alphabetic
  // character is found; "ext" and δ make the other cases true.
  EXPECT_FALSE(unicode::has_alphabetic("+1 (555) 123-4567 ٧"));
  EXPECT_FALSE(unicode::has_alphabetic(""));
}

TEST(Unicode, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(unicode::prefix("héllo", 2), "hé");
  // Each emoji is four bytes, so two characters come to eight bytes.
  EXPECT_EQ(unicode::prefix("😂😂😂", 2), "😂😂");
  EXPECT_EQ(unicode::prefix("ab", 80), "ab");
  EXPECT_EQ(unicode::prefix("ab", 0), "");
}

TEST(Unicode, LossyUtf8ReplacesEachIllFormedSequence) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"plain é", "plain é"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82"
       "x",
       "\uFFFD"
       "x"},                                     // a truncated sequence is one replacement
      {"\xE2\x82", "\uFFFD"},                    // also at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},              // an overlong form is two
      {"\xED\xA0\x80x", "\uFFFD\uFFFD\uFFFDx"},  // a surrogate is three
  };
  // A cut-off but valid start of a sequence becomes one U+FFFD, while each byte that can never
  // begin or continue a valid sequence becomes its own.
  for (const Case& c : cases) EXPECT_EQ(unicode::lossy_utf8(c.bytes), c.text) << c.bytes;
}

TEST(Unicode, Utf16ConvertsStrictly) {
  EXPECT_EQ(unicode::from_utf16(u"h\u00E9 \U0001F602"), "h\u00E9 \U0001F602");
  EXPECT_EQ(unicode::from_utf16(u""), "");
  // A high surrogate with nothing after it has no partner, so conversion fails instead of
  // substituting.
  EXPECT_EQ(unicode::from_utf16(std::u16string{u'a', char16_t(0xD83D)}), std::nullopt);
  EXPECT_EQ(unicode::from_utf16(std::u16string{char16_t(0xDE02), u'a'}), std::nullopt);
}

TEST(Unicode, PatternsUseUnicodeDigitsBoundariesAndWhiteSpace) {
  const unicode::Pattern digits(R"(\b\d{4,8}\b)");
  EXPECT_TRUE(digits.search("code 1234 ok"));
  EXPECT_TRUE(digits.search("code ١٢٣٤"));  // Arabic-Indic digits are digits
  // Nine digits in a row: no run of 4 to 8 of them has a word boundary at both ends.
  EXPECT_FALSE(digits.search("code 123456789"));
  EXPECT_FALSE(digits.search("x1234"));  // a letter joins the word
  EXPECT_FALSE(digits.search("é1234"));  // so does a non-ASCII letter

  const unicode::Pattern spaced(R"(^[^\p{White_Space}@]+$)");
  EXPECT_TRUE(spaced.search("a.b"));
  EXPECT_FALSE(spaced.search("a\u00A0b"));
  EXPECT_FALSE(spaced.search("a\u0085b"));

  const unicode::Pattern folded(R"((?i)\bverify\b)");
  EXPECT_TRUE(folded.search("Please VERIFY now"));
  EXPECT_FALSE(folded.search("verifyme"));
}

TEST(Unicode, MatchesAreReportedAsByteRangesOfTheUtf8Text) {
  const unicode::Pattern code(R"(\b(\d{4,8})\b)");
  // Offsets after multi-byte characters stay byte offsets into the original text.
  EXPECT_EQ(code.find("café 1234 naïve"), "1234");
  EXPECT_EQ(code.find("nope"), std::nullopt);
  EXPECT_EQ(code.find_all("١٢٣٤ and 56789 and 123 and ۱۲۳۴۵", 1),
            (std::vector<std::string_view>{"١٢٣٤", "56789", "۱۲۳۴۵"}));
  EXPECT_TRUE(code.find_all("123456789").empty());

  const unicode::Pattern optional_group(R"(a(b)?)");
  EXPECT_EQ(optional_group.find_all("a ab", 1), (std::vector<std::string_view>{"b"}));  // first match has no group

  const unicode::Pattern blanks(R"([ \t]+)");
  // Only ASCII space and tab are in the class, so the no-break space stays; each run becomes one
  // space, the trailing pair included.
  EXPECT_EQ(blanks.replace_all("a \t b\u00A0 c  ", " "), "a b\u00A0 c ");
  // Only the first run, at the very start, is removed; the run after ü stays.
  EXPECT_EQ(blanks.replace_first("  ü  x", ""), "ü  x");
  EXPECT_EQ(blanks.replace_all("none", "-"), "none");
  EXPECT_EQ(blanks.replace_all("", "-"), "");

  const unicode::Pattern anchored(R"(^x)");
  // ^ anchors to the start of the whole text only, so the second x is not matched.
  EXPECT_EQ(anchored.find_all("xx"), (std::vector<std::string_view>{"x"}));
}

TEST(Unicode, NextStepsOverCharactersAndIllFormedBytes) {
  const std::string_view text = "a\u00E9\xFF\U0001F602";
  std::size_t i = 0;
  EXPECT_EQ(unicode::next(text, i), U'a');
  EXPECT_EQ(unicode::next(text, i), 0xE9);
  EXPECT_EQ(i, 3u);
  // An ill-formed byte gives a negative value but still moves i past it, so the emoji after it
  // decodes.
  EXPECT_LT(unicode::next(text, i), 0);
  EXPECT_EQ(unicode::next(text, i), 0x1F602);
  EXPECT_EQ(i, text.size());
  // U+202F, the narrow no-break space, is white space; U+200B, the zero-width space, is not.
  EXPECT_TRUE(unicode::is_white_space(U'\u202F'));
  EXPECT_TRUE(unicode::is_white_space(U'\u0085'));
  EXPECT_FALSE(unicode::is_white_space(U'\u200B'));
}

}  // namespace
