// The inbox sync end to end: `run` as the real program against the HTTPS
// stand-in and a Messages database fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/media_files.hpp"
#include "testing/messages_db.hpp"
#include "testing/run_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::AgentHarness;
using testkit::eventually;
using testkit::Reply;
using testkit::RunResult;
using tidewick::Json;

namespace {

constexpr const char* kSync = "/v1/devices/conversation-sync";
constexpr const char* kFile = "/v1/devices/conversation-sync/file";
constexpr const char* kLookup = "/v1/devices/contacts/lookup";
constexpr const char* kHandle = "+15550001111";

// Used to build a Messages date close to now, so the echo test's row falls within reach of the
// remembered send.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class InboxRunTest : public ::testing::Test {
 protected:
  InboxRunTest() {
    testkit::prepare_run(agent, cloud, chat.path());
    cloud.script("POST", kLookup, Reply::json(R"({"contacts":[{"id":"c1"}]})"));
    cloud.script("POST", kSync, Reply::json(R"({"ok":true})"));
    cloud.script("POST", kFile, Reply::json(R"({"ok":true})"));
  }

  void sync_settings(const std::string& mode) {
    testkit::write_conversation_sync(agent.config_dir(), {"loc-1", mode, 0, std::nullopt});
  }

  // Starts `run` and waits until its first pass has begun (the cursor is set by then).
  std::unique_ptr<testkit::Background> start() {
    // A new heartbeat after this count shows that the first pass has begun, so rows added
    // afterwards lie beyond the cursor.
    const std::size_t before = cloud.requests("POST", "/v1/devices/heartbeat").size();
    auto running = agent.start({"run"});
    EXPECT_TRUE(eventually([&] { return cloud.requests("POST", "/v1/devices/heartbeat").size() > before; }))
        << running->err();
    return running;
  }
  RunResult stop(testkit::Background& running) { return testkit::stop_run(running); }

  std::string message(const testkit::Columns& columns) {
    // The serial is incremented before use, so GUIDs run G-1, G-2 and so on. Each row id is kept
    // in `db_rows` in insertion order.
    const std::string guid = "G-" + std::to_string(++serial);
    testkit::Columns all = {{"guid", guid}};
    all.insert(all.end(), columns.begin(), columns.end());
    db_rows.push_back(chat.message(direct, all));
    return guid;
  }
  std::string outgoing(const std::string& text) { return message({{"text", text}, {"is_from_me", 1}, {"is_sent", 1}}); }

  // GUIDs of the messages posted so far, in order.
  std::vector<std::string> posted() const {
    std::vector<std::string> guids;
    for (const auto& post : cloud.requests("POST", kSync)) guids.push_back(tidewick::parse_json(post.body)["guid"]);
    return guids;
  }
  // This uses at least `n`, so a wait still ends if more posts arrive than expected.
  bool posted_count(std::size_t n) const { return posted().size() >= n; }

  store::Store state() const { return store::Store::open(agent.config_dir() / "review.sqlite"); }
  std::vector<std::string> held() const {
    std::vector<std::string> guids;
    for (const auto& pending : state().pending("loc-1")) guids.push_back(pending.guid);
    // The GUIDs are sorted, so comparisons do not depend on the order the store returns them.
    std::sort(guids.begin(), guids.end());
    return guids;
  }

  AgentHarness agent;
  testkit::CloudStandIn cloud;
  testkit::MessagesDb chat;
  testkit::Chat direct = chat.direct_chat(kHandle);
  std::vector<std::int64_t> db_rows;
  int serial = 0;
};

TEST_F(InboxRunTest, TheFirstRunStartsAtTheTipThenDeliversAttachmentsBeforeTheirMessage) {
  // These rows exist before the first pass, so the cursor starts past them and they are never
  // sent.
  message({{"text", "old one"}});
  message({{"text", "old two"}});
  auto running = start();

  testkit::write_bytes(agent.home() / "Library/Messages/Attachments/p/front.jpg", testkit::jpeg_bytes(100));
  // The message and its attachment row commit as one, so the agent can never read the photo
  // message without its attachment.
  sqlite::Transaction together(chat.db());  // the running agent sees the photo with its attachment
  const std::string photo = message({});
  chat.attachment(db_rows.back(), "~/Library/Messages/Attachments/p/front.jpg", {{"mime_type", "image/jpeg"}});
  together.commit();
  const std::string text = message({{"text", "Can I book Friday?"}, {"service", "SMS"}});
  ASSERT_TRUE(eventually([&] { return posted_count(2); })) << running->err();
  const RunResult ended = stop(*running);
  EXPECT_EQ(ended.err, "");

  EXPECT_EQ(posted(), (std::vector<std::string>{photo, text})) << "older rows are never sent";
  // The upload comes first, then its message.
  std::vector<std::string> order;
  // Requests are listed in arrival order, and the filter keeps only uploads and syncs.
  for (const auto& request : cloud.requests()) {
    if (request.target == kFile || request.target == kSync) order.push_back(request.target);
  }
  EXPECT_EQ(order, (std::vector<std::string>{kFile, kSync, kSync}));
  EXPECT_EQ(cloud.requests("POST", kFile).at(0).body, testkit::jpeg_bytes(100));
  EXPECT_EQ(cloud.requests("POST", kLookup).at(0).body, R"({"handle":"+15550001111"})");
  // The body is parsed only to reuse its "at" value, which the test cannot predict, in the exact
  // comparison; the SMS service arrives lowercased as "sms".
  const Json body = tidewick::parse_json(cloud.requests("POST", kSync).at(1).body);
  EXPECT_EQ(cloud.requests("POST", kSync).at(1).body,
            R"({"at":")" + body["at"].get<std::string>() +
                R"(","attachmentCount":0,"body":"Can I book Friday?","direction":"inbound","from":"+15550001111",)"
                R"("guid":")" +
                text + R"(","routing":"auto","service":"sms","stagedAttachmentCount":0})");
  EXPECT_TRUE(held().empty());
  // The cursor is stored per location and ends at the last row id; -1 is only the default when
  // none exists.
  EXPECT_EQ(state().cursor("loc-1", -1), db_rows.back());
}

TEST_F(InboxRunTest, EachSyncModeDeliversHoldsOrPassesOver) {
  sync_settings("inbound");
  auto running = start();
  const std::string in = message({{"text", "inbound"}});
  const std::string out = outgoing("outbound reply");
  // Waiting for the cursor to pass the last row ensures both rows were handled under "inbound"
  // before the mode changes.
  ASSERT_TRUE(eventually([&] { return state().cursor("loc-1", -1) == db_rows.back(); })) << running->err();
  sync_settings("review");
  const std::string reviewed = message({{"text", "in review"}});
  const std::string code = message({{"text", "Your login code is 739201"}});
  ASSERT_TRUE(eventually([&] { return state().cursor("loc-1", -1) == db_rows.back(); })) << running->err();
  stop(*running);

  // Under "inbound" the outgoing reply is held. Under "review" the ordinary message is held and
  // the login-code message is neither posted nor held. Only the delivered row triggered a contact
  // lookup.
  EXPECT_EQ(posted(), std::vector<std::string>{in});
  EXPECT_EQ(held(), (std::vector<std::string>{out, reviewed}));
  EXPECT_EQ(cloud.requests("POST", kLookup).size(), 1u) << "held by the settings, no lookup; the code, no request";
}

TEST_F(InboxRunTest, FailuresAreHeldOrRecordedAndTheNextRowIsStillDelivered) {
  // The first lookup fails with 503 and later ones succeed, so only the first message meets the
  // failure.
  cloud.script("POST", kLookup, {Reply::json("{}", 503), Reply::json(R"({"contacts":[{"id":"c1"}]})")});
  auto running = start();
  const std::string failed = message({{"text", "lookup fails"}});
  // A negative date makes this row unreadable. It is recorded as a sync failure with
  // invalid_message_timestamp rather than being held, and the cursor still moves past it.
  message({{"text", "unreadable"}, {"date", -1}});
  const std::int64_t unreadable = db_rows.back();
  const std::string next = message({{"text", "after"}});
  ASSERT_TRUE(eventually([&] { return posted_count(1); })) << running->err();
  const RunResult ended = stop(*running);

  EXPECT_EQ(posted(), std::vector<std::string>{next});
  EXPECT_EQ(held(), std::vector<std::string>{failed});
  EXPECT_EQ(ended.err, "conversation_sync_unavailable\nmessage_unreadable row=" + std::to_string(unreadable) +
                           " code=invalid_message_timestamp\n");
  const auto failures = state().sync_failures("loc-1");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].row_id, unreadable);
  EXPECT_EQ(state().cursor("loc-1", -1), db_rows.back());
}

TEST_F(InboxRunTest, TheEchoOfACrmSendIsNotUploaded) {
  auto running = start();
  // The send is remembered before the matching outgoing row appears, so the agent recognises that
  // row as its echo.
  state().remember_send("loc-1", kHandle, "Your table is ready");
  // Messages dates count nanoseconds from 2001-01-01 UTC, which is 978,307,200 Unix seconds. For
  // example, Unix second 978,307,201 becomes 1,000,000,000.
  const std::int64_t apple_now = (wall_ms() / 1000 - 978'307'200) * 1'000'000'000LL;
  message({{"text", "Your table is ready"}, {"is_from_me", 1}, {"is_sent", 1}, {"date", apple_now}});
  const std::string own = outgoing("Typed on the Mac");
  ASSERT_TRUE(eventually([&] { return posted_count(1); })) << running->err();
  stop(*running);
  EXPECT_EQ(posted(), std::vector<std::string>{own});
}

TEST_F(InboxRunTest, ARestartNeverUploadsARowTwice) {
  auto running = start();
  const std::string first = message({{"text", "first"}});
  ASSERT_TRUE(eventually([&] { return posted_count(1); })) << running->err();
  stop(*running);

  // This row is added while the agent is stopped and is still delivered after the restart, so a
  // saved cursor is resumed rather than moved back to the tip.
  const std::string second = message({{"text", "while stopped"}});
  running = start();
  const std::string third = message({{"text", "after restart"}});
  ASSERT_TRUE(eventually([&] { return posted_count(3); })) << running->err();
  stop(*running);
  EXPECT_EQ(posted(), (std::vector<std::string>{first, second, third}));
}

}  // namespace
