// One send through the stand-in send helper, which writes the rows Messages
// would write into a fixture database: the command lines, the stages of every
// failure, and the proof of a send in the database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/clocks.hpp"
#include "agent/src/diagnostics.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/run/runtime.hpp"
#include "agent/src/store.hpp"
#include "testing/media_files.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/sendhelm.hpp"

namespace fs = std::filesystem;
using diagnostics::SendStage;
using receipts::Receipt;
using receipts::Status;
using testkit::ScopedEnv;

namespace {

using Args = std::vector<std::string>;

// Points the environment at the fixture database, the test helper and its log; the log records
// each helper command line, and reader opens the same database the helper writes into.
class SendTest : public ::testing::Test {
 protected:
  Receipt send(const std::string& to, const std::string& text, const store::ReplyPreferences& preferences = {},
               std::optional<fs::path> file = std::nullopt, bool strict = false) {
    // Resets the trace, so its routing and helper error belong to this send alone.
    trace = {};
    return runtime::send(reader, to, text, file, preferences, trace, strict);
  }

  // The stage of the error a send ends with; none when it succeeds.
  std::optional<SendStage> failed_stage(const std::string& to, const std::string& text,
                                        const store::ReplyPreferences& preferences = {}, bool strict = false) {
    // Cleared so that a test sees only this call's error.
    last_error.reset();
    try {
      send(to, text, preferences, std::nullopt, strict);
    } catch (const tidewick::Error& error) {
      last_error = error;
      const SendStage* stage = error.find<SendStage>();
      // Errors without a SendStage yield nullopt; tests then look at last_error to tell them from
      // success.
      return stage ? std::optional(*stage) : std::nullopt;
    }
    return std::nullopt;
  }

  // Every helper command line logged so far, in order.
  std::vector<Args> runs() const { return testkit::sendhelm_runs(log); }

  // A direct chat whose newest good outgoing message went by `last_service`.
  testkit::Chat chat_with_history(const std::string& handle, const std::string& service,
                                  const std::optional<std::string>& last_service) {
    testkit::Chat chat = db.direct_chat(handle, service);
    // The added row is an outgoing message that was sent, so it counts as the chat's last good
    // outgoing message.
    if (last_service) db.message(chat, {{"is_from_me", 1}, {"is_sent", 1}, {"service", *last_service}});
    return chat;
  }

  testkit::TempDir root;
  testkit::MessagesDb db;
  fs::path log = root.path() / "helper.log";
  ScopedEnv chat_db{"IMESSAGE_CHAT_DB", db.path().string()};
  ScopedEnv helper{"SENDHELM_BIN", testkit::sendhelm_binary().string()};
  ScopedEnv log_env{"SENDHELM_STANDIN_LOG", log.string()};
  messages::Messages reader = messages::Messages::open_file(db.path());
  runtime::SendTrace trace;
  std::optional<tidewick::Error> last_error;
};

TEST_F(SendTest, CommandLinesAndTheServiceChoice) {
  chat_with_history("+15550001111", "SMS", "SMS");
  chat_with_history("+15550002222", "iMessage", "iMessage");
  chat_with_history("+15550002222", "SMS", "SMS");
  chat_with_history("+15550003333", "iMessage", "RCS");
  chat_with_history("+15550004444", "iMessage", "iMessage");
  chat_with_history("+15550005555", "iMessage", std::nullopt);
  chat_with_history("+15550006666", "SMS", "MMS");
  const fs::path photo = root.path() / "photo.jpg";
  // 64 bytes written to a file so the helper gets a real path to attach.
  testkit::write_bytes(photo, std::string(64, 'x'));
  const std::string photo_path = photo.string();

  struct Case {
    const char* name;
    std::string to;
    store::ReplyPreferences preferences;
    std::optional<fs::path> file;
    bool strict;
    Args args;
  };
  // --service is sms when the last good message went by SMS or MMS, imessage when by iMessage, and
  // auto for RCS, for no history or when the handle has two chats. An e-mail handle gets imessage
  // with no chat at all. iMessage only adds --no-sms-fallback, and a pinned chat replaces --to
  // with --chat-guid. Strict with a file sends no --text.
  const Case cases[] = {
      {"last good message by SMS",
       "+15550001111",
       {},
       std::nullopt,
       false,
       {"send", "--to", "+15550001111", "--service", "sms", "--json", "--text", "Hello"}},
      {"two candidate chats",
       "+15550002222",
       {},
       std::nullopt,
       false,
       {"send", "--to", "+15550002222", "--service", "auto", "--json", "--text", "Hello"}},
      {"last good message by RCS",
       "+15550003333",
       {},
       std::nullopt,
       false,
       {"send", "--to", "+15550003333", "--service", "auto", "--json", "--text", "Hello"}},
      {"last good message by iMessage",
       "+15550004444",
       {},
       std::nullopt,
       false,
       {"send", "--to", "+15550004444", "--service", "imessage", "--json", "--text", "Hello"}},
      {"no outgoing message yet",
       "+15550005555",
       {},
       std::nullopt,
       false,
       {"send", "--to", "+15550005555", "--service", "auto", "--json", "--text", "Hello"}},
      {"last good message by MMS",
       "+15550006666",
       {},
       std::nullopt,
       false,
       {"send", "--to", "+15550006666", "--service", "sms", "--json", "--text", "Hello"}},
      {"e-mail handle",
       "pat@example.com",
       {},
       std::nullopt,
       false,
       {"send", "--to", "pat@example.com", "--service", "imessage", "--json", "--text", "Hello"}},
      {"iMessage only",
       "+15550002222",
       {std::nullopt, true},
       std::nullopt,
       false,
       {"send", "--to", "+15550002222", "--service", "imessage", "--json", "--no-sms-fallback", "--text", "Hello"}},
      {"pinned chat",
       "+15550002222",
       {"SMS;-;+15550002222", false},
       std::nullopt,
       false,
       {"send", "--chat-guid", "SMS;-;+15550002222", "--service", "auto", "--json", "--text", "Hello"}},
      {"text with a file",
       "+15550004444",
       {},
       photo,
       false,
       {"send", "--to", "+15550004444", "--service", "imessage", "--json", "--text", "Hello", "--file", photo_path}},
      {"strict with a file",
       "+15550004444",
       {},
       photo,
       true,
       {"send", "--to", "+15550004444", "--service", "imessage", "--json", "--no-sms-fallback", "--file", photo_path}},
  };
  for (const Case& c : cases) {
    const std::size_t before = runs().size();
    const Receipt receipt = send(c.to, "Hello", c.preferences, c.file, c.strict);
    // Each send must run the helper exactly once.
    ASSERT_EQ(runs().size(), before + 1) << c.name;
    EXPECT_EQ(runs().back(), c.args) << c.name;
    EXPECT_EQ(receipt.status, Status::sent) << c.name;
    ASSERT_TRUE(trace.routing) << c.name;
    EXPECT_EQ(trace.routing->email_recipient, c.to == "pat@example.com") << c.name;
    // args[4] is the value after --service, with either --to or --chat-guid.
    EXPECT_EQ(trace.routing->requested_service, diagnostics::transport_service_from_name(c.args[4])) << c.name;
  }
}

TEST_F(SendTest, ASendIsProvedByTheRowItLeft) {
  db.direct_chat("+15550001111");
  ScopedEnv sender{"SENDHELM_STANDIN_SENDER", "owner@example.com"};
  // The padded text is sent as given; the receipt comes from the row the helper wrote.
  const Receipt receipt = send("+15550001111", "  Your table is ready ");
  EXPECT_EQ(receipt.status, Status::sent);
  ASSERT_TRUE(receipt.guid);
  EXPECT_EQ(receipt.service, "imessage");
  EXPECT_EQ(receipt.observed_sender, "owner@example.com");
  // The receipt the send returns must match the reader's receipt for the same GUID.
  EXPECT_EQ(reader.receipt(*receipt.guid), receipt);
  EXPECT_FALSE(trace.helper_error);
}

TEST_F(SendTest, EveryFailureCarriesItsStage) {
  db.direct_chat("+15550001111");
  const std::string to = "+15550001111";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool strict;
    std::optional<SendStage> stage;
  };
  // An empty status fails at helper_response, any other status at helper_rejected. The GUID checks
  // run only in strict mode. -1712 with a not_started line gives apple_event_timeout rather than
  // helper_exit.
  const Case cases[] = {
      {"no helper configured", {{"SENDHELM_BIN", std::nullopt}}, false, SendStage::helper_configuration},
      {"helper path not UTF-8", {{"SENDHELM_BIN", "/tmp/\xff"}}, false, SendStage::helper_configuration},
      {"helper missing", {{"SENDHELM_BIN", "/nonexistent/sendhelm"}}, false, SendStage::helper_launch},
      {"reply not JSON",
       {{"SENDHELM_STANDIN_MODE", "reply"}, {"SENDHELM_STANDIN_REPLY", "sent!"}},
       false,
       SendStage::helper_response},
      {"empty status",
       {{"SENDHELM_STANDIN_MODE", "reply"}, {"SENDHELM_STANDIN_REPLY", R"({"status":""})"}},
       false,
       SendStage::helper_response},
      {"other status",
       {{"SENDHELM_STANDIN_MODE", "reply"}, {"SENDHELM_STANDIN_REPLY", R"({"status":"queued"})"}},
       false,
       SendStage::helper_rejected},
      {"no GUID to verify",
       {{"SENDHELM_STANDIN_MODE", "reply"}, {"SENDHELM_STANDIN_REPLY", R"({"status":"sent"})"}},
       true,
       SendStage::receipt_id_missing},
      {"GUID of no row",
       {{"SENDHELM_STANDIN_MODE", "reply"}, {"SENDHELM_STANDIN_REPLY", R"({"status":"sent","guid":"NOPE"})"}},
       true,
       SendStage::receipt_unmatched},
      {"automation denied",
       {{"SENDHELM_STANDIN_MODE", "fail"},
        {"SENDHELM_STANDIN_STDERR",
         "Messages automation failed with AppleScript error -1743. Tidewick step: "
         "chat_lookup.\nTIDEWICK_DISPATCH_V1 not_started\n"}},
       false,
       SendStage::helper_exit},
      {"Apple event timed out before dispatch",
       {{"SENDHELM_STANDIN_MODE", "fail"},
        {"SENDHELM_STANDIN_STDERR",
         "Messages automation failed with AppleScript error -1712.\nTIDEWICK_DISPATCH_V1 not_started\n"}},
       false,
       SendStage::apple_event_timeout},
      {"killed by a signal",
       {{"SENDHELM_STANDIN_MODE", "signal"}, {"SENDHELM_STANDIN_SIGNAL", "9"}},
       false,
       SendStage::helper_exit},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Each case's variables are restored when env goes out of scope at the end of the iteration.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(failed_stage(to, "Hello", {}, c.strict), c.stage) << c.name;
  }
  // The exit reports came through whole.
  ScopedEnv signal_mode{"SENDHELM_STANDIN_MODE", "signal"};
  failed_stage(to, "Hello");
  const auto* killed = last_error->find<runtime::SendHelperExit>();
  ASSERT_NE(killed, nullptr);
  // The SendHelperExit keeps the exit status -9 for the helper killed by a signal.
  EXPECT_EQ(killed->status, -9);
}

TEST_F(SendTest, NothingRunsForASendThatCannotBeMade) {
  db.direct_chat("+15550001111", "SMS");
  db.direct_chat("+15550009999");
  // A NUL byte would cut the text short on the helper's command line.
  EXPECT_EQ(failed_stage("+15550001111", std::string("Hello\0there", 11)), SendStage::prepare);
  // Replies pinned to another person's chat are refused before the helper runs.
  EXPECT_EQ(failed_stage("+15550001111", "Hello", {"iMessage;-;+15550009999", false}), std::nullopt);
  ASSERT_TRUE(last_error);
  EXPECT_EQ(last_error->message(), "Selected reply conversation is unavailable for this recipient");
  // iMessage only with an SMS chat pinned: a definite not_sent.
  const Receipt refused = send("+15550001111", "Hello", {"SMS;-;+15550001111", true});
  // iMessage only with an SMS chat pinned gives a not_sent receipt instead of an error.
  EXPECT_EQ(refused, (Receipt{Status::not_sent, std::nullopt, "unknown", "messages_imessage_route_required", {}}));
  // None of the three sends above ran the helper.
  EXPECT_TRUE(runs().empty());
}

TEST_F(SendTest, AReceiptThatStaysUnknownIsReturnedAfterTheWait) {
  db.direct_chat("+15550001111");
  // The helper's row never gets a final status, so the receipt stays unknown.
  ScopedEnv pending{"SENDHELM_STANDIN_RECEIPT", "pending"};
  clocks::ManualClock clock(1'700'000'000'000);
  clocks::Install installed(clock);
  for (const bool strict : {false, true}) {
    const auto start = clock.monotonic();
    const Receipt receipt = send("+15550001111", "Hello", {}, std::nullopt, strict);
    EXPECT_EQ(receipt.status, Status::unknown) << strict;
    EXPECT_TRUE(receipt.guid) << strict;
    // The wait lasts at least kVerifyFor on the installed clock, in both strict and lenient mode.
    EXPECT_GE(clock.monotonic() - start, runtime::kVerifyFor) << strict;
  }
}

TEST_F(SendTest, ARowThatAppearsLateIsStillFound) {
  db.direct_chat("+15550001111");
  ScopedEnv late{"SENDHELM_STANDIN_MODE", "late"};
  // The row appears about a second after the helper answers; the verification wait still finds it.
  ScopedEnv delay{"SENDHELM_STANDIN_DELAY_MS", "1000"};
  const Receipt receipt = send("+15550001111", "Hello");
  EXPECT_EQ(receipt.status, Status::sent);
}

TEST_F(SendTest, AHelperKilledAtItsLimitIsReconciledFromTheDatabase) {
  db.direct_chat("+15550001111");
  ScopedEnv hang{"SENDHELM_STANDIN_MODE", "hang"};
  ScopedEnv receipt_env{"SENDHELM_STANDIN_RECEIPT", "delivered"};
  const auto start = std::chrono::steady_clock::now();
  const Receipt receipt = send("+15550001111", "Hello");
  // The helper hangs, so it is stopped only after kHelperLimit of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, runtime::kHelperLimit);
  // The status is reconciled from the database row, while the trace keeps the timeout.
  EXPECT_EQ(receipt.status, Status::delivered);
  ASSERT_TRUE(trace.helper_error);
  EXPECT_EQ(*trace.helper_error->find<SendStage>(), SendStage::helper_timeout);
}

TEST_F(SendTest, TheRowMustBeInThePinnedChatAndOnIMessageWhenThatIsRequired) {
  const testkit::Chat imessage = db.direct_chat("+15550001111");
  const testkit::Chat sms = db.direct_chat("+15550001111", "SMS");
  // Messages files the message under the person's other chat.
  db.db().execute(
      "CREATE TRIGGER misfile AFTER INSERT ON chat_message_join WHEN new.chat_id=" + std::to_string(sms.rowid) +
      " BEGIN UPDATE chat_message_join SET chat_id=" + std::to_string(imessage.rowid) +
      " WHERE message_id=new.message_id; END");
  // The refusal carries no stage; its message says why.
  EXPECT_EQ(failed_stage("+15550001111", "Hello", {sms.guid, false}), std::nullopt);
  ASSERT_TRUE(last_error);
  EXPECT_EQ(last_error->message(), "Outgoing message was not verified in the selected conversation");
  db.db().execute("DROP TRIGGER misfile");

  // Asked for iMessage only, yet the message went out by SMS.
  db.db().execute(
      "CREATE TRIGGER downgrade AFTER INSERT ON message BEGIN UPDATE message SET service='SMS' "
      "WHERE ROWID=new.ROWID; END");
  EXPECT_EQ(failed_stage("+15550001111", "Hello", {imessage.guid, true}), SendStage::receipt_service_mismatch);
}

TEST_F(SendTest, AnAppleEventTimeOutIsReconciledUnlessTheHelperSurelyNeverStarted) {
  db.direct_chat("+15550001111");
  ScopedEnv mode{"SENDHELM_STANDIN_MODE", "fail"};
  ScopedEnv rows{"SENDHELM_STANDIN_RECEIPT", "sent"};
  // Two dispatch lines, even agreeing ones, say nothing certain.
  ScopedEnv err{"SENDHELM_STANDIN_STDERR",
                "Messages automation failed with AppleScript error -1712.\nTIDEWICK_DISPATCH_V1 not_started\n"
                "TIDEWICK_DISPATCH_V1 not_started\n"};
  const Receipt receipt = send("+15550001111", "Hello");
  EXPECT_EQ(receipt.status, Status::sent);
  ASSERT_TRUE(trace.helper_error);
  EXPECT_EQ(*trace.helper_error->find<SendStage>(), SendStage::apple_event_timeout);
}

}  // namespace
