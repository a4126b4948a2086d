// Runs the built TidewickAgent with its configuration and home in a temporary folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace testkit {

// Path of the TidewickAgent built with the tests.
std::filesystem::path agent_binary();

class AgentHarness {
 public:
  AgentHarness();

  const std::filesystem::path& root() const { return temp_.path(); }
  const std::filesystem::path& home() const { return home_; }
  // The agent's configuration directory (TIDEWICK_CONFIG_DIR); not created up front.
  const std::filesystem::path& config_dir() const { return config_dir_; }

  // Variables every run gets, on top of the test's environment; tests may add more.
  EnvChanges env;

  // A run still going after `limit` is killed (status 128 + SIGKILL).
  RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Starts the agent and leaves it running.
  std::unique_ptr<Background> start(const std::vector<std::string>& args) const;

 private:
  TempDir temp_;
  std::filesystem::path home_;
  std::filesystem::path config_dir_;
};

}  // namespace testkit
