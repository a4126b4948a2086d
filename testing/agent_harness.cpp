/*
 * Gives each harness a temporary root holding home and configuration folders, and runs or starts
 * the built agent with env pointing HOME and TIDEWICK_CONFIG_DIR there.
 */
#include "testing/agent_harness.hpp"

namespace testkit {

std::filesystem::path agent_binary() { return TIDEWICK_AGENT_PATH; }

// temp_ is declared first, so it exists before both paths are built from it.
AgentHarness::AgentHarness() : home_(temp_.path() / "home"), config_dir_(temp_.path() / "config") {
  std::filesystem::create_directories(home_);
  env["HOME"] = home_.string();
  env["TIDEWICK_CONFIG_DIR"] = config_dir_.string();
}

RunResult AgentHarness::run(const std::vector<std::string>& args, const std::string& input,
                            std::chrono::seconds limit) const {
  return run_program(agent_binary(), args, env, input, limit);
}

std::unique_ptr<Background> AgentHarness::start(const std::vector<std::string>& args) const {
  return std::make_unique<Background>(agent_binary(), args, env);
}

}  // namespace testkit
