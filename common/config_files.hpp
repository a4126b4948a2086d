// The configuration folder the agent and the app share, and the names of the
// files in it. The folder is always an argument: only the agent honours
// TIDEWICK_CONFIG_DIR, the app always uses the default.
#pragma once

#include <filesystem>
#include <string_view>

namespace tidewick::config_files {

// The folder in a home directory.
inline std::filesystem::path default_folder(const std::filesystem::path& home) { return home / ".tidewick"; }

// Pairing and service settings, written by both (mode 0600, folder 0700).
inline constexpr std::string_view kAgent = "agent.json";
// Its members, in the order the agent writes them.
inline constexpr std::string_view kCloudBase = "cloudBase";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kDeviceId = "deviceId";
inline constexpr std::string_view kLocationId = "locationId";
inline constexpr std::string_view kFromE164 = "fromE164";

// Written by the app, read by the agent.
inline constexpr std::string_view kConversationSync = "conversation-sync.json";
inline constexpr std::string_view kMessagesSetup = "messages-setup.json";
inline constexpr std::string_view kSupportContext = "support-context.json";

// The agent's own.
inline constexpr std::string_view kStateStore = "review.sqlite";
inline constexpr std::string_view kSupportQueue = "support.sqlite";
inline constexpr std::string_view kTranscription = "transcription.json";

// The path of `name` in `folder`.
inline std::filesystem::path path(const std::filesystem::path& folder, std::string_view name) {
  return folder / std::filesystem::path(name);
}

}  // namespace tidewick::config_files
