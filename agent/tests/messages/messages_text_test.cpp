// Message text decoding, handle normalisation, service words and the one-time-code filter.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/src/messages/messages.hpp"
#include "common/error.hpp"
#include "testing/attributed_body.hpp"

using testkit::attributed_body;
using testkit::typed_string;
using testkit::utf16_body;

namespace {

// End marker: in the cases below it must come straight after a typed string's bytes, yet the same
// bytes may also sit inside other UTF-8 text, as "\xE7\x86\x84" does.
const std::string kEnd = "\x86\x84";
// Marker that comes before a string's length. The length is a single byte, or 0x81 plus two bytes,
// or 0x82 plus four bytes, as the cases below build them.
const std::string kMarker = "\x01\x2B";

// Builds exact byte strings, including 0x00 and values above 0x7F, which are awkward to write as
// literals. Each int is cast to char, so only values 0 to 255 are meaningful.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Reads two hex digits at a time with std::stoi in base 16, so "4f" becomes 79. The condition i +
// 1 < size stops before an unpaired last digit instead of reading past the end.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Decodes a body without plain text; none when it fails with DecodeError::Text.
std::optional<std::string> decode(const std::optional<std::string>& plain, const std::optional<std::string>& body) {
  // Only tidewick::Error is caught here. Any other exception escapes, and gtest reports it as a
  // failure of the calling test.
  try {
    return messages::text(plain, body);
  } catch (const tidewick::Error& error) {
    // find looks for a DecodeError among the error's causes. A null result means the failure did
    // not come from decoding, and the check below reports it with the error's text.
    const auto* cause = error.find<messages::DecodeError>();
    EXPECT_NE(cause, nullptr) << error.what();
    // Guarded so that a missing cause is reported once rather than dereferenced.
    if (cause) {
      EXPECT_EQ(*cause, messages::DecodeError::Text);
    }
    // The user-facing message is pinned as well, so a change of wording fails even when the cause
    // is right.
    EXPECT_EQ(error.message(), "unsupported_text_encoding");
    // nullopt stands for the expected failure, so each table compares one optional for both
    // outcomes.
    return std::nullopt;
  }
}

}  // namespace

// Non-blank plain text is used and the body is never parsed. The first case pairs it with a
// one-byte body that fails on its own (see "one byte" below).
TEST(MessageText, PlainTextWinsUnlessBlankAndIsCleaned) {
  struct Case {
    const char* name;
    std::optional<std::string> plain;
    std::optional<std::string> body;
    std::optional<std::string> text;  // none: fails with Text
  };
  // In the placeholder case with U+FFFC inside "(no text)", removing the attachment character
  // joins the placeholder back together, and the placeholder is then removed as well, leaving "".
  const Case cases[] = {
      {"plain trimmed, body ignored", "  hi  ", std::string("\x01"), "hi"},
      {"blank plain, no body", "   ", std::nullopt, ""},
      {"no plain, no body", std::nullopt, std::nullopt, ""},
      {"empty body", std::nullopt, std::string(), ""},
      {"blank plain falls back to the body", " \n", attributed_body("from body"), "from body"},
      {"object replacement only", "\uFFFC", std::nullopt, ""},
      {"object replacement around a caption", std::nullopt, attributed_body("\uFFFC\uFFFCnice pic "), "nice pic"},
      {"placeholder text removed", "(no text) ok", std::nullopt, "ok"},
      {"placeholder joined by a removed attachment", "(no\uFFFC text)", std::nullopt, ""},
      {"Unicode white space trimmed", "\u3000hi\u00A0", std::nullopt, "hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.plain, c.body), c.text) << c.name;
}

// Bodies that start with FF FE are read as little-endian UTF-16: FF FE 68 00 69 00 gives "hi". An
// odd byte count or an unpaired surrogate fails instead of being replaced.
TEST(MessageText, Utf16BodiesAreDecodedStrictly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;
  };
  // D83D is a high surrogate with no low half after it, both mid-text and at the end. DE02 is a
  // low surrogate with nothing before it. The mark alone is valid and empty.
  const Case cases[] = {
      {"hi", bytes({0xFF, 0xFE, 0x68, 0x00, 0x69, 0x00}), "hi"},
      {"odd length", bytes({0xFF, 0xFE, 0x68}), std::nullopt},
      {"mark only", bytes({0xFF, 0xFE}), ""},
      {"surrogate pair", utf16_body("ok 😂"), "ok 😂"},
      {"lone high surrogate", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}), std::nullopt},
      {"high surrogate at the end", bytes({0xFF, 0xFE, 0x41, 0x00, 0x3D, 0xD8}), std::nullopt},
      {"lone low surrogate", bytes({0xFF, 0xFE, 0x02, 0xDE}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(std::nullopt, c.body), c.text) << c.name;
}

// A string is found by kMarker, a length, exactly that many bytes, and kEnd at once after them.
// Among the valid strings the longest wins and ties go to the first. Strings that fail UTF-8 are
// passed over.
TEST(MessageText, ArchivedStringsAreFoundByTheirMarkersAndLengths) {
  const std::string s300(300, 'x');
  const std::string s8600 = std::string(8'599, 'y') + "!";
  // 40,000 is above 32,767, the largest non-negative 16-bit value, so it needs the four-byte 0x82
  // form. 300 and 8,600 fit the two-byte 0x81 form.
  const std::string s40000(40'000, 'z');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;
  };
  // Lengths are little-endian: 0x2C 0x01 reads as 0x012C = 300. 0xFE 0xFF reads as -2, which is
  // refused. 0x80 and 0x83 are not accepted as length prefixes.
  const Case cases[] = {
      {"one byte", "\x01", std::nullopt},
      {"short length", kMarker + "\x05hello" + kEnd, "hello"},
      {"short length that does not match", kMarker + "\x04hello" + kEnd, std::nullopt},
      {"300 bytes behind 0x81 0x2C 0x01", kMarker + bytes({0x81, 0x2C, 0x01}) + s300 + kEnd, s300},
      // 8,600 = 0x2198: the second length byte is "!" and must not lead the text.
      {"8,600 bytes behind 0x81", typed_string(s8600), s8600},
      {"40,000 bytes behind 0x82", typed_string(s40000), s40000},
      {"0x81 without room for its length bytes", kMarker + bytes({0x81, 0x01}) + kEnd, std::nullopt},
      {"longest wins", typed_string("Hi") + typed_string("Hello"), "Hello"},
      {"first of equal length wins", typed_string("abc") + typed_string("xyz"), "abc"},
      {"marker straight before the end marker fails", typed_string("good") + kMarker + kEnd, std::nullopt},
      {"invalid UTF-8 is passed over", typed_string("ok") + typed_string("\xC3\x28zz"), "ok"},
      {"leading control characters removed",
       typed_string("\x05\xC2\x80"
                    "abc"),
       "abc"},
      {"no marker at all", "streamtyped \x86\x84", std::nullopt},
      {"marker with one byte after it", "xx" + kMarker + "\x01", std::nullopt},
      {"end marker missing", kMarker + "\x02hi", std::nullopt},
      // The length decides where a string ends; the end marker must follow it at once.
      {"end marker inside the text", kMarker + "\x03\xE7\x86\x84" + kEnd, "\xE7\x86\x84"},
      {"end marker inside, length stops early", kMarker + "\x02\xE7\x86\x84" + kEnd, std::nullopt},
      {"0x81 length short of the end marker", kMarker + bytes({0x81, 0x04, 0x00}) + "hello" + kEnd, std::nullopt},
      {"0x81 length past the end marker", kMarker + bytes({0x81, 0x06, 0x00}) + "hello" + kEnd, std::nullopt},
      {"0x81 with a small length", kMarker + bytes({0x81, 0x05, 0x00}) + "hello" + kEnd, "hello"},
      {"0x82 with a small length", kMarker + bytes({0x82, 0x02, 0x00, 0x00, 0x00}) + "hi" + kEnd, "hi"},
      {"negative 16-bit length", kMarker + bytes({0x81, 0xFE, 0xFF}) + "hi" + kEnd, std::nullopt},
      {"negative 32-bit length", kMarker + bytes({0x82, 0xFE, 0xFF, 0xFF, 0xFF}) + "hi" + kEnd, std::nullopt},
      {"0x82 cut off by the end of the body", kMarker + bytes({0x82, 0x02, 0x00}), std::nullopt},
      {"length beyond the body", kMarker + bytes({0x81, 0x00, 0x7F}) + "hi" + kEnd, std::nullopt},
      {"other prefix bytes", kMarker + bytes({0x83, 0x02}) + "hi" + kEnd + kMarker + bytes({0x80}) + "hi" + kEnd,
       std::nullopt},
      // The outer bytes hold the inner end marker, which is no UTF-8 of its own.
      {"a string inside another's bytes", typed_string("ab" + typed_string("inner") + "cd"), "inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(std::nullopt, c.body), c.text) << c.name;
}

TEST(MessageText, BodiesOfRepeatedMarkersAreScannedInOnePass) {
  // Each marker's length byte is the next marker's 0x01, so no position holds
  // a string; a scan that searched onwards from every marker would take
  // minutes on these bodies (the 10 MB one: hours).
  std::string markers;
  // This is 200,000 bytes. In the second case the last marker's length byte is the appended 0x02,
  // which makes "hi" the only string.
  for (int i = 0; i < 100'000; ++i) markers += kMarker;
  std::string ten_mb;
  // Each step adds two bytes and 10,000,000 is even, so the loop stops at exactly 10,000,000
  // bytes. The reserve covers that plus the typed string appended below.
  ten_mb.reserve(10'000'010);
  while (ten_mb.size() < 10'000'000) ten_mb += kMarker;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"100,000 markers", markers, std::nullopt},
      {"100,000 markers, then a string", markers + "\x02hi" + kEnd, "hi"},
      {"100,000 markers, then the end marker", markers + kEnd, std::nullopt},
      {"10 MB of markers, then a string", ten_mb + typed_string("ok"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(std::nullopt, c.body), c.text) << c.name;
}

TEST(MessageText, WholeArchivesDecodeAsMessagesWritesThem) {
  // The archive of "hi" exactly as Messages writes it.
  const std::string golden = from_hex(
      "040b73747265616d747970656481e803840140848484124e5341747472696275746564537472696e67008484084e534f"
      "626a656374008592848484084e53537472696e67019484012b02686986840269490102928484840c4e5344696374696f"
      "6e617279009484016901928496961d5f5f6b494d4d657373616765506172744174747269627574654e616d6586928484"
      "84084e534e756d626572008484074e5356616c7565009484012a84999900868686");
  // The kit's builder must match the fixed archive byte for byte, so the round trips below test
  // the decoder against real archives and not only against the builder.
  EXPECT_EQ(attributed_body("hi"), golden);
  EXPECT_EQ(decode(std::nullopt, golden), "hi");

  // 127 and 128 bytes sit either side of 0x80, where the bytes above become prefixes instead of
  // lengths. The CJK text plus 9,000 bytes needs a longer length and holds multi-byte characters.
  // The inner newline must survive trimming.
  for (const std::string& text : {std::string("café ☕ 😂"), std::string(127, 'a'), std::string(128, 'b'),
                                  std::string("你好") + std::string(9'000, 'c'), std::string("a\nb")}) {
    // Failures are labelled by byte length because the texts are too long to print usefully.
    EXPECT_EQ(decode(std::nullopt, attributed_body(text)), text) << text.size();
  }
}

TEST(Handles, PhoneNumbersAndAddressesNormalise) {
  struct Case {
    const char* raw;
    std::optional<std::string> handle;
  };
  // Digits outside ASCII are dropped, but a letter of any script rejects the whole value.
  // Addresses are trimmed and lowercased across scripts. They are refused for a listed gateway
  // domain or its subdomain, but not when that name is only the end of a longer label, and not
  // without a dot in the domain.
  const Case cases[] = {
      {"  (555) 123-4567  ", "+15551234567"},
      {"+5551234567", "+5551234567"},
      {"+44 7700 900123", "+447700900123"},
      {"1 555 123 4567", "+15551234567"},
      {"12345", "+12345"},
      {"555.123.4567", "+15551234567"},
      {"+1 555 ١٢٣ 4567", "+15554567"},  // digits other than ASCII are dropped
      {"", std::nullopt},
      {"hello there", std::nullopt},
      {"---", std::nullopt},
      {"+1 555 ext 12", std::nullopt},
      {"555 ж 1234", std::nullopt},  // a letter of any script
      {"  Alice@Example.COM ", "alice@example.com"},
      {"ΑΛΙΚΗ@ΠΑΡΑΔΕΙΓΜΑ.ΕΛ", "αλικη@παραδειγμα.ελ"},
      {"someone@vtext.com", std::nullopt},
      {"SOMEONE@TXT.ATT.NET", std::nullopt},
      {"x@sub.tmomail.net", std::nullopt},
      {"agent@rbm.goog", std::nullopt},
      {"x@notvtext.com", "x@notvtext.com"},
      {"a@b", std::nullopt},
      {"a\u00A0b@example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(messages::handle(c.raw), c.handle) << c.raw;
}

// Names are trimmed before matching, and "iMessageLite" and "IDS" both fold into "imessage". An
// empty string, an unknown name or "i message" with an inner space gives "unknown" rather than
// failing.
TEST(Services, MapToFiveWords) {
  struct Case {
    const char* raw;
    const char* word;
  };
  const Case cases[] = {
      {" iMessageLite ", "imessage"},
      {"iMessage", "imessage"},
      {"IDS", "imessage"},
      {"SMS", "sms"},
      {"MMS", "mms"},
      {"RCS", "rcs"},
      {"", "unknown"},
      {"satellite", "unknown"},
      {"i message", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(messages::service(c.raw), c.word) << c.raw;
}

// Both a verification phrase and a code of bounded length must appear, in either order: 2 and 9
// digits are refused, 4 and 6 pass. Phrases must stand as whole words, so "preverify" fails.
// Sign-in phrases match across hyphens, spacing and case. Non-ASCII digits count toward the code.
TEST(Verification, NeedsAPhraseAndABoundedCode) {
  struct Case {
    const char* text;
    bool code;
  };
  const Case cases[] = {
      {"Your verification code is 123456", true},
      {"Sign in with 1234 at the door", false},
      {"Your sign-in code: 5521", true},
      {"Your SIGNIN CODE 5521", true},
      {"login code 12", false},
      {"OTP 123456789", false},
      {"One-Time password 4321", true},
      {"Your passcode is ١٢٣٤٥٦", true},
      {"preverify 1234", false},
      {"Call me at 1234 to verify", true},
      {"verification pending", false},
      {"Meet at 1830", false},
  };
  for (const Case& c : cases) EXPECT_EQ(messages::verification(c.text), c.code) << c.text;
}
