// The doctor and review last-sender commands, run as the real program on fixture databases.
#include <gtest/gtest.h>

#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"
#include "testing/messages_db.hpp"

using testkit::AgentHarness;
using testkit::Chat;
using testkit::MessagesDb;
using testkit::RunResult;

using testkit::expect_failure;
using testkit::expect_output;

// No agent.json exists in these tests: both commands run before the settings are read.

TEST(DoctorCommand, CountsConversationsAndRecentMessages) {
  // Two direct chats count as conversations and their three messages as recent ones; the group
  // chat and its message are counted in neither.
  MessagesDb db;
  const Chat pat = db.direct_chat("+15550001111");
  const Chat sam = db.direct_chat("sam@example.com");
  const Chat group = db.group_chat({"+15550002222", "+15550003333"});
  db.message(pat, {{"text", "one"}});
  db.message(sam, {{"text", "two"}, {"is_from_me", 1}});
  db.message(group, {{"text", "left out"}});
  db.message(pat, {{"text", "three"}});
  AgentHarness agent;
  // Points the program at the fixture database instead of the default location.
  agent.env["IMESSAGE_CHAT_DB"] = db.path().string();
  expect_output(
      agent.run({"doctor", "ignored"}),
      R"({"conversationsChecked":2,"messages_access":true,"ok":true,"recentMessagesChecked":3,"runtime":"native"})");
}

TEST(DoctorCommand, ReadsTheLastFiveHundredRows) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  db.db().execute("BEGIN");
  // Row 1 is unreadable, but the 600 rows after it push it out of the last-500 window; if the
  // window reached it, the doctor would fail as in the next test.
  db.message(chat, {{"date", 0}});  // unreadable, but below the window
  for (int i = 0; i < 600; ++i) db.message(chat, {{"text", "m"}});
  db.db().execute("COMMIT");
  AgentHarness agent;
  agent.env["IMESSAGE_CHAT_DB"] = db.path().string();
  expect_output(
      agent.run({"doctor"}),
      R"({"conversationsChecked":1,"messages_access":true,"ok":true,"recentMessagesChecked":500,"runtime":"native"})");
}

TEST(DoctorCommand, FailsOnAnUnreadableRecentRow) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  db.message(chat, {{"text", "fine"}});
  // The broken row's id is kept so the expected error can name it.
  const std::int64_t broken = db.message(chat, {{"text", nullptr}, {"attributedBody", testkit::Value::blob("\x01")}});
  AgentHarness agent;
  agent.env["IMESSAGE_CHAT_DB"] = db.path().string();
  expect_failure(agent.run({"doctor"}),
                 "Message " + std::to_string(broken) + " could not be read (unsupported_text_encoding)");
}

TEST(DoctorCommand, MissingDatabaseAsksForFullDiskAccess) {
  AgentHarness agent;
  // First a path that doesn't exist, then no variable at all; both fail because the default path
  // under the harness home has no database yet.
  agent.env["IMESSAGE_CHAT_DB"] = (agent.root() / "no-such" / "chat.db").string();
  expect_failure(agent.run({"doctor"}), "Messages unavailable. Check Full Disk Access");
  agent.env["IMESSAGE_CHAT_DB"] = std::nullopt;
  expect_failure(agent.run({"doctor"}), "Messages unavailable. Check Full Disk Access");

  // Creating the database at the home's default path makes the same command succeed without the
  // variable.
  MessagesDb db(agent.home() / "Library" / "Messages" / "chat.db");
  db.message(db.direct_chat("+15550001111"), {{"text", "found at the default path"}});
  expect_output(
      agent.run({"doctor"}),
      R"({"conversationsChecked":1,"messages_access":true,"ok":true,"recentMessagesChecked":1,"runtime":"native"})");
}

TEST(LastSenderCommand, PrintsTheObservedSenderOrNull) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // A sent outgoing row gives the chat an observed sender; `silent` has no rows at all.
  db.message(chat, {{"is_from_me", 1}, {"is_sent", 1}, {"destination_caller_id", "me@example.com"}});
  const Chat silent = db.direct_chat("+15550002222");
  AgentHarness agent;
  agent.env["IMESSAGE_CHAT_DB"] = db.path().string();
  expect_output(agent.run({"review", "last-sender", chat.guid}), R"({"sender":"me@example.com"})");
  // A chat with no rows and an unknown chat GUID both print null rather than failing.
  expect_output(agent.run({"review", "last-sender", silent.guid}), R"({"sender":null})");
  expect_output(agent.run({"review", "last-sender", "no-such-chat"}), R"({"sender":null})");
}

TEST(LastSenderCommand, WrongWordsFailBeforeMessagesIsOpened) {
  AgentHarness agent;
  agent.env["IMESSAGE_CHAT_DB"] = (agent.root() / "missing.db").string();
  // Missing, empty and extra words are all rejected while the database path is missing, so the
  // words are checked before Messages is opened.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"review", "last-sender"}, {"review", "last-sender", ""}, {"review", "last-sender", "chat", "extra"}}) {
    expect_failure(agent.run(words), "Select a Messages conversation");
  }
  // A well-formed call with the same missing database gets past the word check and fails on
  // opening Messages.
  expect_failure(agent.run({"review", "last-sender", "iMessage;-;+15550001111"}),
                 "Messages unavailable. Check Full Disk Access");
}
