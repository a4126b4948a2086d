// The conversation sync settings of the paired location, as the settings
// window shows and changes them, kept in the file the agent reads.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/model/settings/conversation_sync_settings.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/file_system.hpp"

class ConversationSync final : public QObject {
  Q_OBJECT

 public:
  static inline const QString kSaveFailed = QStringLiteral("Could not save conversation sync. Try again.");

  // `file`: conversation-sync.json. `pairedLocation`: the pairing's location
  // (empty when none is known yet), none while unpaired.
  ConversationSync(platform::Clock& clock, platform::FileSystem& fileSystem, std::filesystem::path file,
                   std::function<std::optional<QString>()> pairedLocation, QObject* parent = nullptr);

  const std::optional<ConversationSyncSettings>& settings() const { return settings_; }
  ConversationSyncMode mode() const { return settings_ ? settings_->mode : ConversationSyncMode::review; }
  bool createsMissingContacts() const { return settings_ && settings_->createContactsSince; }

  // Reads the file; settings of a location other than `locationId` count as none.
  void load(const QString& locationId);
  void setMode(ConversationSyncMode mode);
  void setCreatesMissingContacts(bool enabled);
  // Unpairing: no settings, and the file gone.
  void forget();

 Q_SIGNALS:
  // The mode or the contact creation may have changed.
  void changed();
  // A save's outcome for the error line: its failure text, or empty.
  void errorReported(const QString& text);

 private:
  void adopt(std::optional<ConversationSyncSettings> settings);
  void save(const ConversationSyncSettings& settings);

  platform::Clock& clock_;
  platform::FileSystem& fileSystem_;
  std::filesystem::path file_;
  std::function<std::optional<QString>()> pairedLocation_;
  std::optional<ConversationSyncSettings> settings_;
};
