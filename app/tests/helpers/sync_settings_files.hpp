// The conversation sync settings file on the real file system, as tests
// prepare and inspect it.
#pragma once

#include <filesystem>
#include <optional>

#include "app/model/settings/conversation_sync_settings.hpp"
#include "app/platform/file_system.hpp"

inline std::optional<ConversationSyncSettings> readConversationSyncSettings(const std::filesystem::path& file) {
  platform::LinuxFileSystem fileSystem;
  return readConversationSyncSettings(fileSystem, file);
}

inline void writeConversationSyncSettings(const std::filesystem::path& file, const ConversationSyncSettings& settings) {
  platform::LinuxFileSystem fileSystem;
  writeConversationSyncSettings(fileSystem, file, settings);
}
