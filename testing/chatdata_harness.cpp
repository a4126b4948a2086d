/*
 * Runs the built chat-data tool against a given Messages database.
 */
#include "testing/chatdata_harness.hpp"

namespace testkit {

std::filesystem::path chatdata_binary() { return TIDEWICK_CHATDATA_PATH; }

RunResult run_chatdata(const std::filesystem::path& database, const std::vector<std::string>& args, EnvChanges env) {
  // try_emplace keeps an IMESSAGE_CHAT_DB the caller already set.
  env.try_emplace("IMESSAGE_CHAT_DB", database.string());
  return run_program(chatdata_binary(), args, env);
}

}  // namespace testkit
