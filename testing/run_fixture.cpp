#include "testing/run_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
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

bool pausing(const Background& running) {
  std::ifstream syscall("/proc/" + std::to_string(running.pid()) + "/syscall");
  std::string number;
  // The first field of /proc/PID/syscall is the blocking system call's number, which tells the
  // loop's ppoll apart from other waits. An unreadable file gives false.
  return syscall >> number && number == std::to_string(SYS_ppoll);
}

RunResult stop_run(Background& running, std::chrono::milliseconds limit, int signal) {
  // The zero-limit wait also ends the polling if the agent has already exited, in which case the
  // later wait returns the cached result.
  EXPECT_TRUE(
      eventually([&] { return pausing(running) || running.wait(std::chrono::milliseconds(0)).has_value(); }, limit))
      << "the agent never paused";
  running.signal(signal);
  const auto ended = running.wait(limit);
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(ended.value_or(RunResult{}).exit_status, 0);
  return ended.value_or(RunResult{});
}

}  // namespace testkit
