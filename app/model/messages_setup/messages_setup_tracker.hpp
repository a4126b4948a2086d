// The Messages setup as the app last saw it (the readiness probe and the
// sender selected in Messages Settings), and the two files the agent reads
// from it: messages-setup.json and support-context.json.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/model/messages_setup/messages_setup_status.hpp"
#include "app/model/messages_setup/settings_sender.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/file_system.hpp"

// What the tracker needs of the desktop and of the bundle.
struct MessagesSetupPlatform {
  platform::Clock& clock;
  platform::FileSystem& fileSystem;
  std::filesystem::path home;  // the files go into its ~/.tidewick
  // The bundle's build number and the system version, as support-context.json
  // carries them.
  QString build;
  QString osVersion;
  // The readiness probe, and the passive read of the sender selected in
  // Messages Settings (none: skipped while the app drives that window).
  std::function<MessagesSetupStatus()> probeMessagesSetup;
  std::function<std::optional<SenderReadResult>()> readSettingsSender;
  // The sender picker's runs in that window: the offered addresses, and
  // choosing one (the address once Messages shows it).
  std::function<void(std::function<void(MessagesSettingsSender::OptionsResult)>)> availableSenderAddresses;
  std::function<void(const QString&, std::function<void(SenderReadResult)>)> selectSender;
};

class MessagesSetupTracker final : public QObject {
  Q_OBJECT

 public:
  explicit MessagesSetupTracker(MessagesSetupPlatform platform, QObject* parent = nullptr);

  const SettingsSenderObservation& senderObservation() const { return senderObservation_; }
  const MessagesSetupStatus& messagesSetup() const { return messagesSetup_; }
  // When the last readiness probe ran (ms since 1970); 0 before the first.
  std::int64_t accountSenderCheckedAt() const { return accountSenderCheckedAt_; }

  // The first probe, then the files; it announces no change.
  void start();
  // Probes again, reads the Settings sender when the last read is stale and
  // the account file names none, then rewrites the files.
  void refreshSetup();
  // Reads the Settings sender now and rewrites the files.
  void refreshSender();
  // The passive read of the sender selected in Messages Settings.
  void readSettingsSender();
  // Rewrites both files from what is known now; `failed` tells of a failure.
  void saveMessagesSetupSnapshot();
  // Forgets the Settings reads, as after an unpairing.
  void clearSenderObservation();

  // The sender picker's runs in Messages Settings; `done` comes later, once.
  void availableSenderAddresses(std::function<void(MessagesSettingsSender::OptionsResult)> done);
  void selectSender(const QString& address, std::function<void(SenderReadResult)> done);

 Q_SIGNALS:
  void senderObservationChanged();
  void messagesSetupChanged();
  // The files could not be written; `message` is for the user.
  void failed(const QString& message);

 private:
  friend class MessagesSetupTrackerTestAccess;

  bool writeMessagesSetupFiles();

  MessagesSetupPlatform platform_;
  SettingsSenderObservation senderObservation_;
  std::int64_t accountSenderCheckedAt_ = 0;
  MessagesSetupStatus messagesSetup_;
};
