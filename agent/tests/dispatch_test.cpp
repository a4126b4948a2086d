// The agent's command line, run as the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/file.hpp"
#include "common/version.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"

namespace fs = std::filesystem;
using testkit::AgentHarness;
using testkit::RunResult;

using testkit::expect_failure;
using testkit::mode_of;

TEST(Dispatch, VersionIsOnePlainLineAndIgnoresFurtherWords) {
  AgentHarness agent;
  for (const auto& args : {std::vector<std::string>{"--version"}, {"--version", "extra"}}) {
    const RunResult result = agent.run(args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "TidewickAgent Native " + std::string(tidewick::kVersion) + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Dispatch, ConfigWritesSettingsAsTyped) {
  AgentHarness agent;
  fs::create_directories(agent.config_dir());
  ::chmod(agent.config_dir().c_str(), 0755);
  const RunResult result = agent.run({"config", "HTTPS://Example.com/", "ignored"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(tidewick::read_file(agent.config_dir() / "agent.json"),
            "{\n  \"cloudBase\": \"HTTPS://Example.com/\",\n  \"token\": null,\n  \"deviceId\": null,\n"
            "  \"locationId\": null,\n  \"fromE164\": null\n}");
  EXPECT_EQ(mode_of(agent.config_dir() / "agent.json"), 0600u);
  EXPECT_EQ(mode_of(agent.config_dir()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(agent.config_dir()), fs::directory_iterator()), 1);

  const RunResult status = agent.run({"status"});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.out, R"({"cloudBase":"HTTPS://Example.com/","locationId":null,"paired":false,"runtime":"native"})"
                        "\n");
}

TEST(Dispatch, ConfigFailuresLeaveSettingsUntouched) {
  AgentHarness agent;
  testkit::write_app_agent_json(agent.config_dir(), "https://paired.example", "secret");
  const std::string before = tidewick::read_file(agent.config_dir() / "agent.json");
  expect_failure(agent.run({"config", "http://x"}), "HTTPS required");
  expect_failure(agent.run({"config"}), "A Tidewick HTTPS URL is required");
  const RunResult not_a_url = agent.run({"config", "no scheme here"});
  EXPECT_EQ(not_a_url.exit_status, 1);
  EXPECT_EQ(not_a_url.out, "");
  EXPECT_EQ(not_a_url.err.rfind("Tidewick operation failed: ", 0), 0u);
  EXPECT_EQ(tidewick::read_file(agent.config_dir() / "agent.json"), before);
}

// Request paths are appended to the base: with user information the token
// would go beside a password, and in a query or fragment the path is lost.
TEST(Dispatch, ConfigRefusesUserInformationQueryAndFragment) {
  AgentHarness agent;
  testkit::write_app_agent_json(agent.config_dir(), "https://paired.example", "secret");
  const std::string before = tidewick::read_file(agent.config_dir() / "agent.json");
  const std::string user = "Tidewick service URL cannot contain a user name or password";
  const std::string query = "Tidewick service URL cannot contain a query";
  const std::string fragment = "Tidewick service URL cannot contain a fragment";
  struct Case {
    const char* url;
    const std::string& message;
  };
  const Case cases[] = {
      // User information, even an empty user name.
      {"https://user@cloud.example", user},
      {"https://user:secret@cloud.example/", user},
      {"https://:secret@cloud.example/", user},
      {"https://@cloud.example/", user},
      // A query, even an empty one.
      {"https://cloud.example/?region=eu", query},
      {"https://cloud.example/base?", query},
      {"https://cloud.example?", query},
      {"https://cloud.example/?#", query},
      // A fragment, even an empty one.
      {"https://cloud.example/#top", fragment},
      {"https://cloud.example/base/#", fragment},
      {"https://cloud.example#/", fragment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    expect_failure(agent.run({"config", c.url}), c.message);
    EXPECT_EQ(tidewick::read_file(agent.config_dir() / "agent.json"), before);
  }
  // Escaped, the same characters belong to the path.
  ASSERT_EQ(agent.run({"config", "https://cloud.example/a%40b%3Fc%23d/"}).exit_status, 0);
  EXPECT_NE(tidewick::read_file(agent.config_dir() / "agent.json").find("a%40b%3Fc%23d"), std::string::npos);
}

TEST(Dispatch, StatusReportsPresenceOfTokenAndStoredLocation) {
  AgentHarness agent;
  struct Case {
    const char* file;
    const char* out;
  };
  const Case cases[] = {
      {R"({"cloudBase":"https://a.example/x","token":"","locationId":"loc"})",
       R"({"cloudBase":"https://a.example/x","locationId":"loc","paired":true,"runtime":"native"})"},
      {R"({"cloudBase":"https://a.example","token":null,"locationId":""})",
       R"({"cloudBase":"https://a.example","locationId":"","paired":false,"runtime":"native"})"},
  };
  fs::create_directories(agent.config_dir());
  for (const auto& c : cases) {
    std::ofstream(agent.config_dir() / "agent.json", std::ios::trunc) << c.file;
    const RunResult result = agent.run({"status", "ignored"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(c.out) + "\n");
  }
}

TEST(Dispatch, SettingsErrorComesBeforeEverythingOfLaterStages) {
  AgentHarness agent;
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"},
                                                                {"pair", "123456"},
                                                                {"diagnostics", "upload"},
                                                                {"unknown-word"},
                                                                {"Run"},
                                                                {"review", "count", "loc"},
                                                                {"review"},
                                                                {"handles"},
                                                                {}}) {
    expect_failure(agent.run(args), "Tidewick is not configured");
  }
  expect_failure(agent.run({"status"}), "Tidewick is not configured");
  fs::create_directories(agent.config_dir());
  std::ofstream(agent.config_dir() / "agent.json") << R"({"cloudBase":"http://a.example"})";
  expect_failure(agent.run({"status"}), "Tidewick requires HTTPS");
}

TEST(Dispatch, CommandWordsAreMatchedExactly) {
  AgentHarness agent;
  // Words that are not commands reach the service stage, which asks the local stand-in for the location.
  testkit::CloudStandIn cloud;
  cloud.script("GET", "/v1/devices/me", testkit::Reply::json(R"({"location_id":"loc"})"));
  testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "t");
  for (const auto& word : {"Status", "status ", "--Version", "CONFIG", "Run"}) {
    const RunResult result = agent.run({word});
    EXPECT_EQ(result.exit_status, 1) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err, "Tidewick operation failed: Unknown Tidewick command\n") << word;
  }
}

TEST(Dispatch, WordsThatAreNotUtf8AreRefused) {
  AgentHarness agent;
  expect_failure(agent.run({"config", "https://a.example/\xFF"}), "Command line words must be valid UTF-8 text");
  EXPECT_FALSE(fs::exists(agent.config_dir() / "agent.json"));
}

TEST(Dispatch, HomeLocatesTheDirectoryWhenTheVariableIsUnset) {
  AgentHarness agent;
  agent.env["TIDEWICK_CONFIG_DIR"] = std::nullopt;
  ASSERT_EQ(agent.run({"config", "https://a.example"}).exit_status, 0);
  EXPECT_TRUE(fs::exists(agent.home() / ".tidewick" / "agent.json"));
  EXPECT_EQ(mode_of(agent.home() / ".tidewick"), 0700u);
}
