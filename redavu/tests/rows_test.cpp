/*
 * Checks the layer that turns a message row into data: scoring printable runs, recovering text
 * from archived attributed bodies, stripping clock-time and marker residue, converting nanosecond
 * timestamps to ISO text, and mapping a selected row into a MessageRow and its JSON. The pure
 * functions are driven by tables of cases, and each failure is tagged with its input. The
 * MessageRows fixture builds a throwaway messages database with one direct chat. Each inserted row
 * is then read back through open_ro and the shared MESSAGE_SELECT query, so parse_message_row sees
 * what the tool itself would read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json.hpp"
#include "redavu/src/rows.hpp"
#include "redavu/src/search.hpp"
#include "redavu/src/shell.hpp"
#include "testing/attributed_body.hpp"
#include "testing/messages_db.hpp"

namespace {

using namespace std::string_literals;
using chatdata::apple_date_to_iso;
using chatdata::extract_attributed_text;
using chatdata::MessageRow;
using chatdata::score_message_run;
using chatdata::strip_typedstream_prefix;
using testkit::Value;

// Formats "now" the way the tool does, to bracket results that read the clock.
std::string iso_now(std::chrono::milliseconds shift = {}) {
  // The ISO strings have fixed-width fields, so comparing them as strings orders them in time,
  // which the EXPECT_LE brackets rely on. A positive shift moves the upper bound past the
  // millisecond the result may be truncated to.
  return apple_date_to_iso(chatdata::apple_ns_text(std::chrono::system_clock::now() + shift));
}

// A score of -1 marks a rejected run. Other scores follow the sums in the trailing comments:
// "hello world" is 11 bytes plus 20. Penalties can push a score below zero: "ab1!@#$ 2" is 9 bytes
// with 4 punctuation marks (44 %), so it loses 30 and scores 9 - 30 = -21. With 3 such marks (33
// %) there is no penalty, and the score stays at the length, 9.
TEST(ScoreMessageRun, RejectsArchiveVocabularyAndScoresText) {
  struct Case {
    std::string run;
    std::int32_t score;
  };
  // Rejections come first: archive class names and keys, runs with too few alphanumerics after
  // trimming, then scored text. Byte length, not character count, is what "日本語" contributes: 9
  // UTF-8 bytes.
  const Case cases[] = {
      {"NSString", -1},
      {"NSMutableAttributedString", -1},
      {"streamtyped", -1},
      {"NSx", -1},             // class-name prefix
      {"x $classname y", -1},  // archive key anywhere
      {"abc __kIMFileTransfer", -1},
      {"ab", -1},   // two alphanumerics
      {" a ", -1},  // shorter than two bytes once trimmed
      {"1.2", -1},
      {"hello world", 31},         // 11 + 20
      {"your code is 1234", 62},   // 17 + 20 + 25
      {"line one\nline two", 77},  // 17 + 40 + 20
      {"see https://a.io", 66},    // 16 + 20 + 30
      {"ab1!@#$ 2", -21},          // 4 of 9 are punctuation: 44 % loses 30
      {"ab1!@# 23", 9},            // 3 of 9: 33 % does not
      {"日本語", 9},               // letters of any script count; no ASCII word
      {"١٢", -1},                  // two digits only
      {"  hi you  ", 30},          // length before trimming: 10 + 20
  };
  // Streaming the run into the failure message names the failing case.
  for (const Case& c : cases) EXPECT_EQ(score_message_run(c.run), c.score) << c.run;
}

// The cases expect the blob to be split into runs of printable ASCII. Runs separated by one
// foreign byte merge, whitespace folds to single blanks, a leading clock time is stripped, and the
// best-scoring stretch wins. The result is empty when every run is rejected or none is at least
// two bytes long.
TEST(ExtractAttributedText, RecoversTheBestStretchOfPrintableRuns) {
  struct Case {
    std::string name;
    std::string blob;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only archive words", "\x04\x0bstreamtyped\x81NSString\x00NSObject"s, ""},
      {"single bytes never form a run", "\x01h\x02i\x03"s, ""},
      {"a run between other bytes", "\x01\x02Running late, see you at 6\x00\x03"s, "Running late, see you at 6"},
      {"an archived attributed string", testkit::attributed_body("Running late, see you at 6"),
       "Running late, see you at 6"},
      // Runs split by one foreign byte join again: 11 + 20 + 2 x 8 beats 6 + 20.
      {"two runs form one stretch", "Hello\x01 there"s, "Hello there"},
      // Stretches of equal score: the first made wins.
      {"ties go to the first",
       "alpha one\x00NSString\x00"
       "bravo two"s,
       "alpha one"},
      // Characters outside ASCII never survive; the archive's length byte and
      // "+" marker before the text are residue.
      {"non-ASCII splits the text", testkit::attributed_body("café au lait"), "caf au lait"},
      {"blanks and tabs fold", "well   \t then\x01 ok go"s, "well then ok go"},
      {"clock time before the text",
       "\x01"
       "9:41 PM Lunch at noon?\x02"s,
       "Lunch at noon?"},
  };
  // The case name, not the binary blob, is streamed so that a failure stays readable.
  for (const Case& c : cases) EXPECT_EQ(extract_attributed_text(c.blob), c.text) << c.name;
}

// Leading clock times go whatever the digits, blank or case (narrow no-break space, "am",
// Arabic-Indic digits). So does a "+" or a single letter directly before a digit, along with outer
// whitespace. Only some leading symbols are dropped: "(" and "«" go while "#" stays, and trailing
// punctuation such as ")" or "»" is kept.
TEST(StripTypedstreamPrefix, RemovesClockTimeResidueAndLengthMarker) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      {"9:41 PM Hello", "Hello"},
      {"9:41\u202FPM Hello", "Hello"},
      {" 12:05 am  x", "x"},
      {"+Hello", "Hello"},
      {"A1234 code", "1234 code"},
      {"B[link]", "[link]"},
      {"#tag", "#tag"},
      {"!!!", ""},
      {"Ab", "Ab"},
      {"A", "A"},
      {"Ж1 слово", "1 слово"},  // any alphabetic marker before a digit
      {"«Привет»", "Привет»"},
      {"٩:٤١ PM نص", "نص"},  // a clock time in Arabic-Indic digits
      {"\u00A0 (ok) ", "ok)"},
      {"", ""},
  };
  // The input text doubles as the failure label.
  for (const Case& c : cases) EXPECT_EQ(strip_typedstream_prefix(c.text), c.stripped) << c.text;
}

// Worked example: 694224000123456789 ns is 694224000 s, exactly 8035 days, which is 22 years
// including the 5 leap days, so 2001-01-01 plus that is 2023-01-01. The leftover 123456789 ns
// keeps only 123 ms and is printed with nine fractional digits. Blanks around the digits, a
// leading "+" and a ".0" suffix are accepted, and both int64 extremes convert without overflow.
TEST(AppleDateToIso, ConvertsNanosecondsSince2001ToTheMillisecond) {
  struct Case {
    std::string stamp;
    std::string iso;
  };
  const Case cases[] = {
      {"0", "2001-01-01T00:00:00.000000000Z"},
      {"694224000123456789", "2023-01-01T00:00:00.123000000Z"},
      {"694224000123456789.0", "2023-01-01T00:00:00.123000000Z"},
      {" 694224000123456789 ", "2023-01-01T00:00:00.123000000Z"},
      {"+694224000123456789", "2023-01-01T00:00:00.123000000Z"},
      {"-1500000", "2000-12-31T23:59:59.999000000Z"},  // truncated toward zero: -1 ms
      {"999999", "2001-01-01T00:00:00.000000000Z"},
      {"9223372036854775807", "2293-04-11T23:47:16.854000000Z"},
      {"-9223372036854775808", "1708-09-22T00:12:43.146000000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(apple_date_to_iso(c.stamp), c.iso) << c.stamp;
}

// Text that is no 64-bit integer falls back to the current time. That covers letters, empty text,
// a sign alone, two signs, trailing junk, one past INT64_MAX and hex. Each result is therefore
// bracketed by two clock readings taken around the call.
TEST(AppleDateToIso, TextThatIsNoIntegerGivesTheCurrentTime) {
  for (const std::string stamp : {"abc", "", "+", "-", "+-5", "12a", "9223372036854775808", "0x10"}) {
    const std::string before = iso_now();
    const std::string iso = apple_date_to_iso(stamp);
    const std::string after = iso_now(std::chrono::milliseconds(1));
    EXPECT_LE(before, iso) << stamp;
    EXPECT_LE(iso, after) << stamp;
  }
}

// Each test gets a fresh database file holding one SMS direct chat, and new messages go into that
// chat.
class MessageRows : public ::testing::Test {
 protected:
  // Durable writes are turned off because the file is thrown away after the test and only needs to
  // be consistent for the reads that follow.
  void SetUp() override { fixture_.db().execute("PRAGMA synchronous = OFF"); }
  MessageRow row(std::int64_t rowid) {
    // Each call opens its own connection through the tool's read-only open, so the row is read the
    // way the tool reads it, not through the fixture's writable handle.
    sqlite::Database db = chatdata::open_ro(fixture_.path());
    // The shared select is reused with a ROWID filter bound as ?1, so the columns and joins match
    // what the commands see.
    sqlite::Statement query = db.prepare(std::string(chatdata::MESSAGE_SELECT) + " WHERE m.ROWID = ?1");
    sqlite::Use use(query);
    query.bind(1, rowid);
    // A row that is not found is reported here before parsing is attempted.
    EXPECT_TRUE(query.step());
    return chatdata::parse_message_row(query);
  }
  // Inserts into this fixture's one chat and returns the new ROWID.
  std::int64_t message(const testkit::Columns& columns) { return fixture_.message(chat_, columns); }

  testkit::MessagesDb fixture_;
  // Members initialise in declaration order, so fixture_ exists before direct_chat is called on
  // it. Moving chat_ above fixture_ would use an unconstructed fixture.
  testkit::Chat chat_ = fixture_.direct_chat("+15551234567", "SMS");
};

// Plain text is trimmed and used when anything is left: "  hi  " gives "hi" even beside a body.
// Null, empty, and whitespace-only text (including a newline and a no-break space) fall through to
// the recovered attributedBody, or to empty text when there is none.
TEST_F(MessageRows, PlainTextWinsOverTheBodyOnlyWhenItHasContent) {
  const std::string body = testkit::attributed_body("Running late, see you at 6");
  EXPECT_EQ(row(message({{"text", "  hi  "}, {"attributedBody", Value::blob(body)}})).text, "hi");
  for (const Value& empty : {Value(nullptr), Value(""), Value(" \n\u00A0")}) {
    EXPECT_EQ(row(message({{"text", empty}})).text, "");
    EXPECT_EQ(row(message({{"text", empty}, {"attributedBody", Value::blob(body)}})).text,
              "Running late, see you at 6");
  }
}

// Every column appears under its camel-case key, and the compact JSON lists keys in byte order.
// The date 694224000000000000 becomes createdAt 2023-01-01T00:00:00.000000000Z, while dateNs keeps
// the raw digits. The ROWID is spliced in because the fixture assigns it.
TEST_F(MessageRows, MapsEveryColumnAndPrintsKeysInByteOrder) {
  const std::int64_t id = message({{"guid", "G-1"},
                                   {"text", "Hello"},
                                   {"is_from_me", 1},
                                   {"is_read", 1},
                                   {"date_read", std::int64_t{694224000123456789}},
                                   {"error", 22},
                                   {"is_sent", 0},
                                   {"date", std::int64_t{694224000000000000}}});
  EXPECT_EQ(tidewick::compact(chatdata::to_json(row(id))),
            "{\"createdAt\":\"2023-01-01T00:00:00.000000000Z\",\"dateNs\":\"694224000000000000\","
            "\"dateRead\":\"2023-01-01T00:00:00.123000000Z\",\"error\":22,\"guid\":\"G-1\","
            "\"handle\":\"+15551234567\",\"isFromMe\":true,\"isRead\":true,\"isSent\":false,\"rowid\":" +
                std::to_string(id) + ",\"service\":\"SMS\",\"text\":\"Hello\"}");
}

// Null columns become false, 0 or empty strings. A handle_id with no handle row gives an empty
// handle, and a null date leaves dateNs empty while createdAt falls back to the clock, hence the
// before/after bracket.
TEST_F(MessageRows, AbsentValuesTakeTheirEmptyForms) {
  const std::string before = iso_now();
  const std::int64_t id = fixture_.loose_message({{"guid", "G-2"},
                                                  {"text", nullptr},
                                                  {"is_from_me", nullptr},
                                                  {"is_read", nullptr},
                                                  {"date_read", 0},
                                                  {"service", nullptr},
                                                  {"error", nullptr},
                                                  {"is_sent", nullptr},
                                                  {"date", nullptr},
                                                  {"handle_id", 999}});
  const MessageRow got = row(id);
  const std::string after = iso_now(std::chrono::milliseconds(1));
  EXPECT_FALSE(got.isFromMe || got.isRead || got.isSent);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.service, "");
  EXPECT_EQ(got.handle, "");  // no such handle row
  EXPECT_EQ(got.dateNs, "");
  EXPECT_LE(before, got.createdAt);
  EXPECT_LE(got.createdAt, after);
  // A date_read of 0 leaves the dateRead key out of the JSON altogether.
  EXPECT_FALSE(chatdata::to_json(got).contains("dateRead"));
  // An empty-text date_read, unlike 0, gives an empty dateRead string.
  EXPECT_EQ(row(message({{"date_read", ""}})).dateRead, "");
}

// Columns are read strictly by storage class. A blob where text is expected, text where a blob or
// integer is expected, a real for a flag, and text that is not valid UTF-8 all make parsing throw
// rather than being coerced.
TEST_F(MessageRows, ValuesOfAnotherStorageClassFailTheRow) {
  const std::pair<std::string, Value> bad[] = {
      {"text", Value::blob("hi")},
      {"text", Value("bad \xFF text")},
      {"attributedBody", Value("text, not a blob")},
      {"is_from_me", Value(1.5)},
      {"error", Value("x")},
      {"guid", Value::blob("G")},
      {"service", Value::blob("SMS")},
  };
  // Each bad value goes into its own new row, so one failure cannot mask another.
  for (const auto& [column, value] : bad) {
    const std::int64_t id = message({{column, value}});
    EXPECT_THROW(row(id), tidewick::Error) << column;
  }
}

}  // namespace
