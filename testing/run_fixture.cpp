#include "testing/run_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/app_files.hpp"

namespace testkit {

void prepare_run(AgentHarness& agent, CloudStandIn& cloud, const std::filesystem::path& chat_db) {
  cloud.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc-1"})"));
  cloud.script("POST", "/v1/devices/heartbeat", Reply::json("{}"));
  cloud.script("GET", "/v1/devices/outbox", Reply::json(R"({"jobs":[]})"));
  cloud.script("GET", "/v1/devices/candidates", Reply::json(R"({"contacts":[]})"));
  cloud.script("GET", "/v1/devices/conversations/links", Reply::json(R"({"links":[]})"));
  write_app_agent_json(agent.config_dir(), cloud.base(), "tok");
  write_conversation_sync(agent.config_dir(), {"loc-1", "both", 0, std::nullopt});

  const std::filesystem::path scutil = agent.root() / "scutil";
  std::ofstream(scutil) << "#!/bin/sh\nprintf 'Front Desk Mac\\n'\n";
  std::filesystem::permissions(scutil, std::filesystem::perms::owner_all);
  agent.env["TIDEWICK_TEST_SCUTIL"] = scutil.string();
  agent.env["IMESSAGE_CHAT_DB"] = chat_db.string();
  agent.env["TIDEWICK_AGENT_PARENT_PID"] = std::to_string(::getpid());
}

RunResult stop_run(Background& running, std::chrono::milliseconds limit) {
  running.signal(SIGINT);
  const auto ended = running.wait(limit);
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(ended.value_or(RunResult{}).exit_status, 0);
  return ended.value_or(RunResult{});
}

}  // namespace testkit
