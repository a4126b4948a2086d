// The built TidewickChatData as a caller sees it: output lines, exit statuses
// and an untouched database.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/file.hpp"
#include "testing/attributed_body.hpp"
#include "testing/chatdata_harness.hpp"
#include "testing/messages_db.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::run_chatdata;
using testkit::RunResult;

// Resolved through fs::canonical because the tool reports its own executable as an absolute path,
// and every expected "binary" field must match it byte for byte.
std::string binary() { return fs::canonical(testkit::chatdata_binary()).string(); }

std::string hint() {
  // The hint expected in each failed probe line; it names the resolved binary, since that is the
  // program the user has to grant Full Disk Access.
  return "System Settings \u2192 Privacy & Security \u2192 Full Disk Access \u2192 add " + binary();
}

TEST(ChatDataCli, NoArgumentPrintsTheBannerAndExits2) {
  // Calls the binary with no arguments at all, which takes the banner branch rather than the
  // parser's usage error.
  const RunResult result = testkit::run_program(testkit::chatdata_binary(), {});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "WrenfoldRedaVu \xE2\x80\x94 read-only Messages chat.db helper (FDA target)\n\nCommands:\n  probe\n"
            "  max-rowid\n  messages-after --after N [--limit 100]\n"
            "  find-outbound --to +1E164 --text NEEDLE [--since-ns APPLE_NS] [--limit 40]\n"
            "  whois --address +1E164\n  read-status --guids guid1,guid2\n\nEnv:\n"
            "  IMESSAGE_CHAT_DB  override path (default ~/Library/Messages/chat.db)\n\n");
}

TEST(ChatDataCli, UsageErrorsExit2AndHelpExits0) {
  testkit::TempDir temp;
  const fs::path missing = temp.path() / "chat.db";
  // Six malformed lines: an unknown command, an option before any command, an option the command
  // lacks, a byte that is not UTF-8, a missing required option and a non-numeric limit. The
  // database file does not exist, so status 2 rather than 1 shows each is rejected while parsing,
  // before any open.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"bogus"},
                                             {"--limit", "3"},
                                             {"max-rowid", "--after", "1"},
                                             {"whois", "--address", "\xFF"},
                                             {"find-outbound", "--to", "+1"},
                                             {"messages-after", "--limit", "ten"}}) {
    const RunResult result = run_chatdata(missing, args);
    EXPECT_EQ(result.exit_status, 2) << args.front();
    EXPECT_EQ(result.out, "") << args.front();
    EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
  }
  // Help, asked for directly or for one command, goes to standard output with status 0 even with
  // the database missing.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"help", "probe"}}) {
    const RunResult result = run_chatdata(missing, args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST(ChatDataCli, ProbeOfAMissingFileGivesTheHint) {
  testkit::TempDir temp;
  const std::string missing = (temp.path() / "chat.db").string();
  const RunResult result = run_chatdata(missing, {"probe"});
  EXPECT_EQ(result.exit_status, 1);
  // The expected keys run in alphabetical order, and a failed probe still reports path and binary;
  // status 1, because nothing in this message reads like missing access.
  EXPECT_EQ(result.out, "{\"binary\":\"" + binary() + "\",\"error\":\"chat.db missing: " + missing +
                            "\",\"fdaHint\":\"" + hint() + "\",\"ok\":false,\"path\":\"" + missing + "\"}\n");
  EXPECT_EQ(result.err, "");
}

TEST(ChatDataCli, PathComesFromTheVariableThenHome) {
  testkit::TempDir temp;
  const fs::path home = temp.path() / "home";
  testkit::MessagesDb fixture(home / "Library" / "Messages" / "chat.db");
  const std::string expected = home.string() + "/Library/Messages/chat.db";
  // The empty database path gives no override, so the path is built under the given HOME; maxRowId
  // is 0 because the fixture holds no messages.
  const RunResult result = run_chatdata("", {"probe"}, {{"HOME", home.string()}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "{\"binary\":\"" + binary() + "\",\"maxRowId\":0,\"ok\":true,\"path\":\"" + expected + "\"}\n");

  // Without HOME the default is relative to the working directory.
  const RunResult homeless =
      run_chatdata("", {"max-rowid"}, {{"HOME", std::nullopt}, {"IMESSAGE_CHAT_DB", std::nullopt}});
  EXPECT_EQ(homeless.exit_status, 1);
  EXPECT_EQ(homeless.out, "{\"error\":\"chat.db missing: ./Library/Messages/chat.db\",\"ok\":false}\n");
}

TEST(ChatDataCli, FailuresExit1OrWhenTheyReadLikeMissingAccess3) {
  testkit::TempDir temp;
  const fs::path dir = temp.path();
  // A real database without a message table: the open succeeds, so the query's own error text, not
  // "chat.db missing", reaches the line.
  sqlite::Database::open(dir / "other.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::seconds(1))
      .execute("CREATE TABLE handle (id TEXT)");
  struct Case {
    fs::path path;
    std::string command;
    int status;
    std::string out;
  };
  const std::string locked_out = (dir / "no-permission" / "chat.db").string();
  // A directory fails with "open PATH" alone, and a name in URI form is looked up as a plain file
  // name and reported missing.
  const Case cases[] = {
      {dir / "other.db", "max-rowid", 1, "{\"error\":\"no such table: message\",\"ok\":false}\n"},
      {dir, "max-rowid", 1, "{\"error\":\"open " + dir.string() + "\",\"ok\":false}\n"},
      {"file:chat.db?mode=ro", "max-rowid", 1, "{\"error\":\"chat.db missing: file:chat.db?mode=ro\",\"ok\":false}\n"},
      // Only the message is judged, and here the path carries "permission".
      {locked_out, "max-rowid", 3, "{\"error\":\"chat.db missing: " + locked_out + "\",\"ok\":false}\n"},
      {locked_out, "probe", 3,
       "{\"binary\":\"" + binary() + "\",\"error\":\"chat.db missing: " + locked_out + "\",\"fdaHint\":\"" + hint() +
           "\",\"ok\":false,\"path\":\"" + locked_out + "\"}\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run_chatdata(c.path, {c.command});
    EXPECT_EQ(result.exit_status, c.status) << c.path;
    EXPECT_EQ(result.out, c.out);
  }
}

// These values parse but fail validation, giving status 1 and a JSON error; the database is
// missing, so any message other than "chat.db missing" proves the check runs before the open.
TEST(ChatDataCli, ArgumentsAreCheckedBeforeTheDatabaseIsOpened) {
  testkit::TempDir temp;
  const fs::path missing = temp.path() / "chat.db";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Blank values count as empty even when the blank is a no-break space, and a guid list of only
  // commas and spaces counts as no guids.
  const Case cases[] = {
      {{"find-outbound", "--to", "", "--text", "hi"}, "--to and --text required"},
      {{"find-outbound", "--to", "+15551234567", "--text", " \u00A0"}, "--to and --text required"},
      {{"whois", "--address", ""}, "--address required"},
      {{"read-status", "--guids", " , ,,"}, "--guids required"},
  };
  for (const Case& c : cases) {
    const RunResult result = run_chatdata(missing, c.args);
    EXPECT_EQ(result.exit_status, 1) << c.error;
    EXPECT_EQ(result.out, "{\"error\":\"" + c.error + "\",\"ok\":false}\n");
  }
}

// Every command prints its one line and leaves the database as it was.
TEST(ChatDataCli, EachCommandPrintsOneLineAndChangesNothing) {
  // Both journal modes are run because in WAL mode a reader can leave -wal or -shm files beside
  // the database, which the directory comparison at the end would catch.
  for (const testkit::Journal journal : {testkit::Journal::rollback, testkit::Journal::wal}) {
    testkit::MessagesDbOptions options;
    options.journal = journal;
    testkit::MessagesDb fixture(options);
    const testkit::Chat chat = fixture.direct_chat("+15551234567", "SMS");
    // G-1 is sent from this side with plain text; its date is 694224000 seconds in nanoseconds,
    // exactly 8035 whole days, so its createdAt falls at midnight.
    fixture.message(chat, {{"guid", "G-1"},
                           {"text", "Your code is 482913"},
                           {"is_from_me", 1},
                           {"is_sent", 1},
                           {"date_read", 0},
                           {"date", std::int64_t{694224000000000000}}});
    // G-2 is incoming with a null text column, so its text can come only from the attributedBody
    // blob; its date_read ends in 123456789 ns, yet dateRead shows .123000000, cut to
    // milliseconds.
    fixture.message(chat, {{"guid", "G-2"},
                           {"text", nullptr},
                           {"attributedBody", testkit::Value::blob(testkit::attributed_body("See you at 6"))},
                           {"is_read", 1},
                           {"date_read", std::int64_t{694224000123456789}},
                           {"date", std::int64_t{694224060000000000}}});
    // Row 1 has date_read 0 and so no dateRead key; isRead stays false.
    const std::string row1 =
        "{\"createdAt\":\"2023-01-01T00:00:00.000000000Z\",\"dateNs\":\"694224000000000000\",\"error\":0,"
        "\"guid\":\"G-1\",\"handle\":\"+15551234567\",\"isFromMe\":true,\"isRead\":false,\"isSent\":true,"
        "\"rowid\":1,\"service\":\"SMS\",\"text\":\"Your code is 482913\"}";
    const std::string row2 =
        "{\"createdAt\":\"2023-01-01T00:01:00.000000000Z\",\"dateNs\":\"694224060000000000\","
        "\"dateRead\":\"2023-01-01T00:00:00.123000000Z\",\"error\":0,\"guid\":\"G-2\",\"handle\":\"+15551234567\","
        "\"isFromMe\":false,\"isRead\":true,\"isSent\":false,\"rowid\":2,\"service\":\"SMS\",\"text\":\"See you at "
        "6\"}";

    // Snapshot of the file bytes and the directory listing, taken after the fixture is written and
    // before any command runs.
    const std::string before = tidewick::read_file(fixture.path());
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fixture.path().parent_path())) files.insert(entry.path());

    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out;
    };
    // messages-after with no --after starts from 0 and returns both rows; "since --rowid 1"
    // returns only row 2. find-outbound pairs "+1 555 123 4567" with the stored handle and "Code:
    // 482913" with the stored text, and --since-ns 0 widens the time window. read-status trims the
    // space after the comma and reports the unknown G-9 as unread, with no dateRead.
    const Case cases[] = {
        {{"probe"},
         0,
         "{\"binary\":\"" + binary() + "\",\"maxRowId\":2,\"ok\":true,\"path\":\"" + fixture.path().string() + "\"}"},
        {{"max-rowid"}, 0, "{\"maxRowId\":2,\"ok\":true}"},
        {{"messages-after"}, 0, "{\"messages\":[" + row1 + "," + row2 + "],\"ok\":true}"},
        {{"since", "--rowid", "1"}, 0, "{\"messages\":[" + row2 + "],\"ok\":true}"},
        {{"messages-after", "--after", "2"}, 0, "{\"messages\":[],\"ok\":true}"},
        {{"find-outbound", "--to", "+1 555 123 4567", "--text", "Code: 482913", "--since-ns", "0"},
         0,
         "{\"hit\":{\"createdAt\":\"2023-01-01T00:00:00.000000000Z\",\"error\":0,\"guid\":\"G-1\",\"isSent\":true,"
         "\"ok\":true,\"rowid\":1,\"service\":\"SMS\",\"text\":\"Your code is 482913\"},\"ok\":true}"},
        {{"find-outbound", "--to", "+15551234567", "--text", "Your code is 482913"},
         0,  // older than two minutes
         "{\"hit\":null,\"ok\":true}"},
        {{"whois", "--address", "+15551234567"},
         0,
         "{\"address\":\"+15551234567\",\"known\":true,\"ok\":true,\"samples\":1,\"sendhelmService\":\"sms\","
         "\"service\":\"sms\",\"source\":\"chat.db\"}"},
        {{"read-status", "--guids", "G-2, G-9"},
         0,
         "{\"ok\":true,\"statuses\":[{\"dateRead\":\"2023-01-01T00:00:00.123000000Z\",\"guid\":\"G-2\","
         "\"isRead\":true},{\"guid\":\"G-9\",\"isRead\":false}]}"},
    };
    // Each command runs in its own process; its standard output must be exactly one line and its
    // standard error empty.
    for (const Case& c : cases) {
      const RunResult result = run_chatdata(fixture.path(), c.args);
      EXPECT_EQ(result.exit_status, c.status) << c.args.front();
      EXPECT_EQ(result.out, c.out + "\n");
      EXPECT_EQ(result.err, "");
    }

    // Equal bytes show no command wrote to the database file.
    EXPECT_EQ(tidewick::read_file(fixture.path()), before);
    std::set<fs::path> after;
    for (const auto& entry : fs::directory_iterator(fixture.path().parent_path())) after.insert(entry.path());
    // An equal listing shows no journal, WAL or shared-memory file was left behind.
    EXPECT_EQ(after, files);
  }
}

}  // namespace
