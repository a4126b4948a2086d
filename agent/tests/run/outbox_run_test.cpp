// The outgoing road end to end: `run` as the real program polls the cloud
// stand-in's outbox, sends through the stand-in send helper (which writes the
// rows Messages would write), and reports results and receipts back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/run_fixture.hpp"
#include "testing/sendhelm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::AgentHarness;
using testkit::eventually;
using testkit::Reply;
using testkit::RunResult;
using tidewick::Json;

namespace {

constexpr const char* kOutbox = "/v1/devices/outbox";
constexpr const char* kHandle = "+15550001111";

std::string result_route(const std::string& id) { return "/v1/devices/outbox/" + id + "/result"; }

class OutboxRunTest : public ::testing::Test {
 protected:
  OutboxRunTest() {
    testkit::prepare_run(agent, cloud, messages.path());
    agent.env["SENDHELM_BIN"] = testkit::sendhelm_binary().string();
    agent.env["SENDHELM_STANDIN_LOG"] = helper_log.string();
  }

  void serve(const std::string& jobs) { cloud.script("GET", kOutbox, Reply::json(R"({"jobs":)" + jobs + "}")); }
  void answer_results(const std::string& id) { cloud.script("POST", result_route(id), Reply::json(R"({"ok":true})")); }

  std::unique_ptr<testkit::Background> start() { return agent.start({"run"}); }
  RunResult stop(testkit::Background& running) { return testkit::stop_run(running, 40s); }

  std::vector<std::string> results(const std::string& id) const {
    std::vector<std::string> bodies;
    for (const auto& post : cloud.requests("POST", result_route(id))) bodies.push_back(post.body);
    return bodies;
  }
  std::size_t helper_runs() const { return testkit::sendhelm_runs(helper_log).size(); }

  void set_message(const std::string& guid, const std::string& assignments) {
    messages.db().execute("UPDATE message SET " + assignments + " WHERE guid='" + guid + "'");
  }

  AgentHarness agent;
  testkit::CloudStandIn cloud;
  testkit::MessagesDb messages;
  testkit::Chat chat = messages.direct_chat(kHandle);
  fs::path helper_log = agent.root() / "helper.log";
};

TEST_F(OutboxRunTest, ASentMessageIsReportedAndFollowedUntilRead) {
  agent.env["SENDHELM_STANDIN_GUID"] = "OUT-1";
  // The same job on every poll: it must go out once.
  serve(R"([{"outbox_id":"o-1","to":"(555) 000-1111","body":"Your table is ready"}])");
  answer_results("o-1");
  auto running = start();

  const std::string sent =
      R"({"error":null,"guid":"OUT-1","observedSender":null,"service":"imessage","status":"sent"})";
  ASSERT_TRUE(eventually([&] { return results("o-1").size() == 1; }, 20s)) << running->err();
  EXPECT_EQ(results("o-1").at(0), sent);

  set_message("OUT-1", "is_delivered=1, date_delivered=1");
  ASSERT_TRUE(eventually([&] { return results("o-1").size() == 2; }, 20s)) << running->err();
  EXPECT_EQ(results("o-1").at(1), R"({"error":null,"guid":"OUT-1","observedSender":null,"service":"imessage",)"
                                  R"("status":"delivered"})");

  // The job was handed out on every poll so far and went out once.
  EXPECT_GT(cloud.requests("GET", kOutbox).size(), 2u);
  EXPECT_EQ(helper_runs(), 1u);
  // Once a result is final the service stops handing the job out; until
  // then a job served again would be reported again.
  cloud.script("GET", kOutbox, Reply::json(R"({"jobs":[]})"));
  set_message("OUT-1", "date_read=2");
  ASSERT_TRUE(eventually([&] { return results("o-1").size() == 3; }, 20s)) << running->err();
  EXPECT_EQ(results("o-1").at(2), R"({"error":null,"guid":"OUT-1","observedSender":null,"service":"imessage",)"
                                  R"("status":"read"})");

  // Read is final: the watch is gone and nothing more is posted.
  std::this_thread::sleep_for(7s);
  stop(*running);
  EXPECT_EQ(results("o-1").size(), 3u);
  EXPECT_EQ(helper_runs(), 1u);
}

TEST_F(OutboxRunTest, AutomationDeniedBeforeDispatchIsADefiniteNotSent) {
  agent.env["SENDHELM_STANDIN_MODE"] = "fail";
  agent.env["SENDHELM_STANDIN_STDERR"] =
      "Messages automation failed with AppleScript error -1743. Tidewick step: chat_lookup.\n"
      "TIDEWICK_DISPATCH_V1 not_started\n";
  {
    store::Store state = store::Store::open(agent.config_dir() / "review.sqlite");
    state.set_imessage_only("loc-1", "+15550001111", true);
  }
  serve(R"([{"outbox_id":"o-2","to":"+15550001111","body":"Hello"},
            {"outbox_id":"b-2","receipt_version":2,"to":"+15550001111","parts":[{"kind":"text","body":"Hi"}]}])");
  answer_results("o-2");
  answer_results("b-2");
  auto running = start();
  ASSERT_TRUE(eventually([&] { return results("o-2").size() == 1 && results("b-2").size() == 1; }, 20s))
      << running->err();
  stop(*running);
  EXPECT_EQ(results("o-2").at(0), R"({"error":"messages_automation_denied","guid":null,"observedSender":null,)"
                                  R"("service":"unknown","status":"not_sent"})");
  EXPECT_EQ(results("b-2").at(0), R"({"parts":[{"error":"messages_automation_denied","guid":null,"index":0,)"
                                  R"("kind":"text","observedSender":null,"service":"unknown","status":"not_sent"}],)"
                                  R"("receiptVersion":2})");
  EXPECT_EQ(helper_runs(), 2u);
}

// Each named point of a send where the agent can die; after a restart the
// job ends reported and was sent at most once.
struct CrashCase {
  const char* point;
  std::size_t runs;    // helper runs in all
  const char* result;  // the last result reported
};

constexpr const char* kSentCrash =
    R"({"error":null,"guid":"CRASH-1","observedSender":null,"service":"imessage","status":"sent"})";
constexpr const char* kUnknown =
    R"({"error":"delivery_unconfirmed","guid":null,"observedSender":null,"service":"unknown","status":"unknown"})";

class OutboxCrashTest : public OutboxRunTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(OutboxCrashTest, NoMessageIsSentTwiceAndEveryJobEndsReported) {
  const CrashCase& c = GetParam();
  serve(R"([{"outbox_id":"o-3","to":"+15550001111","body":"See you at 8"}])");
  answer_results("o-3");
  agent.env["SENDHELM_STANDIN_GUID"] = "CRASH-1";
  agent.env["TIDEWICK_TEST_FAULT"] = c.point;
  auto crashed = start();
  const auto ended = crashed->wait(40s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 128 + SIGKILL) << ended->err;

  agent.env.erase("TIDEWICK_TEST_FAULT");
  auto running = start();
  ASSERT_TRUE(eventually([&] { return !results("o-3").empty(); }, 30s)) << running->err();
  std::this_thread::sleep_for(3s);  // further polls serve the same job again
  stop(*running);
  EXPECT_EQ(helper_runs(), c.runs);
  EXPECT_EQ(results("o-3").back(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Points, OutboxCrashTest,
                         ::testing::Values(CrashCase{"before_claim", 1, kSentCrash},
                                           CrashCase{"after_claim", 0, kUnknown},
                                           CrashCase{"helper_running", 1, kUnknown},
                                           CrashCase{"after_helper", 1, kUnknown},
                                           CrashCase{"before_result_post", 1, kSentCrash}),
                         [](const auto& point) { return std::string(point.param.point); });

}  // namespace
