// The settings files of the configuration folder that another program writes,
// each replaced by something that is no settings file: the command that reads
// it fails at once with that file's own error, and never waits on a FIFO or
// reads a device without end. Every run has a watchdog, so a hang fails the
// test instead of holding the test run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/src/incidents/incidents.hpp"
#include "common/sqlite.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/run_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::expect_failure;
using testkit::expect_output;
using testkit::Reply;
using testkit::RunResult;

namespace {

enum class Kind { fifo, dev_zero, oversized, directory };

std::string name_of(Kind kind) {
  switch (kind) {
    case Kind::fifo:
      return "Fifo";
    case Kind::dev_zero:
      return "LinkToDevZero";
    case Kind::oversized:
      return "TwoMebibytes";
    case Kind::directory:
      return "Directory";
  }
  return "?";
}

// Puts `kind` where a file holding `valid` would be. The oversized file is
// `valid` padded with white space to 2 MiB, so its size is all that is wrong.
void put(const fs::path& path, Kind kind, const std::string& valid) {
  fs::create_directories(path.parent_path());
  fs::remove_all(path);
  switch (kind) {
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::dev_zero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Kind::oversized: {
      std::string text = valid;
      text.resize(2 * 1024 * 1024, ' ');
      std::ofstream(path, std::ios::binary) << text;
      break;
    }
    case Kind::directory:
      fs::create_directory(path);
      break;
  }
}

// The read error of the files that report it as it stands.
std::string read_error(Kind kind) {
  switch (kind) {
    case Kind::fifo:
    case Kind::dev_zero:
      return "Not a regular file";
    case Kind::oversized:
      return "File too large";
    case Kind::directory:
      return "Is a directory";
  }
  return "?";
}

constexpr auto kWatchdog = 20s;
constexpr const char* kHandle = "+15550001111";

class SettingsFileTest : public ::testing::TestWithParam<Kind> {
 protected:
  fs::path file(const char* name) const { return agent.config_dir() / name; }
  RunResult run(const std::vector<std::string>& args) const { return agent.run(args, {}, kWatchdog); }

  testkit::AgentHarness agent;
  testkit::CloudStandIn cloud;
};

TEST_P(SettingsFileTest, AgentJson) {
  put(file("agent.json"), GetParam(), R"({"cloudBase":"https://127.0.0.1:9","token":"tok"})");
  expect_failure(run({"status"}), "Tidewick is not configured");
}

TEST_P(SettingsFileTest, TranscriptionJson) {
  put(file("transcription.json"), GetParam(), R"({"enabled":false,"language":"auto"})");
  expect_failure(run({"transcription", "status"}), read_error(GetParam()));
}

// No failure of its own: the report goes without the app's build and system version.
TEST_P(SettingsFileTest, SupportContextJson) {
  testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "tok");
  put(file("support-context.json"), GetParam(), R"({"build":"1234","osVersion":"14.5.0"})");
  expect_output(run({"diagnostics", "capture-exit", "1"}), R"({"ok":true})");

  sqlite::Database queue = sqlite::Database::open(file("support.sqlite"), SQLITE_OPEN_READONLY, 1500ms);
  sqlite::Statement select = queue.prepare("SELECT body FROM reports");
  ASSERT_TRUE(select.step());
  const incidents::Incident report = incidents::read_incident(select.text(0));
  EXPECT_EQ(report.build, std::nullopt);
  EXPECT_EQ(report.os_version, std::nullopt);
}

// The heartbeat fails without its POST, and the pass goes on.
TEST_P(SettingsFileTest, MessagesSetupJson) {
  testkit::MessagesDb messages;
  testkit::prepare_run(agent, cloud, messages.path());
  put(file("messages-setup.json"), GetParam(), R"({"checkedAt":0,"setup":{"reachedAt":[]}})");
  auto running = agent.start({"run"});
  EXPECT_TRUE(eventually(
      [&] {
        return running->err().find(R"("code":"heartbeat_unavailable")") != std::string::npos &&
               !cloud.requests("GET", "/v1/devices/outbox").empty();
      },
      kWatchdog))
      << running->err();
  testkit::stop_run(*running, kWatchdog);
  EXPECT_TRUE(cloud.requests("POST", "/v1/devices/heartbeat").empty());
}

// A new message cannot be routed: it waits in review, and the lookup that
// readable settings would lead to is never made.
TEST_P(SettingsFileTest, ConversationSyncJson) {
  testkit::MessagesDb messages;
  const testkit::Chat chat = messages.direct_chat(kHandle);
  testkit::prepare_run(agent, cloud, messages.path());
  cloud.script("POST", "/v1/devices/contacts/lookup", Reply::json(R"({"contacts":[],"requires_review":true})"));
  put(file("conversation-sync.json"), GetParam(), R"({"locationId":"loc-1","mode":"both","since":0})");
  auto running = agent.start({"run"});
  // The cursor is set once the first pass has begun.
  ASSERT_TRUE(eventually([&] { return !cloud.requests("POST", "/v1/devices/heartbeat").empty(); }, kWatchdog))
      << running->err();
  messages.message(chat, {{"text", "Is the table free at 8?"}});
  EXPECT_TRUE(eventually([&] { return running->err().find("conversation_sync_unavailable\n") != std::string::npos; },
                         kWatchdog))
      << running->err();
  testkit::stop_run(*running, kWatchdog);
  EXPECT_TRUE(cloud.requests("POST", "/v1/devices/contacts/lookup").empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsFileTest,
                         ::testing::Values(Kind::fifo, Kind::dev_zero, Kind::oversized, Kind::directory),
                         [](const auto& kind) { return name_of(kind.param); });

}  // namespace
