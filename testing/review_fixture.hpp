// The setting of a test of the agent's review commands: the built agent paired
// with the cloud stand-in (location "loc-1") and a Messages database fixture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"

namespace testkit {

class ReviewFixture : public ::testing::Test {
 protected:
  ReviewFixture() {
    cloud.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc-1"})"));
    write_app_agent_json(agent.config_dir(), cloud.base(), "tok");
    agent.env["IMESSAGE_CHAT_DB"] = chat.path().string();
  }

  // Runs `review WORDS...` with `input` on standard input.
  RunResult review(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), "review");
    return agent.run(words, input);
  }

  AgentHarness agent;
  CloudStandIn cloud;
  MessagesDb chat;
};

}  // namespace testkit
