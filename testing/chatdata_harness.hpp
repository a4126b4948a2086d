// Runs the built TidewickChatData against a Messages database.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace testkit {

// Path of the TidewickChatData built with the tests.
std::filesystem::path chatdata_binary();

// Runs the tool with IMESSAGE_CHAT_DB set to `database`; `env` adds or
// overrides variables.
RunResult run_chatdata(const std::filesystem::path& database, const std::vector<std::string>& args,
                       EnvChanges env = {});

}  // namespace testkit
