// Deeply nested JSON from each side the agent reads it: the service's replies
// (a contact lookup, an outbox job), agent.json and a group reply on standard
// input. Up to 128 levels are read as ever; anything deeper is refused as a
// clean failure, with nothing claimed or sent and no crash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sqlite.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/review_fixture.hpp"
#include "testing/run_fixture.hpp"
#include "testing/sendhelm.hpp"
#include "testing/store_rows.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::expect_failure;
using testkit::expect_output;
using testkit::Reply;
using testkit::RunResult;

namespace {

// Whole documents this many levels deep, the outermost object counted.
constexpr std::size_t kDepths[] = {127, 128, 129, 100'000};

bool admitted(std::size_t depth) { return depth <= 128; }

// `levels` empty arrays, one inside the other.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

constexpr const char* kHandle = "+15550001111";
constexpr const char* kRequest = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Outbox claims in the state store.
std::int64_t claims(const fs::path& config_dir) {
  sqlite::Database rows = testkit::open_store_rows(config_dir / "review.sqlite");
  sqlite::Statement count = rows.prepare("SELECT count(*) FROM outbox_receipts");
  EXPECT_TRUE(count.step());
  return count.int64(0);
}

class NestedReviewTest : public testkit::ReviewFixture {};

TEST_F(NestedReviewTest, AContactLookupReply) {
  for (const std::size_t depth : kDepths) {
    SCOPED_TRACE(depth);
    const std::string body = R"({"contacts":)" + arrays(depth - 1) + R"(,"ok":true})";
    cloud.script("POST", "/v1/devices/contacts/lookup", Reply::json(body));
    const RunResult result = review({"lookup", kHandle});
    if (admitted(depth)) {
      expect_output(result, body);
    } else {
      expect_failure(result, "Tidewick service returned malformed JSON");
    }
  }
}

TEST_F(NestedReviewTest, AGroupReplyOnStandardInput) {
  agent.env["SENDHELM_BIN"] = testkit::sendhelm_binary().string();
  const fs::path log = agent.root() / "helper.log";
  agent.env["SENDHELM_STANDIN_LOG"] = log.string();
  const testkit::Chat group = chat.group_chat({kHandle, "friend@example.com"});
  for (const std::size_t depth : kDepths) {
    SCOPED_TRACE(depth);
    const std::string input =
        R"({"members":)" + arrays(depth - 1) + R"(,"requestId":")" + kRequest + R"(","text":"hi"})";
    // Admitted, the request's form is checked next; 100,000 levels do not fit
    // the 64 KiB a request may have, so the size check refuses them first.
    const char* message = admitted(depth) ? "invalid type: array, expected a string for `members`"
                          : depth == 129  ? "JSON nested deeper than 128 levels"
                                          : "Group reply too large";
    expect_failure(review({"group-reply", group.guid, "loc-1"}, input), message);
  }
  EXPECT_EQ(claims(agent.config_dir()), 0);
  EXPECT_TRUE(testkit::sendhelm_runs(log).empty());
}

TEST(NestedSettingsTest, AgentJson) {
  for (const std::size_t depth : kDepths) {
    SCOPED_TRACE(depth);
    testkit::AgentHarness agent;
    fs::create_directories(agent.config_dir());
    std::ofstream(agent.config_dir() / "agent.json")
        << R"({"cloudBase":"https://127.0.0.1:9","extra":)" << arrays(depth - 1) << R"(,"token":"tok"})";
    const RunResult result = agent.run({"status"});
    if (admitted(depth)) {
      expect_output(result,
                    R"({"cloudBase":"https://127.0.0.1:9","locationId":null,"paired":true,"runtime":"native"})");
    } else {
      expect_failure(result, "Tidewick settings could not be read");
    }
  }
}

// The job comes back on every poll: refused, it must stay unclaimed and unsent
// while `run` carries on.
TEST(NestedOutboxTest, AnOutboxJob) {
  constexpr const char* kOutbox = "/v1/devices/outbox";
  constexpr const char* kResult = "/v1/devices/outbox/o-1/result";
  for (const std::size_t depth : kDepths) {
    SCOPED_TRACE(depth);
    testkit::AgentHarness agent;
    testkit::CloudStandIn cloud;
    testkit::MessagesDb messages;
    messages.direct_chat(kHandle);
    testkit::prepare_run(agent, cloud, messages.path());
    const fs::path log = agent.root() / "helper.log";
    agent.env["SENDHELM_BIN"] = testkit::sendhelm_binary().string();
    agent.env["SENDHELM_STANDIN_LOG"] = log.string();
    agent.env["SENDHELM_STANDIN_GUID"] = "OUT-1";
    // The reply object, its job list and the job: three levels above "meta".
    cloud.script("GET", kOutbox,
                 Reply::json(R"({"jobs":[{"body":"Hello","meta":)" + arrays(depth - 3) +
                             R"(,"outbox_id":"o-1","to":")" + kHandle + R"("}]})"));
    cloud.script("POST", kResult, Reply::json(R"({"ok":true})"));

    auto running = agent.start({"run"});
    if (admitted(depth)) {
      EXPECT_TRUE(eventually([&] { return cloud.requests("POST", kResult).size() == 1; }, 20s)) << running->err();
    } else {
      // Polled again after the refusal: the agent is still running.
      EXPECT_TRUE(eventually([&] { return cloud.requests("GET", kOutbox).size() >= 2; }, 20s)) << running->err();
    }
    const RunResult ended = testkit::stop_run(*running, 40s);
    const std::size_t sent = admitted(depth) ? 1 : 0;
    EXPECT_EQ(claims(agent.config_dir()), sent);
    EXPECT_EQ(testkit::sendhelm_runs(log).size(), sent);
    EXPECT_EQ(cloud.requests("POST", kResult).size(), sent);
    if (!admitted(depth)) {
      EXPECT_NE(ended.err.find(R"("code":"outbox_unavailable")"), std::string::npos) << ended.err;
    }
  }
}

}  // namespace
