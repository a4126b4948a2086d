/*
 * Exercises the query commands — find-outbound, whois, read-status and messages-after — against a
 * database built for each test, plus the helpers they lean on: WantedText matching and guid_list
 * splitting. Each command takes an args struct and a database path and returns JSON. Tests compare
 * its compact form byte for byte, which also fixes key order. Failures arrive as tidewick::Error
 * and are read through error_of. Several tests pass a path to a file that does not exist to show
 * that argument checks run before the database is opened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "redavu/src/search.hpp"
#include "testing/messages_db.hpp"

namespace {

using chatdata::FindOutboundArgs;
using chatdata::WhoisArgs;
using testkit::Columns;
using testkit::Value;
using tidewick::Json;

// The value is in nanoseconds since 2001. Offsets such as kDate + 5 order rows by a few
// nanoseconds without changing the millisecond shown in createdAt.
constexpr std::int64_t kDate = 694224000000000000;  // 2023-01-01

// The message of an Error thrown by `work`, or "no error".
template <class Work>
std::string error_of(Work&& work) {
  // Only tidewick::Error is caught; any other exception escapes and fails the test by itself.
  try {
    work();
  } catch (const tidewick::Error& error) {
    return error.message();
  }
  return "no error";
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.db().execute("PRAGMA synchronous = OFF"); }

  // An outgoing message that went out without error, unless `more` says otherwise.
  std::int64_t sent(const testkit::Chat& chat, const std::string& text, const Columns& more = {}) {
    // The defaults describe a successful outgoing send at kDate.
    Columns columns = {{"text", text}, {"is_from_me", 1}, {"is_sent", 1}, {"error", 0}, {"date", kDate}};
    // The extra columns are appended after the defaults. The tests rely on the later entry for a
    // column taking effect, as the failed send at kDate + 5 shows.
    columns.insert(columns.end(), more.begin(), more.end());
    return fixture_.message(chat, columns);
  }
  const std::filesystem::path& path() { return fixture_.path(); }

  testkit::MessagesDb fixture_;
};

// ---- find-outbound ----

TEST(WantedText, RecognisesTheStoredTextDespiteReshaping) {
  // Matching ignores reshaped whitespace and accepts containment in either direction, but it is
  // case-sensitive. It also needs a needle long enough to mean something: five letters or three
  // digits do not count, while a four-digit code does. The stored side is stripped of clock time
  // and residue and compared by its first line, and stored text that is blank or cleans to nothing
  // never matches.
  struct Case {
    std::string wanted;
    std::string stored;
    bool matches;
  };
  const Case cases[] = {
      {"Hello there friend", "Hello  there\nfriend", true},
      {"Hi Bob, see you at 5", "see you at 5", true},                 // the wanted text holds the stored one
      {"see you", "Hi Bob, see you at 5", true},                      // and the other way round
      {"Hello", "hello", false},                                      // case counts; five letters are no needle
      {"Your code: 1234", "1234 is your code", true},                 // a code is a needle at any length
      {"Code 123", "123 your code", false},                           // three digits are never one
      {"Meet at noon", "9:41 PM +Meet at noon", true},                // clock time and residue are stripped
      {"Pick up milk and eggs", "Pick up milk\nP.S. call me", true},  // the stored first line
      {"Pick up milk and eggs", "Pick up\nP.S. call me", false},
      {"Код подтверждения: 739201", "739201 — ваш код", true},
      {"رمزك ٤٨٢١ الآن", "use ٤٨٢١ now", true},
      {"See you at 9:41 PM", "See you at 9:41\u202FPM", true},
      {"anything", "", false},
      {"anything", " \u00A0", false},
      {"!!!", "!!!", false},  // a stored text that cleans to nothing is skipped
  };
  for (const Case& c : cases) {
    // Both texts are printed so a failing pair can be read at once.
    EXPECT_EQ(chatdata::WantedText(c.wanted).matches(c.stored), c.matches) << c.wanted << " / " << c.stored;
  }
}

// Newest first, the rows are: other text at +7, an incoming copy at +6, the failed send at +5 and
// the good send at kDate. Incoming rows are not candidates, so the failed send is the hit, and its
// ok is false because of error 22 and is_sent 0.
TEST_F(Search, FindOutboundReportsTheNewestCarryingRowWithItsSendState) {
  const testkit::Chat chat = fixture_.direct_chat("+15551234567", "SMS");
  sent(chat, "Dinner at 8?");
  const std::int64_t failed =
      sent(chat, "Dinner at 8?", {{"guid", "G-failed"}, {"error", 22}, {"is_sent", 0}, {"date", kDate + 5}});
  fixture_.message(chat, {{"text", "Dinner at 8?"}, {"is_from_me", 0}, {"date", kDate + 6}});  // incoming
  sent(chat, "something else", {{"date", kDate + 7}});

  FindOutboundArgs args{"+15551234567", "Dinner at 8?", "0", 40};
  EXPECT_EQ(tidewick::compact(chatdata::find_outbound(args, path())),
            "{\"hit\":{\"createdAt\":\"2023-01-01T00:00:00.000000000Z\",\"error\":22,\"guid\":\"G-failed\","
            "\"isSent\":false,\"ok\":false,\"rowid\":" +
                std::to_string(failed) + ",\"service\":\"SMS\",\"text\":\"Dinner at 8?\"},\"ok\":true}");

  // The limit counts the rows examined, newest first, and is at least 1.
  for (const std::int64_t limit : {0, -5, 1}) {
    args.limit = limit;
    EXPECT_EQ(chatdata::find_outbound(args, path())["hit"], nullptr) << limit;
  }
  args.limit = 2;
  EXPECT_EQ(chatdata::find_outbound(args, path())["hit"]["guid"], "G-failed");
}

TEST_F(Search, FindOutboundComparesSinceAsText) {
  const testkit::Chat chat = fixture_.direct_chat("+15551234567", "SMS");
  // The stored date begins with "1", and since is compared against it as text rather than as a
  // number.
  sent(chat, "old news", {{"date", std::int64_t{123456789012345678}}});
  FindOutboundArgs args{"+15551234567", "old news", "9", 40};
  EXPECT_EQ(chatdata::find_outbound(args, path())["hit"], nullptr);  // "9..." sorts after "1..."
  // Each of these sorts before "123…": the blank and "-" come before the digit "1" in byte order,
  // and "1" is a prefix.
  for (const char* since : {"1", " 1 ", "-5"}) {
    args.since_ns = since;
    EXPECT_NE(chatdata::find_outbound(args, path())["hit"], nullptr) << since;
  }
}

TEST_F(Search, FindOutboundLooksBackTwoMinutesByDefault) {
  using namespace std::chrono;
  const testkit::Chat chat = fixture_.direct_chat("+15551234567", "SMS");
  const auto now = system_clock::now();
  // Goes through apple_ns_text so the stamp has the same scale and epoch as the tool's own "now".
  const auto stamp = [](system_clock::time_point at) { return std::int64_t{std::stoll(chatdata::apple_ns_text(at))}; };
  sent(chat, "just now", {{"date", stamp(now)}});
  sent(chat, "a while ago", {{"date", stamp(now - minutes(3))}});
  // Both an absent since and a blank one mean the last two minutes, so only the row dated now is
  // found.
  for (const std::optional<std::string>& since : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    EXPECT_NE(chatdata::find_outbound({"+15551234567", "just now", since, 40}, path())["hit"], nullptr);
    EXPECT_EQ(chatdata::find_outbound({"+15551234567", "a while ago", since, 40}, path())["hit"], nullptr);
  }
}

// Phone-like addresses match on their last ten digits, whatever the punctuation or country prefix.
// An address without digits must equal the handle exactly.
TEST_F(Search, FindOutboundFindsTheHandleByItsLastTenDigitsOrExactly) {
  const testkit::Chat phone = fixture_.direct_chat("+15551234567", "SMS");
  const testkit::Chat email = fixture_.direct_chat("bob@example.com", "iMessage");
  sent(phone, "Phone text", {{"guid", "G-phone"}});
  sent(email, "Mail text", {{"guid", "G-mail"}});
  struct Case {
    std::string to;
    std::string text;
    Json guid;
  };
  const Case cases[] = {
      {"+15551234567", "Phone text", "G-phone"},
      {"(555) 123-4567", "Phone text", "G-phone"},
      {"+44 20 5551234567", "Phone text", "G-phone"},  // only the last ten digits count
      {"+15551234568", "Phone text", nullptr},
      {"bob@example.com", "Mail text", "G-mail"},
      // An address without digits names only its own handle, never every handle.
      {"carol@example.com", "Phone text", nullptr},
      {"carol@example.com", "Mail text", nullptr},
  };
  for (const Case& c : cases) {
    // A null hit is passed through as null so it can be compared with the expected guid.
    const Json hit = chatdata::find_outbound({c.to, c.text, "0", 40}, path())["hit"];
    EXPECT_EQ(hit.is_null() ? Json(nullptr) : hit["guid"], c.guid) << c.to;
  }
}

// The path points to a missing file. A usage error can only appear if the arguments are checked
// before the open is attempted.
TEST_F(Search, FindOutboundChecksItsArgumentsBeforeOpening) {
  const std::filesystem::path missing = path().parent_path() / "missing.db";
  for (const FindOutboundArgs& args :
       {FindOutboundArgs{"", "text", {}, 40}, FindOutboundArgs{"+1", " \u00A0\t", {}, 40}}) {
    EXPECT_EQ(error_of([&] { chatdata::find_outbound(args, missing); }), "--to and --text required");
  }
  // With valid arguments the open runs, and its error names the missing path.
  EXPECT_EQ(error_of([&] {
              chatdata::find_outbound({"+1", "x", {}, 40}, missing);
            }),
            "chat.db missing: " + missing.string());
}

TEST_F(Search, AnUnreadableRowEndsTheSearch) {
  const testkit::Chat chat = fixture_.direct_chat("+15551234567", "SMS");
  sent(chat, "Dinner at 8?");
  // The blob-text row is the newest, so it is read before the good row. Its parse error ends both
  // commands instead of the row being skipped.
  sent(chat, "x", {{"text", Value::blob("not text")}});
  EXPECT_NE(error_of([&] { chatdata::find_outbound({"+15551234567", "Dinner at 8?", "0", 40}, path()); }), "no error");
  EXPECT_NE(error_of([&] { chatdata::messages_after({}, path()); }), "no error");
}

// ---- whois ----

TEST_F(Search, WhoisNamesTheServiceOfRecentSends) {
  const auto chat = [&](const char* id) { return fixture_.direct_chat(id, "SMS"); };
  // A send with a non-zero error and is_sent 0 counts as failed.
  const auto failed = Columns{{"error", 5}, {"is_sent", 0}};
  const testkit::Chat failing = chat("+15550000002");
  // Three failed SMS sends and nothing else: the second pass counts the failed sends, giving sms
  // with 3 samples.
  for (int i = 0; i < 3; ++i) sent(failing, "x", failed);
  const testkit::Chat mixed = chat("+15550000003");
  sent(mixed, "x", {{"service", "iMessage"}});
  sent(mixed, "x", {{"service", "iMessage"}});
  sent(mixed, "x", {{"service", "SMS"}});
  // iMessage has 2 successful sends against 1 for SMS. The failed RCS send and the incoming RCS
  // row are left out, so samples is 2.
  sent(mixed, "x", {{"service", "RCS"}, {"error", 3}});  // failed sends do not count while others went out
  fixture_.message(mixed, {{"service", "RCS"}, {"is_from_me", 0}});
  sent(chat("+15550000004"), "x", {{"service", "RCS"}});
  sent(chat("+15550000005"), "x", {{"service", "Satellite"}});
  const testkit::Chat tied = chat("+15550000006");
  sent(tied, "x", {{"service", "SMS"}});
  sent(tied, "x", {{"service", "iMessage"}});
  fixture_.message(chat("+15550000007"), {{"is_from_me", 0}});
  sent(chat("dana@example.com"), "x", {{"service", "sms"}});
  sent(chat("+15550000008"), "x", {{"service", nullptr}, {"is_sent", nullptr}});

  struct Case {
    std::string address;
    std::string line;
  };
  // Builds the expected compact JSON with keys in byte order. sendhelmService is "sms" or
  // "imessage" only when the service is one of those two, and "auto" otherwise.
  const auto line = [](const std::string& address, bool known, int samples, const char* sendhelm, const char* service) {
    return "{\"address\":\"" + address + "\",\"known\":" + (known ? "true" : "false") +
           ",\"ok\":true,\"samples\":" + std::to_string(samples) + ",\"sendhelmService\":\"" + sendhelm +
           "\",\"service\":\"" + service + "\",\"source\":\"chat.db\"}";
  };
  // An address with no handle, or whose chat holds no outgoing rows, is unknown with 0 samples. A
  // service outside the known names reports unknown. Lower-case "sms" is still recognised. A tied
  // count resolves to imessage, which sorts before sms.
  const Case cases[] = {
      {"+15550000001", line("+15550000001", false, 0, "auto", "unknown")},
      {"+15550000002", line("+15550000002", true, 3, "sms", "sms")},  // all failed: counted again
      {"(555) 000-0002", line("(555) 000-0002", true, 3, "sms", "sms")},
      {"+15550000003", line("+15550000003", true, 2, "imessage", "imessage")},
      {"+15550000004", line("+15550000004", true, 1, "auto", "rcs")},
      {"+15550000005", line("+15550000005", true, 1, "auto", "unknown")},
      {"+15550000006", line("+15550000006", true, 1, "imessage", "imessage")},  // a tie takes byte order
      {"+15550000007", line("+15550000007", false, 0, "auto", "unknown")},
      {"dana@example.com", line("dana@example.com", true, 1, "sms", "sms")},
      {"erin@example.com", line("erin@example.com", false, 0, "auto", "unknown")},  // not every handle
      {"+15550000008", line("+15550000008", true, 1, "auto", "unknown")},           // no service: the empty name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tidewick::compact(chatdata::whois({c.address, 30}, path())), c.line) << c.address;
  }
}

// Newest first, the rows are two failed iMessage sends, then three SMS sends. A lookback of 2 sees
// only the failed pair, so the second pass counts them. A lookback of 3 also reaches one SMS send,
// which wins with 1 sample.
TEST_F(Search, WhoisLooksBackAtMostLookbackRowsPerPass) {
  const testkit::Chat chat = fixture_.direct_chat("+15550000009", "SMS");
  for (int i = 0; i < 3; ++i) sent(chat, "x", {{"service", "SMS"}});
  for (int i = 0; i < 2; ++i) sent(chat, "x", {{"service", "iMessage"}, {"error", 1}});
  struct Case {
    std::int64_t lookback;
    bool known;
    std::int64_t samples;
    std::string service;
  };
  const Case cases[] = {
      {2, true, 2, "imessage"},  // both failed, so the second pass counts them
      {3, true, 1, "sms"},
      {0, false, 0, "unknown"},
      {-1, true, 3, "sms"},  // a negative limit is no limit
  };
  for (const Case& c : cases) {
    const Json out = chatdata::whois({"+15550000009", c.lookback}, path());
    EXPECT_EQ(out["known"], c.known) << c.lookback;
    EXPECT_EQ(out["samples"], c.samples) << c.lookback;
    EXPECT_EQ(out["service"], c.service) << c.lookback;
  }
  // A missing address is refused before the missing database file is touched.
  EXPECT_EQ(error_of([&] { chatdata::whois({"", 30}, path().parent_path() / "missing.db"); }), "--address required");
}

// ---- read-status ----

TEST(GuidList, TrimsDropsEmptyPiecesAndKeepsTheFirst200) {
  // Pieces are split at commas and trimmed, and empty pieces are dropped.
  EXPECT_EQ(chatdata::guid_list(" a, ,b ,,"), (std::vector<std::string>{"a", "b"}));
  // Trimming also removes Unicode blanks such as the no-break and em spaces.
  EXPECT_EQ(chatdata::guid_list("\u00A0a\u2003"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(chatdata::guid_list(" , ,,").empty());
  std::string many;
  // 250 guids followed by a trailing comma: the list is cut at the first 200, so it ends at g199.
  for (int i = 0; i < 250; ++i) many += "g" + std::to_string(i) + ",";
  const std::vector<std::string> list = chatdata::guid_list(many);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.back(), "g199");
}

TEST_F(Search, ReadStatusAnswersEveryGuidInTheOrderAsked) {
  const testkit::Chat chat = fixture_.direct_chat("+15551234567", "SMS");
  // The guids cover three cases: read with a date, unread with date_read 0, and read with a null
  // date_read.
  sent(chat, "a", {{"guid", "G-read"}, {"is_read", 1}, {"date_read", std::int64_t{694224000123456789}}});
  sent(chat, "b", {{"guid", "G-zero"}, {"is_read", 0}, {"date_read", 0}});
  sent(chat, "c", {{"guid", "G-null"}, {"is_read", 1}, {"date_read", nullptr}});
  const std::string read = "{\"dateRead\":\"2023-01-01T00:00:00.123000000Z\",\"guid\":\"G-read\",\"isRead\":true}";
  // Answers follow the order asked, repeat duplicates, and report unknown guids as unread.
  // dateRead appears only for a non-zero stamp. The quote-and-comment guid is answered like any
  // other unknown guid, and its text is echoed back unchanged.
  EXPECT_EQ(tidewick::compact(chatdata::read_status({"G-read, G-missing ,G-zero,G-read,G-null,x') OR 1=1 --"}, path())),
            "{\"ok\":true,\"statuses\":[" + read +
                ",{\"guid\":\"G-missing\",\"isRead\":false},{\"guid\":\"G-zero\",\"isRead\":false}," + read +
                ",{\"guid\":\"G-null\",\"isRead\":true},{\"guid\":\"x') OR 1=1 --\",\"isRead\":false}]}");
  // A list that is empty after splitting is refused before the database path is opened.
  EXPECT_EQ(error_of([&] { chatdata::read_status({" , ,,"}, path().parent_path() / "missing.db"); }),
            "--guids required");
}

// ---- messages-after ----

TEST_F(Search, MessagesAfterStartsAndLimitsAsAsked) {
  {
    // One transaction commits all 510 inserts at once instead of once per row.
    sqlite::Transaction batch(fixture_.db());
    for (int i = 0; i < 510; ++i) fixture_.loose_message({{"text", "m" + std::to_string(i)}});
    batch.commit();
  }
  struct Case {
    chatdata::MessagesAfterArgs args;
    std::int64_t first;
    std::size_t count;
  };
  // The fields are after, rowid and limit. A negative after or rowid counts as 0, and rowid only
  // applies while after is 0. A limit below 1 becomes 1, and one above 500 is capped at 500.
  // Worked case: after 505 leaves rows 506 to 510, five of them.
  const Case cases[] = {
      {{0, 0, 100}, 1, 100},    // the oldest rows by default
      {{0, 42, 100}, 43, 100},  // --rowid counts only while --after is 0
      {{5, 42, 100}, 6, 100},  {{-3, 0, 100}, 1, 100}, {{0, -5, 100}, 1, 100},  {{0, 0, 0}, 1, 1},
      {{0, 0, -7}, 1, 1},      {{0, 0, 1000}, 1, 500}, {{505, 0, 100}, 506, 5},
  };
  for (const Case& c : cases) {
    const Json messages = chatdata::messages_after(c.args, path())["messages"];
    ASSERT_EQ(messages.size(), c.count) << c.args.after << " " << c.args.rowid << " " << c.args.limit;
    // Checking the first and last rowids against the count shows the rows are ascending and
    // contiguous.
    EXPECT_EQ(messages.front()["rowid"], c.first);
    EXPECT_EQ(messages.back()["rowid"], c.first + static_cast<std::int64_t>(c.count) - 1);
  }
  // Starting after the last of the 510 rows gives an empty list, not an error.
  EXPECT_EQ(tidewick::compact(chatdata::messages_after({510, 0, 100}, path())), "{\"messages\":[],\"ok\":true}");
}

}  // namespace
