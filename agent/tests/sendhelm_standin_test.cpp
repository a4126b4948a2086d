// The test kit's stand-in send helper: the rows it writes must be found by the
// agent's own readers exactly as Messages' rows would be, and its scripted
// behaviours must show the exit shapes the sending code has to handle.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "agent/src/receipts.hpp"
#include "common/json.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/sendhelm.hpp"

namespace fs = std::filesystem;
using messages::Filter;
using messages::Messages;
using receipts::Receipt;
using receipts::Status;
using testkit::Chat;
using testkit::MessagesDb;
using testkit::RunResult;

namespace {

const std::string kPhone = "+15550001111";

// The exact stderr of a send that could not be dispatched: the failure line with error -1728 and
// the step, then a not_started dispatch line. It has the shape that helper_exit's table reads.
std::string failure_lines(const std::string& step) {
  return "Messages automation failed with AppleScript error -1728. Tidewick step: " + step +
         ".\nTIDEWICK_DISPATCH_V1 not_started\n";
}

class SendhelmStandin : public ::testing::Test {
 protected:
  RunResult helper(const std::vector<std::string>& args) const {
    return testkit::run_program(testkit::sendhelm_binary(), args, env);
  }

  // The GUID of a successful send's reply, which must be exactly the normal one.
  std::string sent_guid(const RunResult& result) const {
    // A successful reply has exit 0, empty stderr and stdout that is exactly the compact JSON of
    // the guid and "sent" plus a newline. The expected text is rebuilt from the parsed guid, so
    // key order, spacing and any extra field all count. An empty guid comes back when there is
    // none, and callers assert against that.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const tidewick::Json reply = tidewick::parse_json(result.out);
    EXPECT_EQ(result.out,
              tidewick::compact(tidewick::Json{{"guid", reply.value("guid", "")}, {"status", "sent"}}) + "\n");
    return reply.value("guid", "");
  }

  // Each call opens the database file anew, so every check reads what the latest run wrote.
  Messages reader() const { return Messages::open_file(db.path()); }
  // Tests compare this before and after a run to count the message rows the run added.
  std::int64_t tip() const { return reader().tip(); }

  // Runs a one-value query on the raw database and expects it to yield a row.
  std::int64_t count(const std::string& sql) {
    auto query = db.db().prepare(sql);
    EXPECT_TRUE(query.step());
    return query.int64(0);
  }

  // The GUIDs of the chats that hold a message.
  std::vector<std::string> chats_of(const std::string& guid) {
    // Follows message to chat through chat_message_join. A message linked to two chats yields two
    // GUIDs, so the tests' one-element comparison also proves it landed in exactly one chat.
    auto query = db.db().prepare(
        "SELECT c.guid FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID "
        "JOIN chat c ON c.ROWID=j.chat_id WHERE m.guid=?1");
    query.bind(1, guid);
    std::vector<std::string> guids;
    while (query.step()) guids.push_back(query.text(0));
    return guids;
  }

  void write_script(const std::string& text) {
    std::ofstream(script) << text;
    env["SENDHELM_STANDIN_SCRIPT"] = script.string();
  }

  MessagesDb db;
  testkit::TempDir dir;
  // Members initialise in declaration order. log and script need dir, and env needs db and log, so
  // these lines must stay below the members they read.
  fs::path log = dir.path() / "runs.jsonl";
  fs::path script = dir.path() / "script.json";
  testkit::EnvChanges env = {{"IMESSAGE_CHAT_DB", db.path().string()}, {"SENDHELM_STANDIN_LOG", log.string()}};
};

// ---- where a send lands ----

TEST_F(SendhelmStandin, SendsLandWhereTheReadersLookForThem) {
  // The phone has both an iMessage and an SMS chat. The e-mail address is stored in mixed case, so
  // a lower-case address must still find it.
  db.direct_chat(kPhone, "iMessage");
  db.direct_chat(kPhone, "SMS");
  db.direct_chat("Sam@Example.com");
  const fs::path photo = dir.path() / "staged" / "photo.jpg";
  fs::create_directories(photo.parent_path());
  std::ofstream(photo) << "jpeg bytes";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string identifier;  // as the sending code passes it to the readers
    std::string text;
    std::optional<fs::path> file;
    std::string chat;  // GUID of the chat the message must land in
    std::string service;
    bool new_chat;
  };
  // The SMS chat's GUID. Sending to it with service auto still lands in SMS, so a pinned chat
  // decides the service rather than auto's preference for iMessage.
  const std::string pinned = "SMS;-;" + kPhone;
  const Case cases[] = {
      {"phone by iMessage",
       {"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "Hello there"},
       kPhone,
       "Hello there",
       std::nullopt,
       "iMessage;-;" + kPhone,
       "imessage",
       false},
      {"phone by SMS",
       {"send", "--to", kPhone, "--service", "sms", "--json", "--text", "By text"},
       kPhone,
       "By text",
       std::nullopt,
       pinned,
       "sms",
       false},
      {"auto prefers iMessage among several chats",
       {"send", "--to", kPhone, "--service", "auto", "--json", "--text", "Either way"},
       kPhone,
       "Either way",
       std::nullopt,
       "iMessage;-;" + kPhone,
       "imessage",
       false},
      {"e-mail in another letter case",
       {"send", "--to", "sam@example.com", "--service", "imessage", "--json", "--text", "Hi Sam"},
       "sam@example.com",
       "Hi Sam",
       std::nullopt,
       "iMessage;-;Sam@Example.com",
       "imessage",
       false},
      {"new e-mail address",
       {"send", "--to", "new@example.com", "--service", "imessage", "--json", "--no-sms-fallback", "--text", "Welcome"},
       "new@example.com",
       "Welcome",
       std::nullopt,
       "iMessage;-;new@example.com",
       "imessage",
       true},
      {"new phone by SMS",
       {"send", "--to", "+15550002222", "--service", "sms", "--json", "--text", "First SMS"},
       "+15550002222",
       "First SMS",
       std::nullopt,
       "SMS;-;+15550002222",
       "sms",
       true},
      {"pinned chat",
       {"send", "--chat-guid", pinned, "--service", "auto", "--json", "--text", "Pinned reply"},
       kPhone,
       "Pinned reply",
       std::nullopt,
       pinned,
       "sms",
       false},
      {"file alone",
       {"send", "--to", kPhone, "--service", "imessage", "--json", "--no-sms-fallback", "--file", photo.string()},
       kPhone,
       "",
       photo,
       "iMessage;-;" + kPhone,
       "imessage",
       false},
      {"text with a file",
       {"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "Caption", "--file", photo.string()},
       kPhone,
       "Caption",
       photo,
       "iMessage;-;" + kPhone,
       "imessage",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline and chat count are taken per case, because earlier cases add rows and sometimes
    // chats, and the readers below look only past the baseline.
    const std::int64_t baseline = tip();
    const std::int64_t chats = count("SELECT COUNT(*) FROM chat");
    const std::string guid = sent_guid(helper(c.args));
    ASSERT_FALSE(guid.empty());

    Messages messages = reader();
    // The same row must be found both by its GUID and by content alone, with a receipt whose
    // service and GUID match.
    EXPECT_TRUE(messages.verify_sent_part(guid, baseline, c.identifier, c.text, c.file));
    const auto found = messages.sent_part_receipt(c.identifier, c.text, c.file, baseline);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (Receipt{Status::sent, guid, c.service, std::nullopt, std::nullopt}));
    EXPECT_EQ(chats_of(guid), std::vector<std::string>{c.chat});
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat"), chats + (c.new_chat ? 1 : 0));

    // The inbox reader sees one outgoing message with its text and attachment.
    const auto rows = messages.query(Filter::after_row, baseline, 10);
    // Exactly one row past the baseline: a text with a file is one message carrying one
    // attachment, not two messages.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].guid, guid);
    EXPECT_EQ(rows[0].direction, "outbound");
    EXPECT_EQ(rows[0].text, c.text);
    EXPECT_EQ(rows[0].attachments, c.file ? 1 : 0);
    EXPECT_EQ(rows[0].handle, messages::handle(c.identifier));
  }
}

TEST_F(SendhelmStandin, ReceiptStateAndSenderAreWhatTheReceiptReaderReports) {
  const Chat chat = db.direct_chat(kPhone);
  struct Case {
    const char* receipt;
    Status status;
    std::optional<std::string> error;
  };
  // Each scripted receipt word and the status the reader must report. A failed one carries
  // messages_error_22, and pending reads as unknown with delivery_unconfirmed.
  const Case cases[] = {
      {"sent", Status::sent, std::nullopt},
      {"delivered", Status::delivered, std::nullopt},
      {"read", Status::read, std::nullopt},
      {"failed", Status::failed, "messages_error_22"},
      {"pending", Status::unknown, "delivery_unconfirmed"},
  };
  const std::string sender = "owner@example.com";
  // Set once, so every run in the loop records this sender.
  env["SENDHELM_STANDIN_SENDER"] = sender;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receipt);
    env["SENDHELM_STANDIN_RECEIPT"] = c.receipt;
    const std::string guid = sent_guid(helper(
        {"send", "--to", kPhone, "--service", "imessage", "--json", "--text", std::string("receipt ") + c.receipt}));
    EXPECT_EQ(reader().receipt(guid), (Receipt{c.status, guid, "imessage", c.error, sender}));
  }
  // The last sender is read from the newest sent, error-free message.
  EXPECT_EQ(reader().last_outgoing_sender(chat.guid), sender);

  // With receipt "none" the reply still says sent, but no row is written: the receipt is empty and
  // the tip does not move.
  env["SENDHELM_STANDIN_RECEIPT"] = "none";
  const std::int64_t before = tip();
  const std::string guid =
      sent_guid(helper({"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "x"}));
  EXPECT_EQ(reader().receipt(guid), std::nullopt);
  EXPECT_EQ(tip(), before);
}

TEST_F(SendhelmStandin, FailsLikeMessagesWhenNothingCanBeDispatched) {
  // kPhone has only an SMS chat here, so any iMessage-only send to it has no service to use.
  db.direct_chat(kPhone, "SMS");
  const Chat sms_group = db.group_chat({"+15550003333", "+15550004444"}, "SMS");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* step;
  };
  const Case cases[] = {
      {"unknown pinned chat",
       {"send", "--chat-guid", "iMessage;-;+15559999999", "--service", "auto", "--json", "--text", "x"},
       "chat_lookup"},
      {"address known only by SMS, no fallback",
       {"send", "--to", kPhone, "--service", "auto", "--json", "--no-sms-fallback", "--text", "x"},
       "imessage_service_lookup"},
      {"SMS group without fallback",
       {"send", "--chat-guid", sms_group.guid, "--text", "x", "--no-sms-fallback", "--json"},
       "imessage_service_lookup"},
      {"missing file",
       {"send", "--to", kPhone, "--service", "sms", "--json", "--file", (dir.path() / "gone.jpg").string()},
       "attachment_lookup"},
      {"unknown chat row", {"react", "--chat-id", "999", "--reaction", "like", "--json"}, "chat_lookup"},
  };
  // The totals are taken once around all cases, so none of the failing runs may add a message or a
  // chat.
  const std::int64_t before = tip();
  const std::int64_t chats = count("SELECT COUNT(*) FROM chat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = helper(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_lines(c.step));
  }
  EXPECT_EQ(tip(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat"), chats);
}

TEST_F(SendhelmStandin, RefusesCommandLinesOfAnyOtherShape) {
  db.direct_chat(kPhone);
  using Args = std::vector<std::string>;
  // The rejected shapes are: no arguments; an unknown verb; options out of their fixed order
  // (--json before --service, --json last, --file before --text, --no-sms-fallback after --text);
  // an unknown service; no content; --text with no value; --chat-guid together with --to; a group
  // send with --json and --no-sms-fallback swapped; a non-numeric chat id; a capitalised reaction;
  // and a reaction without --json.
  const Args cases[] = {
      {},
      {"tapback", "--chat-id", "1", "--reaction", "like", "--json"},
      {"send", "--to", kPhone, "--json", "--service", "imessage", "--text", "x"},
      {"send", "--to", kPhone, "--service", "imessage", "--text", "x", "--json"},
      {"send", "--to", kPhone, "--service", "email", "--json", "--text", "x"},
      {"send", "--to", kPhone, "--service", "imessage", "--json"},
      {"send", "--to", kPhone, "--service", "imessage", "--json", "--text"},
      {"send", "--to", kPhone, "--service", "imessage", "--json", "--file", "/tmp/a.jpg", "--text", "x"},
      {"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "x", "--no-sms-fallback"},
      {"send", "--chat-guid", "iMessage;-;" + kPhone, "--to", kPhone, "--service", "auto", "--json", "--text", "x"},
      {"send", "--chat-guid", "iMessage;+;chat1", "--text", "x", "--json", "--no-sms-fallback"},
      {"react", "--chat-id", "1x", "--reaction", "like", "--json"},
      {"react", "--chat-id", "1", "--reaction", "Love", "--json"},
      {"react", "--chat-id", "1", "--reaction", "like"},
  };
  const std::int64_t before = tip();
  for (const Args& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult result = helper(args);
    EXPECT_EQ(result.exit_status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("usage: ")) << result.err;
  }
  EXPECT_EQ(tip(), before);
  // Refused runs are still logged, one entry for each case.
  EXPECT_EQ(testkit::sendhelm_runs(log).size(), std::size(cases));
}

// ---- the run log and the script ----

TEST_F(SendhelmStandin, LogsEveryRunsArgumentsEvenWhenTheRunFails) {
  db.direct_chat(kPhone);
  EXPECT_EQ(testkit::sendhelm_runs(log), std::vector<std::vector<std::string>>{});
  // An argument with a newline, quotes and a non-ASCII dash must come back from the log unchanged.
  const std::vector<std::string> first = {"send",     "--to",   kPhone,   "--service",
                                          "imessage", "--json", "--text", "Line one\nsaid \"hi\" \u2014 ok"};
  const std::vector<std::string> second = {"send", "--bogus"};
  env["SENDHELM_STANDIN_MODE"] = "fail";
  helper(first);
  helper(second);
  EXPECT_EQ(testkit::sendhelm_runs(log), (std::vector<std::vector<std::string>>{first, second}));
}

TEST_F(SendhelmStandin, ScriptStepsThroughRunsThenRepeatsItsLastEntry) {
  db.direct_chat(kPhone);
  // Each run takes the next entry. Once the entries run out the last one repeats, so seven runs
  // cover six entries.
  write_script(R"([
    {"mode": "fail", "stderr": "boom\n", "exit": 3},
    {"mode": "fail"},
    {"mode": "signal", "signal": 15},
    {"mode": "reply", "reply": "not json"},
    {"guid": "SCRIPTED-GUID", "receipt": "delivered"},
    {"mode": "fail", "stderr": "last", "exit": 4}
  ])");
  // Keys a script entry leaves out come from the environment.
  env["SENDHELM_STANDIN_STDERR"] = "from the environment";
  env["SENDHELM_STANDIN_EXIT"] = "5";
  struct Expected {
    int exit_status;
    std::string out;
    std::string err;
    std::int64_t new_rows;
  };
  // Run two leaves out stderr and exit, so both come from env. Signal 15 reports as 128+SIGTERM. A
  // reply entry prints its text as given and still writes a row. The entry without a mode sends
  // normally with the scripted GUID and receipt.
  const Expected runs[] = {
      {3, "", "boom\n", 0},
      {5, "", "from the environment", 0},
      {128 + SIGTERM, "", "", 0},
      {0, "not json", "", 1},
      {0, "{\"guid\":\"SCRIPTED-GUID\",\"status\":\"sent\"}\n", "", 1},
      {4, "", "last", 0},
      {4, "", "last", 0},
  };
  int n = 0;
  for (const Expected& expected : runs) {
    SCOPED_TRACE("run " + std::to_string(n++));
    const std::int64_t before = tip();
    const RunResult result = helper({"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "scripted"});
    EXPECT_EQ(result.exit_status, expected.exit_status);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(tip(), before + expected.new_rows);
  }
  // The scripted receipt reached the row written by the fifth run.
  EXPECT_EQ(reader().receipt("SCRIPTED-GUID")->status, Status::delivered);
}

TEST_F(SendhelmStandin, FailAndSignalWriteRowsOnlyWhenAReceiptIsGiven) {
  db.direct_chat(kPhone);
  struct Case {
    const char* mode;
    std::optional<std::string> receipt;
    int exit_status;
    std::optional<Status> row;
  };
  // fail and signal write a row only when a receipt is given, and pending again reads as unknown.
  // Without a signal number the signal run dies with SIGKILL, 128+9.
  const Case cases[] = {
      {"fail", std::nullopt, 1, std::nullopt},
      {"fail", "sent", 1, Status::sent},
      {"signal", std::nullopt, 128 + SIGKILL, std::nullopt},
      {"signal", "pending", 128 + SIGKILL, Status::unknown},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own GUID, so its receipt lookup cannot find an earlier case's row.
    const std::string guid = "DIED-" + std::to_string(++n);
    SCOPED_TRACE(guid);
    env["SENDHELM_STANDIN_MODE"] = c.mode;
    env["SENDHELM_STANDIN_RECEIPT"] = c.receipt;
    env["SENDHELM_STANDIN_GUID"] = guid;
    const RunResult result = helper({"send", "--to", kPhone, "--service", "imessage", "--json", "--text", guid});
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, "");
    const auto receipt = reader().receipt(guid);
    EXPECT_EQ(receipt ? std::optional(receipt->status) : std::nullopt, c.row);
  }
}

// ---- timing ----

TEST_F(SendhelmStandin, LateModeAnswersAtOnceAndWritesTheRowAfterwards) {
  db.direct_chat(kPhone);
  env["SENDHELM_STANDIN_MODE"] = "late";
  // The reply comes at once, and the row follows 1500 ms later.
  env["SENDHELM_STANDIN_DELAY_MS"] = "1500";
  const std::string guid =
      sent_guid(helper({"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "Later"}));
  // Right after the reply there is no row yet; eventually then polls until it appears.
  EXPECT_EQ(reader().receipt(guid), std::nullopt);
  EXPECT_TRUE(testkit::eventually([&] { return reader().receipt(guid).has_value(); }));
}

TEST_F(SendhelmStandin, HangModeWritesTheRowAndWaitsToBeKilled) {
  db.direct_chat(kPhone);
  env["SENDHELM_STANDIN_MODE"] = "hang";
  env["SENDHELM_STANDIN_GUID"] = "HUNG-1";
  testkit::Background hung(testkit::sendhelm_binary(),
                           {"send", "--to", kPhone, "--service", "imessage", "--json", "--text", "Stuck"}, env);
  EXPECT_TRUE(testkit::eventually([&] { return reader().receipt("HUNG-1").has_value(); }));
  // An empty result after 200 ms means the process is still running after writing its row.
  EXPECT_FALSE(hung.wait(std::chrono::milliseconds(200)).has_value());
  hung.signal(SIGKILL);
  const auto result = hung.wait(std::chrono::seconds(10));
  ASSERT_TRUE(result);
  // A run killed by SIGKILL reports 128+SIGKILL, the same shape as the signal mode above.
  EXPECT_EQ(result->exit_status, 128 + SIGKILL);
  EXPECT_EQ(result->out, "");
}

// ---- reactions and group replies ----

TEST_F(SendhelmStandin, ReactsToTheNewestMessageOfTheChat) {
  const Chat chat = db.direct_chat(kPhone);
  // The dates order the two plain messages, so NEW is the newest text.
  db.message(chat, {{"guid", "OLD"}, {"text", "older"}, {"date", 700'000'001}});
  db.message(chat, {{"guid", "NEW"}, {"text", "hello"}, {"date", 700'000'002}});
  // A reaction is never itself the target, however new.
  db.message(chat, {{"guid", "R0"},
                    {"associated_message_type", 2000},
                    {"associated_message_guid", "p:0/OLD"},
                    {"date", 700'000'003}});
  env["SENDHELM_STANDIN_GUID"] = "REACTION-1";
  const std::int64_t baseline = tip();
  // The reaction targets the chat by row id, not by GUID.
  const RunResult result = helper({"react", "--chat-id", std::to_string(chat.rowid), "--reaction", "like", "--json"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"chat_id\":" + std::to_string(chat.rowid) + ",\"reaction_type\":\"like\",\"success\":true}\n");

  auto query = db.db().prepare(
      "SELECT m.guid,m.associated_message_guid,m.associated_message_type FROM message m "
      "JOIN chat_message_join j ON j.message_id=m.ROWID WHERE j.chat_id=?1 AND m.ROWID>?2 AND m.is_from_me=1");
  query.bind(1, chat.rowid).bind(2, baseline);
  ASSERT_TRUE(query.step());
  EXPECT_EQ(query.text(0), "REACTION-1");
  EXPECT_EQ(query.text(1), "p:0/NEW");
  EXPECT_EQ(query.int64(2), 2001);
  EXPECT_FALSE(query.step());
  EXPECT_EQ(reader().reaction("REACTION-1"), "Liked \u201Chello\u201D");
}

TEST_F(SendhelmStandin, GroupReplyLandsInTheGroupChat) {
  const Chat group = db.group_chat({"+15550003333", "pat@example.com"});
  const std::int64_t baseline = tip();
  const std::string guid =
      sent_guid(helper({"send", "--chat-guid", group.guid, "--text", "Hi all", "--no-sms-fallback", "--json"}));
  EXPECT_EQ(chats_of(guid), std::vector<std::string>{group.guid});
  // A group message has handle_id 0 rather than a single recipient's handle.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE is_from_me=1 AND handle_id=0 AND text='Hi all'"), 1);
  EXPECT_EQ(reader().receipt(guid), (Receipt{Status::sent, guid, "imessage", std::nullopt, std::nullopt}));
  // Group messages are not direct-chat messages.
  EXPECT_FALSE(reader().eligible(guid, false));
  EXPECT_GT(tip(), baseline);
}

}  // namespace
