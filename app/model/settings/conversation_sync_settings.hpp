// When the agent starts syncing a Mac conversation with the CRM, and since
// when it may create missing contacts: conversation-sync.json in the
// configuration folder, written by the app and read by the agent.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/model/common/raw_values.hpp"
#include "app/platform/file_system.hpp"

enum class ConversationSyncMode { review, inbound, outbound, both };

template <>
struct RawValues<ConversationSyncMode> {
  static constexpr std::array<std::string_view, 4> texts = {"review", "inbound", "outbound", "both"};
};

// Every mode, in the order the settings window offers them.
inline constexpr std::array<ConversationSyncMode, 4> kConversationSyncModes = {
    ConversationSyncMode::review, ConversationSyncMode::inbound, ConversationSyncMode::outbound,
    ConversationSyncMode::both};

// The mode's name for the user ("Review first", ...).
QString title(ConversationSyncMode mode);

struct ConversationSyncSettings {
  QString locationId;  // the CRM location these settings belong to
  ConversationSyncMode mode = ConversationSyncMode::review;
  std::int64_t since = 0;                           // ms since 1970: when the mode was chosen
  std::optional<std::int64_t> createContactsSince;  // absent while contact creation is off

  friend bool operator==(const ConversationSyncSettings&, const ConversationSyncSettings&) = default;

  // Compact JSON, members in field order, "createContactsSince" left out when absent.
  QByteArray encode() const;
  // Any member order and white space; a missing or null "createContactsSince"
  // is absent. Throws tidewick::Error naming the faulty member.
  static ConversationSyncSettings decode(std::string_view bytes);
};

// The file in the home folder's configuration folder (~/.tidewick).
std::filesystem::path conversationSyncSettingsPath(const std::filesystem::path& home);

// The settings in `file`, or none when it is missing, unreadable or malformed.
std::optional<ConversationSyncSettings> readConversationSyncSettings(platform::FileSystem& fileSystem,
                                                                     const std::filesystem::path& file);

// Replaces `file` whole with the encoded settings: a failed write leaves the
// old file as it was. The file gets the process's default creation mode, not
// a mode of its own, and its folder is never created here. Throws
// tidewick::Error on failure.
void writeConversationSyncSettings(platform::FileSystem& fileSystem, const std::filesystem::path& file,
                                   const ConversationSyncSettings& settings);
