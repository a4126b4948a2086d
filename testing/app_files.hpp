// The files the menu-bar app writes for the agent, in the app's own formats,
// so tests can stand in for the app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// agent.json as the app writes it: pretty-printed, exactly cloudBase and token, mode 0600.
void write_app_agent_json(const std::filesystem::path& config_dir, const std::string& cloud_base,
                          const std::string& token);

struct ConversationSync {
  std::string location_id;
  std::string mode;  // "review", "inbound", "outbound" or "both"
  std::int64_t since = 0;
  std::optional<std::int64_t> create_contacts_since;  // left out when off
};
// conversation-sync.json: compact, createContactsSince left out when none.
void write_conversation_sync(const std::filesystem::path& config_dir, const ConversationSync& settings);

struct MessagesSetup {
  std::int64_t checked_at = 0;
  std::optional<bool> signed_in;
  std::optional<bool> icloud_on;
  std::optional<bool> sms_on_mac;
  std::vector<std::string> reached_at;
  struct SendingIdentity {
    std::string address;
    std::string source;  // "messages-settings" or "account-file"
    std::int64_t checked_at = 0;
  };
  std::optional<SendingIdentity> sending_identity;
};
// messages-setup.json: compact, mode 0600; unknown booleans left out.
void write_messages_setup(const std::filesystem::path& config_dir, const MessagesSetup& setup);

// support-context.json: the app's build and macOS version.
void write_support_context(const std::filesystem::path& config_dir, const std::string& build,
                           const std::string& os_version);

}  // namespace testkit
