/*
 * Covers the shell around the queries: parsing the command line into a Cli, help and usage errors,
 * choosing the database path from an environment value and a home directory, judging open errors
 * as access problems, and open_ro's read-only open. parse_cli returns one of three alternatives, a
 * Cli, a Help with text, or a UsageError whose message starts with "error: ", and the tests check
 * which came back. The open tests build small databases in a temporary directory through create.
 * They then probe open_ro's error messages, its refusal to write, its literal reading of a "file:"
 * name and its wait on a locked database.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "redavu/src/shell.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using chatdata::Cli;
using Args = std::vector<std::string>;

// The int64 extremes show that numeric flags accept their whole range without overflow.
constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMin = INT64_MIN;

// ---- command line ----

TEST(ParseCli, ReadsEachCommandWithItsDefaults) {
  // Absent flags take their defaults: after 0, rowid 0 and limit 100 for messages-after, a limit
  // of 40 for find-outbound, and a lookback of 30 for whois. An absent --since-ns is nullopt,
  // while an empty one is the empty string. "--flag=value" splits at the first "=", and a value
  // that looks like a flag, such as "-x" or "--help", is taken as the value.
  struct Case {
    Args args;
    Cli cli;
  };
  const Case cases[] = {
      {{"probe"}, {chatdata::Probe{}}},
      {{"max-rowid"}, {chatdata::MaxRowId{}}},
      {{"messages-after"}, {chatdata::MessagesAfterArgs{0, 0, 100}}},
      {{"since", "--rowid", "42"}, {chatdata::MessagesAfterArgs{0, 42, 100}}},
      {{"messages-after", "--after=-3", "--limit", "9223372036854775807"}, {chatdata::MessagesAfterArgs{-3, 0, kMax}}},
      {{"messages-after", "--after", "+5", "--rowid", "-0"}, {chatdata::MessagesAfterArgs{5, 0, 100}}},
      {{"find-outbound", "--to", "+1", "--text", "-x"}, {chatdata::FindOutboundArgs{"+1", "-x", std::nullopt, 40}}},
      {{"find-outbound", "--text=a=b", "--to", "", "--since-ns", ""}, {chatdata::FindOutboundArgs{"", "a=b", "", 40}}},
      // Text values are taken as they are; ranges are the commands' business.
      {{"find-outbound", "--to", " x ", "--text", " y\n", "--since-ns", " 1 ", "--limit", "-1"},
       {chatdata::FindOutboundArgs{" x ", " y\n", " 1 ", -1}}},
      {{"whois", "--lookback", "-9223372036854775808", "--address", "a"}, {chatdata::WhoisArgs{"a", kMin}}},
      {{"whois", "--address", "--help"}, {chatdata::WhoisArgs{"--help", 30}}},  // a value, not a flag
      {{"read-status", "--guids", "a, b"}, {chatdata::ReadStatusArgs{"a, b"}}},
  };
  for (const Case& c : cases) {
    const auto parsed = chatdata::parse_cli(c.args);
    // ASSERT stops here, so std::get is never reached on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << c.args.front();
    EXPECT_EQ(std::get<Cli>(parsed), c.cli) << c.args.front();
  }
}

TEST(ParseCli, RefusesWhatItCannotRead) {
  // Refused: unknown commands and flags, stray arguments, flags another command owns, missing
  // values and missing required flags. Numbers that are not plain decimal (fraction, hex,
  // overflow, leading blank, empty, two signs) are refused too, as are repeated flags, short flag
  // forms, values that are not UTF-8, and unknown or extra help topics.
  const Args cases[] = {
      {"bogus"},
      {"--bogus"},
      {"-x"},
      {"probe", "extra"},
      {"probe", "--after", "1"},
      {"messages-after", "--after"},
      {"messages-after", "--after", "x"},
      {"messages-after", "--after", "1.5"},
      {"messages-after", "--after", "0x10"},
      {"messages-after", "--after", "9223372036854775808"},
      {"messages-after", "--after", " 5"},
      {"messages-after", "--after", ""},
      {"messages-after", "--after", "+-5"},
      {"messages-after", "--after", "1", "--after", "2"},
      {"find-outbound", "--to", "x"},
      {"whois"},
      {"whois", "-a", "x"},
      {"whois", "--address", "\xFF"},
      {"read-status", "--guids"},
      {"help", "bogus"},
      {"help", "whois", "probe"},
  };
  for (const Args& args : cases) {
    const auto parsed = chatdata::parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<chatdata::UsageError>(parsed)) << args.back();
    EXPECT_TRUE(std::get<chatdata::UsageError>(parsed).message.starts_with("error: ")) << args.back();
  }
}

TEST(ParseCli, GivesHelpForTheProgramAndEachCommand) {
  // All three spellings give the top-level help, which lists every public command.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    const auto parsed = chatdata::parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<chatdata::Help>(parsed));
    const std::string& text = std::get<chatdata::Help>(parsed).text;
    EXPECT_TRUE(text.starts_with("read-only Messages chat.db helper (FDA target)\n"));
    EXPECT_NE(text.find("WrenfoldRedaVu"), std::string::npos);
    for (const char* name : {"probe", "max-rowid", "messages-after", "find-outbound", "whois", "read-status"}) {
      EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    // The text never contains "since", so the alias is absent even as part of another word.
    EXPECT_EQ(text.find("since"), std::string::npos);  // the alias stays hidden
  }
  // Help asked after a bad value still wins: "-h" after "--lookback x" gives help, not a usage
  // error.
  for (const Args& args : {Args{"help", "whois"}, Args{"whois", "--help"}, Args{"whois", "--lookback", "x", "-h"}}) {
    const auto parsed = chatdata::parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<chatdata::Help>(parsed)) << args.back();
    const std::string& text = std::get<chatdata::Help>(parsed).text;
    EXPECT_TRUE(text.starts_with("Check carrier/iMessage/SMS history for an address\n"));
    EXPECT_NE(text.find("--address <ADDRESS>"), std::string::npos);
    EXPECT_NE(text.find("--lookback <LOOKBACK>  [default: 30]"), std::string::npos);
  }
  // The hidden alias still has help, and it is the messages-after text.
  const auto since = chatdata::parse_cli({"help", "since"});
  ASSERT_TRUE(std::holds_alternative<chatdata::Help>(since));
  EXPECT_TRUE(std::get<chatdata::Help>(since).text.starts_with("Fetch messages with ROWID > after\n"));
}

// ---- database path and the Full Disk Access judgement ----

TEST(DatabasePath, PrefersTheVariableThenHome) {
  // The variable is used as it stands when it is non-empty valid UTF-8, even a "file:" name.
  // Otherwise the path is HOME plus Library/Messages/chat.db. An unset or non-UTF-8 HOME falls
  // back to ".", while an empty HOME gives a relative path with no "./".
  struct Case {
    const char* chat_db;
    const char* home;
    fs::path path;
  };
  const Case cases[] = {
      {"/x/chat.db", "/home/u", "/x/chat.db"},
      {"file:chat.db?mode=ro", "/home/u", "file:chat.db?mode=ro"},
      {"", "/home/u", "/home/u/Library/Messages/chat.db"},
      {nullptr, "/home/u", "/home/u/Library/Messages/chat.db"},
      {"/x/\xFF.db", "/home/u", "/home/u/Library/Messages/chat.db"},
      {nullptr, nullptr, "./Library/Messages/chat.db"},
      {nullptr, "/home/\xFF", "./Library/Messages/chat.db"},
      {nullptr, "", "Library/Messages/chat.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chatdata::database_path(c.chat_db, c.home), c.path) << (c.chat_db ? c.chat_db : "(unset)");
  }
}

TEST(IsFdaError, JudgesTheOutermostMessageOnly) {
  struct Case {
    const char* message;
    bool fda;
  };
  // Matching ignores case ("PERMISSION") and looks at the whole message, so a path containing
  // "permissions" counts as an access failure.
  const Case cases[] = {
      {"unable to open database file", true},
      {"Operation not permitted", true},
      {"PERMISSION denied", true},
      {"authorization denied", true},
      {"Needs Full Disk Access", true},
      {"not permitted", true},
      {"database is locked", false},
      {"no such table: message", false},
      {"chat.db missing: /x/chat.db", false},
      {"chat.db missing: /Users/x/permissions/chat.db", true},  // the path is part of the text
  };
  for (const Case& c : cases) EXPECT_EQ(chatdata::is_fda_error(tidewick::Error(c.message)), c.fda) << c.message;
  // Wrapped in context, the outer message is "open /x", so the access-like text beneath it is not
  // judged.
  EXPECT_FALSE(chatdata::is_fda_error(tidewick::Error("unable to open database file").context("open /x")));
}

// ---- the read-only open ----

std::string error_of(const fs::path& path) {
  try {
    chatdata::open_ro(path);
  } catch (const tidewick::Error& error) {
    return error.message();
  }
  return "no error";
}

sqlite::Database create(const fs::path& path, std::string_view sql) {
  sqlite::Database db =
      sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::seconds(1));
  db.execute(sql);
  return db;
}

TEST(OpenRo, NamesTheFailureWithThePath) {
  testkit::TempDir temp;
  const fs::path dir = temp.path();
  EXPECT_EQ(error_of(dir / "missing.db"), "chat.db missing: " + (dir / "missing.db").string());
  // The symlink does not exist yet here, and a dangling one made next must give the same message.
  EXPECT_EQ(error_of(dir / "dangling"), "chat.db missing: " + (dir / "dangling").string());
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(error_of(dir / "dangling"), "chat.db missing: " + (dir / "dangling").string());

  // A directory fails the open itself, and the message names only the path.
  EXPECT_EQ(error_of(dir), "open " + dir.string());
  std::ofstream(dir / "notes.txt") << "These are not the pages of a database, but they are long enough to look.";
  try {
    chatdata::open_ro(dir / "notes.txt");
    ADD_FAILURE() << "a text file opened";
  } catch (const tidewick::Error& error) {
    EXPECT_EQ(error.message(), "open " + (dir / "notes.txt").string());
    // The error keeps the library's own message at the end of its chain, under the "open" message.
    EXPECT_EQ(error.chain().back(), "file is not a database");  // the library's error stays beneath
  }

  std::ofstream(dir / "\xFF.db") << "";
  // A path that is not valid UTF-8 is refused before any open is attempted.
  EXPECT_EQ(error_of(dir / "\xFF.db"), "invalid UTF-8 path");
}

TEST(OpenRo, OpensAnyReadableDatabaseAndOnlyReads) {
  testkit::TempDir temp;
  const fs::path empty = temp.path() / "empty.db";
  create(empty, "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT)");
  sqlite::Database db = chatdata::open_ro(empty);
  // An empty message table has a highest row id of 0, not an error.
  EXPECT_EQ(chatdata::query_max_row_id(db), 0);
  // Writes are refused, and query_only reads 1, so the connection cannot change the file.
  EXPECT_THROW(db.execute("INSERT INTO message (text) VALUES ('x')"), tidewick::Error);
  sqlite::Statement query_only = db.prepare("PRAGMA query_only");
  ASSERT_TRUE(query_only.step());
  EXPECT_EQ(query_only.int64(0), 1);

  const fs::path other = temp.path() / "other.db";
  create(other, "CREATE TABLE handle (id TEXT)");
  sqlite::Database no_messages = chatdata::open_ro(other);  // the fallback query answers
  // The open succeeds without a message table; only the query fails, with the library's message.
  try {
    chatdata::query_max_row_id(no_messages);
    ADD_FAILURE() << "a database without a message table has a highest row id";
  } catch (const tidewick::Error& error) {
    EXPECT_EQ(error.message(), "no such table: message");
  }
}

// A relative name that begins with "file:" names that very file; SQLite would
// read it as a URI naming another file.
TEST(OpenRo, OpensTheFileThatWasChecked) {
  testkit::TempDir temp;
  create(temp.path() / "file:other.db",
         "CREATE TABLE message (ROWID INTEGER PRIMARY KEY); INSERT INTO message VALUES (7)");
  create(temp.path() / "other.db", "CREATE TABLE message (ROWID INTEGER PRIMARY KEY); INSERT INTO message VALUES (3)");
  const fs::path before = fs::current_path();
  // The name must be relative to reach the "file:" case, so the test runs from inside the
  // temporary directory.
  fs::current_path(temp.path());
  std::int64_t max = -1;
  std::string failure;
  // Errors are caught so that the working directory is restored before any expectation is checked.
  try {
    sqlite::Database db = chatdata::open_ro("file:other.db");
    max = chatdata::query_max_row_id(db);
  } catch (const tidewick::Error& error) {
    failure = error.message();
  }
  fs::current_path(before);
  EXPECT_EQ(failure, "");
  // 7 comes from the file literally named "file:other.db"; 3 would mean other.db had been opened
  // instead.
  EXPECT_EQ(max, 7);
}

TEST(OpenRo, WaitsForAWriterToFinish) {
  testkit::MessagesDb fixture;
  const testkit::Chat chat = fixture.direct_chat("+15551234567");
  const std::int64_t last = fixture.message(chat);
  // The writer holds an exclusive lock that blocks readers until its COMMIT.
  sqlite::Database writer = sqlite::Database::open(fixture.path(), SQLITE_OPEN_READWRITE, std::chrono::milliseconds(0));
  writer.execute("BEGIN EXCLUSIVE");
  // The lock is released after 300 ms, so open_ro and the query have to wait that long rather than
  // fail at once.
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.execute("COMMIT");
  });
  std::int64_t max = -1;
  try {
    sqlite::Database db = chatdata::open_ro(fixture.path());
    max = chatdata::query_max_row_id(db);
  } catch (const tidewick::Error& error) {
    ADD_FAILURE() << error.message();
  }
  // Joining before the expectations ensures the writer has committed and the thread's lambda no
  // longer uses writer.
  finish.join();
  EXPECT_EQ(max, last);
}

}  // namespace
