/*
 * Tests the text helpers used for message matching: collapsing Unicode white space, keeping ASCII
 * digits, and the ordered list of distinctive pieces cut from a text. The pattern tests check how
 * each regular expression treats digits of other scripts, word boundaries and the end of the text,
 * and what find, find_all and replace_all pull out. A randomized test then checks that
 * hand-written ASCII forms answer as their patterns do on thousands of ASCII texts, built from a
 * fixed seed so that any failure can be reproduced.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "redavu/src/matching.hpp"

namespace {

using chatdata::collapse_ws;
using chatdata::delivery_match_needles;
using chatdata::digits_only;
using Needles = std::vector<std::string>;

TEST(CollapseWs, FoldsEveryRunOfUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string collapsed;
  };
  // Each case gives a text and its collapsed form: every run becomes one ASCII space, and leading
  // and trailing blanks are dropped.
  const Case cases[] = {
      {"  a \t\n b  ", "a b"},
      {"", ""},
      {" \t\r\n ", ""},
      {"9:41\u202FPM", "9:41 PM"},      // narrow no-break space, as macOS writes times
      {"a\u00A0\u2003\u3000b", "a b"},  // no-break, em and ideographic spaces
      {"a\u0085b\u2028c", "a b c"},     // next line and line separator
      {"a\u200Bb", "a\u200Bb"},         // zero-width space is not white space
      {"Привет,   мир\n\nдруг", "Привет, мир друг"},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_ws(c.text), c.collapsed) << c.text;
}

// Only ASCII 0 to 9 survive, so digits from other scripts vanish here even though the code
// patterns accept them.
TEST(DigitsOnly, KeepsAsciiDigitsOnly) {
  EXPECT_EQ(digits_only("+1 (555) 123-4567"), "15551234567");
  EXPECT_EQ(digits_only("bob@example.com"), "");
  EXPECT_EQ(digits_only("٣٤٥ ۶۷ 12"), "12");  // Arabic-Indic and Persian digits are dropped
  EXPECT_EQ(digits_only("tel:+44\u00A07911"), "447911");
}

TEST(DeliveryMatchNeedles, ListsTheDistinctivePiecesInStepOrder) {
  struct Case {
    std::string text;
    Needles needles;
  };
  const std::string ascii27 = std::string(27, 'a');
  // For "Email OTP 123456 for your login" the order is: the collapsed text, the head ending at the
  // code, "OTP" with its code, the bare code, then the first 28 bytes, which end at "lo". Pieces
  // equal to an earlier one are dropped, so texts of 28 bytes or less get no separate head.
  const Case cases[] = {
      {"", {}},
      {" \t\n\u00A0", {}},
      {"abc", {}},
      {"Your code is 123456", {"Your code is 123456", "123456"}},
      {"Email OTP 123456 for your login",
       {"Email OTP 123456 for your login", "Email OTP 123456", "OTP 123456", "123456", "Email OTP 123456 for your lo"}},
      {"ok\nMeeting moved to 3pm", {"ok Meeting moved to 3pm", "Meeting moved to 3pm"}},
      {"ok\r\nMeeting moved\r\n", {"ok Meeting moved", "Meeting moved"}},
      // Nine digits or more hold no bounded run of four to eight.
      {"code 123456789", {"code 123456789"}},
      {"gv auth both 4321 now", {"gv auth both 4321 now", "gv auth both 4321", "4321"}},
      // The first line is offered as written; the others work on the collapsed text.
      {"Email\u202FOTP\u202F123456", {"Email OTP 123456", "Email\u202FOTP\u202F123456", "OTP 123456", "123456"}},
      {"Ваш код 4821", {"Ваш код 4821", "4821"}},
      {"رمز التحقق ٤٨٢١٩٣", {"رمز التحقق ٤٨٢١٩٣", "٤٨٢١٩٣", "رمز التحقق ٤٨٢١"}},
      // The head stops before a character that byte 28 would split.
      {ascii27 + "é more words here", {ascii27 + "é more words here", ascii27}},
  };
  // In the Arabic case the letters take two bytes each, so 28 bytes end after four of the six
  // digits: 6 + 1 + 12 + 1 + 8.
  for (const Case& c : cases) EXPECT_EQ(delivery_match_needles(c.text), c.needles) << c.text;
}

TEST(DeliveryMatchNeedles, LongTextsAddTailLastLineAndLink) {
  const std::string words48 = "word word word word word word word word word abc";
  ASSERT_EQ(words48.size(), 48u);
  EXPECT_EQ(delivery_match_needles(words48), (Needles{words48, "word word word word word wor"}));

  // At 48 bytes the text gets only its 28-byte head; one byte more adds a tail of the last 48
  // bytes, which drops just the leading "w".
  const std::string words49 = words48 + "d";
  EXPECT_EQ(delivery_match_needles(words49),
            (Needles{words49, "word word word word word wor", "ord word word word word word word word word abcd"}));

  // Only the last line long enough is offered, the earlier ones never.
  EXPECT_EQ(delivery_match_needles("Line number one is here\nand the second line is long too\nend"),
            (Needles{"Line number one is here and the second line is long too end", "Line number one is here",
                     "Line number one is here and", "one is here and the second line is long too end",
                     "and the second line is long too"}));

  // A tail that would begin inside "é" begins after it.
  const std::string z47(47, 'z');
  // "Hello there é" is 14 bytes, so the head adds 14 z's; the last 48 of the 61 bytes would start
  // on the second byte of é, so the tail shrinks to the 47 z's.
  EXPECT_EQ(delivery_match_needles("Hello there é" + z47),
            (Needles{"Hello there é" + z47, "Hello there é" + std::string(14, 'z'), z47}));

  // The link is cut to 80 bytes, before a character that would be split.
  const std::string link = "https://example.com/" + std::string(59, 'a');
  const std::string text = "Go to " + link + "ébbbbb";
  EXPECT_EQ(delivery_match_needles(text),
            (Needles{text, "Go to https://example.com/aa", std::string(41, 'a') + "ébbbbb", link}));
}

TEST(Patterns, FollowUnicodeDigitsWhiteSpaceAndBoundaries) {
  struct Case {
    const unicode::Pattern& pattern;
    std::string text;
    bool matches;
  };
  // RE_EXACT_CODE needs the whole text to be four to eight digits, ASCII or other scripts, with no
  // space or newline around them.
  const Case cases[] = {
      {chatdata::RE_EXACT_CODE(), "1234", true},
      {chatdata::RE_EXACT_CODE(), "12345678", true},
      {chatdata::RE_EXACT_CODE(), "123", false},
      {chatdata::RE_EXACT_CODE(), "123456789", false},
      {chatdata::RE_EXACT_CODE(), "١٢٣٤", true},
      {chatdata::RE_EXACT_CODE(), "1234\n", false},  // the end is the end of the text
      {chatdata::RE_EXACT_CODE(), " 1234", false},
      {chatdata::RE_OTP_WORD(), "Your CODE", true},
      {chatdata::RE_OTP_WORD(), "codes", false},
      {chatdata::RE_OTP_WORD(), "décode", false},  // é is a word character, so no boundary
      {chatdata::RE_OTP_WORD(), "код code", true},
      {chatdata::RE_OTP_WORD(), "e2e", true},
      {chatdata::RE_NS_PREFIX(), "NSString", true},
      {chatdata::RE_NS_PREFIX(), "NS1", false},
      {chatdata::RE_NS_PREFIX(), "xNSa", false},
      {chatdata::RE_HEAD_OTP(), "email otp both 1234", true},
      {chatdata::RE_HEAD_OTP(), "GV\u202FAUTH\u00A0987654", true},
      {chatdata::RE_HEAD_OTP(), "EmailOTP 1234", false},
      {chatdata::RE_OTP_PATTERN(), "otp\u00A0٤٥٦٧", true},
      {chatdata::RE_OTP_PATTERN(), "otp 123", false},
      {chatdata::RE_TIME_PREFIX(), "9:41\u202FPM Hello", true},
      {chatdata::RE_TIME_PREFIX(), "  12:05am", true},
      {chatdata::RE_TIME_PREFIX(), "٩:٤١ PM", true},
      {chatdata::RE_TIME_PREFIX(), "at 9:41 PM", false},
      {chatdata::RE_URL(), "https://x", true},
      {chatdata::RE_URL(), "HTTP://x", false},
      {chatdata::RE_WORD(), "abc", true},
      {chatdata::RE_WORD(), "ab1", false},
      {chatdata::RE_WORD(), "éèà", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pattern.search(c.text), c.matches) << c.text;
}

TEST(Patterns, ExtractTheDocumentedPieces) {
  // Code digit runs must stand alone: a letter before them, ASCII or accented, or ten digits in a
  // row yield nothing.
  EXPECT_EQ(chatdata::RE_CODE_DIGITS().find_all("codes 1234, ٠١٢٣٤ and 5678", 1),
            (std::vector<std::string_view>{"1234", "٠١٢٣٤", "5678"}));
  EXPECT_TRUE(chatdata::RE_CODE_DIGITS().find_all("x1234 é5678 1234567890").empty());
  // The URL ends at the no-break space, so Unicode white space ends it too.
  EXPECT_EQ(chatdata::RE_EXTRACT_URL().find("see https://x.io/a?b=1\u00A0next"), "https://x.io/a?b=1");
  // Unlike collapse_ws, this pattern folds tabs and spaces but leaves no-break spaces as they are.
  EXPECT_EQ(chatdata::RE_COLLAPSE_WS().replace_all("a \t b\u00A0\u00A0c", " "), "a b\u00A0\u00A0c");
}

// The hand-written ASCII forms stand in for ICU on every archived run, so they
// must agree with the patterns on any ASCII text: edge cases, then many texts
// built from the pieces the patterns look for.
TEST(AsciiForms, AnswerAsTheirPatternsDo) {
  // Edge cases at the borders of each ASCII form: prefixes cut short, underscores and digits next
  // to words, letter case, and times with odd separators.
  std::vector<std::string> texts = {"",          "NSa",      "NS",           "NS1",       "xNSa",    "ab",
                                    "abc",       "a_b_c",    "http:/",       "https://",  "HTTP://", "otp",
                                    "_otp",      "otp_",     "1otp",         "OTP!",      "e2e",     "E2E2",
                                    "wrenfolds", "9:41 PM",  "  12:05am  x", "123:45 pm", "1:2 am",  "01:23\v\fPm",
                                    "9:41P M",   "9:415 PM", "a \t b",       "\t\t",      " x "};
  const std::vector<std::string> pieces = {"otp",      "OTP",     "Code",     "link", "EMAIL", "auth", "bake", "e2e",
                                           "wrenfold", "http://", "https://", "NS",   "AM",    "pm",   "12",   "7",
                                           ":",        "00",      " ",        "\t",   "\n",    "\r",   "\v",   "_",
                                           "x",        "Z",       "-",        "/",    ".",     "#",    "9"};
  // A fixed seed builds the same 4000 texts on each run, so a failing text can be found again.
  std::mt19937 random(1234567);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 7);
    for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // Guards the generator: the ASCII forms are compared only on ASCII input.
    ASSERT_TRUE(chatdata::is_ascii(text));
    EXPECT_EQ(chatdata::ascii::ns_prefix(text), chatdata::RE_NS_PREFIX().search(text)) << text;
    EXPECT_EQ(chatdata::ascii::word(text), chatdata::RE_WORD().search(text)) << text;
    EXPECT_EQ(chatdata::ascii::url(text), chatdata::RE_URL().search(text)) << text;
    EXPECT_EQ(chatdata::ascii::otp_word(text), chatdata::RE_OTP_WORD().search(text)) << text;
    const auto time = chatdata::RE_TIME_PREFIX().find(text);
    // time_prefix gives the length of the matched prefix, or 0 when there is none, so it is
    // compared with the size of the match.
    EXPECT_EQ(chatdata::ascii::time_prefix(text), time ? time->size() : 0) << text;
    EXPECT_EQ(chatdata::ascii::collapse_blanks(text), chatdata::RE_COLLAPSE_WS().replace_all(text, " ")) << text;
  }
  EXPECT_FALSE(chatdata::is_ascii("caf\u00E9"));
}

}  // namespace
