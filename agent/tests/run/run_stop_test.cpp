// Stopping `run` as the app does (SIGTERM) or from a terminal (SIGINT): the
// real program against a cloud stand-in that takes 45 s to answer, and a send
// helper still at work when the stop comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/src/config.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/run_fixture.hpp"
#include "testing/sendhelm.hpp"

using namespace std::chrono_literals;
using testkit::AgentHarness;
using testkit::eventually;
using testkit::Reply;
using tidewick::Json;

namespace {

constexpr const char* kHandle = "+15550001111";
constexpr const char* kLookup = "/v1/devices/contacts/lookup";
constexpr auto kSlowService = 45s;
constexpr auto kStopWithin = 2s;

const char* signal_name(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

// Where the stop finds the run: waiting on a request the stand-in answers
// only after 45 s, or in the pause between passes (no route).
struct Moment {
  const char* name;
  const char* method;
  const char* route;
  const char* logged;  // what the run writes on standard error; empty: nothing
};

const Moment kMoments[] = {
    {"the location fetch before the loop", "GET", "/v1/devices/me", ""},
    {"the heartbeat", "POST", "/v1/devices/heartbeat", "heartbeat_unavailable\n"},
    {"the outbox poll", "GET", "/v1/devices/outbox", R"("code":"outbox_unavailable")"},
    {"a new message's contact lookup", "POST", kLookup, "conversation_sync_unavailable\n"},
    {"the pause", nullptr, nullptr, ""},
};

std::vector<std::string> held(const AgentHarness& agent) {
  std::vector<std::string> guids;
  for (const auto& pending : store::Store::open(agent.config_dir() / "review.sqlite").pending("loc-1")) {
    guids.push_back(pending.guid);
  }
  return guids;
}

TEST(RunStop, EitherSignalEndsTheRunWithSuccessWithinTwoSecondsWhereverItWaits) {
  for (const int signal : {SIGINT, SIGTERM}) {
    for (const Moment& moment : kMoments) {
      SCOPED_TRACE(std::string(signal_name(signal)) + " during " + moment.name);
      AgentHarness agent;
      testkit::CloudStandIn cloud;
      testkit::MessagesDb chat;
      const testkit::Chat direct = chat.direct_chat(kHandle);
      testkit::prepare_run(agent, cloud, chat.path());
      cloud.script("POST", kLookup, Reply::json(R"({"contacts":[{"id":"c1"}]})"));
      if (moment.route != nullptr) {
        cloud.script(moment.method, moment.route, Reply::delayed(kSlowService, Reply::json("{}")));
      }

      auto running = agent.start({"run"});
      std::vector<std::int64_t> rows;
      if (moment.route == kLookup) {
        // Two new messages once the cursor is set: the stop comes during the first one's lookup.
        ASSERT_TRUE(eventually([&] { return !cloud.requests("POST", "/v1/devices/heartbeat").empty(); }));
        rows.push_back(chat.message(direct, {{"guid", "G-1"}, {"text", "first"}}));
        rows.push_back(chat.message(direct, {{"guid", "G-2"}, {"text", "second"}}));
      }
      if (moment.route != nullptr) {
        ASSERT_TRUE(eventually([&] { return !cloud.requests(moment.method, moment.route).empty(); })) << running->err();
      } else {
        ASSERT_TRUE(eventually([&] { return testkit::pausing(*running); })) << running->err();
      }

      const std::size_t requests = cloud.requests().size();
      running->signal(signal);
      const auto ended = running->wait(kStopWithin);
      ASSERT_TRUE(ended.has_value()) << "still running " << kStopWithin.count() << " s after the stop";
      EXPECT_EQ(ended->exit_status, 0) << ended->err;
      EXPECT_EQ(ended->out, "");
      EXPECT_EQ(cloud.requests().size(), requests) << "the pass went on after the stop";
      if (*moment.logged == '\0') {
        EXPECT_EQ(ended->err, "");
      } else {
        EXPECT_NE(ended->err.find(moment.logged), std::string::npos) << ended->err;
      }
      config::Config paired;
      paired.device_token = "tok";
      EXPECT_TRUE(
          incidents::Queue::open(agent.config_dir() / "support.sqlite", incidents::scope(paired)).pending().empty())
          << "a stop filed an incident report";
      if (moment.route == kLookup) {
        // The message in hand failed as any other does (held for review); the next one waits above the cursor.
        EXPECT_EQ(held(agent), std::vector<std::string>{"G-1"});
        EXPECT_EQ(store::Store::open(agent.config_dir() / "review.sqlite").cursor("loc-1", -1), rows.at(0));
        EXPECT_EQ(cloud.requests("POST", kLookup).size(), 1u);
      }
    }
  }
}

// The outbox serves two jobs; the first one's send is still running when the
// stop comes.
class RunStopSending : public ::testing::TestWithParam<int> {
 protected:
  RunStopSending() {
    testkit::prepare_run(agent, cloud, chat.path());
    agent.env["SENDHELM_BIN"] = testkit::sendhelm_binary().string();
    agent.env["SENDHELM_STANDIN_LOG"] = helper_log.string();
    cloud.script("GET", "/v1/devices/outbox",
                 Reply::json(R"({"jobs":[{"outbox_id":"o-1","to":"+15550001111","body":"Your table is ready"},)"
                             R"({"outbox_id":"o-2","to":"+15550001111","body":"See you at 8"}]})"));
    for (const char* id : {"o-1", "o-2"}) cloud.script("POST", result_route(id), Reply::json(R"({"ok":true})"));
  }

  static std::string result_route(const std::string& id) { return "/v1/devices/outbox/" + id + "/result"; }
  std::vector<std::string> results(const std::string& id) const {
    std::vector<std::string> bodies;
    for (const auto& post : cloud.requests("POST", result_route(id))) bodies.push_back(post.body);
    return bodies;
  }
  // The text of each helper run, in order.
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    for (const auto& args : testkit::sendhelm_runs(helper_log)) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--text") texts.push_back(args[i + 1]);
      }
    }
    return texts;
  }
  // The stored results waiting to be reported.
  std::vector<std::string> stored() const {
    std::vector<std::string> results;
    store::Store::open(agent.config_dir() / "review.sqlite").watched_results("loc-1", [&](const std::string& result) {
      results.push_back(result);
    });
    return results;
  }

  AgentHarness agent;
  testkit::CloudStandIn cloud;
  testkit::MessagesDb chat;
  testkit::Chat direct = chat.direct_chat(kHandle);
  std::filesystem::path helper_log = agent.root() / "helper.log";
};

TEST_P(RunStopSending, TheSendInFlightIsFinishedStoredAndReportedByTheNextRunOnce) {
  constexpr auto kHelperTakes = 3s;
  agent.env["SENDHELM_STANDIN_DELAY_MS"] = std::to_string(std::chrono::milliseconds(kHelperTakes).count());
  auto running = agent.start({"run"});
  ASSERT_TRUE(eventually([&] { return sent_texts().size() == 1; }, 20s)) << running->err();
  running->signal(GetParam());
  const auto ended = running->wait(kHelperTakes + kStopWithin);
  ASSERT_TRUE(ended.has_value()) << "still running 2 s after the helper's end";
  EXPECT_EQ(ended->exit_status, 0) << ended->err;

  // The helper was not cut short: its answer and the row it wrote made the stored result.
  const std::vector<std::string> kept = stored();
  ASSERT_EQ(kept.size(), 1u);
  const Json receipt = tidewick::parse_json(kept[0]);
  EXPECT_EQ(receipt["status"], "sent");
  EXPECT_TRUE(receipt["guid"].is_string());
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"Your table is ready"}) << "no job began after the stop";
  EXPECT_TRUE(results("o-1").empty()) << "the pass ended before the receipt watch";

  // The next run reports it as stored; the job served again is not sent again.
  agent.env.erase("SENDHELM_STANDIN_DELAY_MS");
  running = agent.start({"run"});
  ASSERT_TRUE(eventually([&] { return !results("o-1").empty() && !results("o-2").empty(); }, 20s)) << running->err();
  testkit::stop_run(*running, 40s, GetParam());
  EXPECT_EQ(tidewick::parse_json(results("o-1").at(0)), receipt);
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Your table is ready", "See you at 8"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, RunStopSending, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& signal) { return std::string(signal_name(signal.param)); });

}  // namespace
