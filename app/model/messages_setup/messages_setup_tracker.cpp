/*
 * Keeps the last probed Messages setup and the last Settings sender read, and writes both, along
 * with the build and system version, into two files in the configuration folder. start probes once
 * without signalling; refreshSetup probes again, signals only on a change and may trigger a
 * passive sender read; refreshSender always reads. Each of these three ends in
 * saveMessagesSetupSnapshot, which emits failed with a user message when any write step fails. The
 * picker calls pass straight through to the platform callbacks.
 */
#include "app/model/messages_setup/messages_setup_tracker.hpp"

#include <string>
#include <utility>

#include "common/config_files.hpp"
#include "common/json.hpp"

namespace files = tidewick::config_files;

namespace {

const QString kSetupSaveFailed = QStringLiteral("Tidewick couldn\u2019t save its Messages setup check.");

// The folder the setup files go in: made 0700 when missing, an existing one
// keeps its mode.
bool makeSetupFolder(platform::FileSystem& fileSystem, const QString& folder) {
  bool created = false;
  if (fileSystem.createFolders(folder, &created) != 0) return false;
  // Only a folder that this call created is set to 0700; the status check still fails when the
  // path exists but is not a directory.
  if (created && fileSystem.setMode(folder, 0700) != 0) return false;
  const auto status = fileSystem.status(folder);
  return status && status->type == platform::FileType::directory;
}

bool writePrivateFile(platform::FileSystem& fileSystem, const std::filesystem::path& file, const std::string& text) {
  const QString path = QString::fromStdString(file.string());
  // replaceFile counts as done when it returns a false value; only then does setMode force 0600,
  // which narrows the mode of an older file too.
  return !fileSystem.replaceFile(path, QByteArray::fromStdString(text),
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
         fileSystem.setMode(path, 0600) == 0;
}

}  // namespace

MessagesSetupTracker::MessagesSetupTracker(MessagesSetupPlatform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)) {}

void MessagesSetupTracker::start() {
  messagesSetup_ = platform_.probeMessagesSetup();
  // This stamp is what lets the account-file sender enter the snapshot; it stays 0 until a probe
  // has run.
  accountSenderCheckedAt_ = platform_.clock.wallMs();
  saveMessagesSetupSnapshot();
}

void MessagesSetupTracker::refreshSetup() {
  MessagesSetupStatus setup = platform_.probeMessagesSetup();
  if (setup != messagesSetup_) {
    messagesSetup_ = std::move(setup);
    Q_EMIT messagesSetupChanged();
  }
  accountSenderCheckedAt_ = platform_.clock.wallMs();
  // This is true only when the probe found no default sender and either there is no earlier read
  // or the last one is at least 60 s old or dated in the future.
  if (senderObservation_.needsPassiveRead(accountSenderCheckedAt_, !messagesSetup_.defaultSender)) {
    readSettingsSender();
  }
  saveMessagesSetupSnapshot();
}

void MessagesSetupTracker::refreshSender() {
  readSettingsSender();
  saveMessagesSetupSnapshot();
}

void MessagesSetupTracker::readSettingsSender() {
  // A read skipped while the picker drives the window keeps the last result.
  const std::optional<SenderReadResult> read = platform_.readSettingsSender();
  if (!read) return;
  SettingsSenderObservation observation = senderObservation_;
  observation.record(*read, platform_.clock.wallMs());
  // The copy is compared with the stored observation so the signal fires only when the result, the
  // time or the last selection actually changed.
  if (observation == senderObservation_) return;
  senderObservation_ = std::move(observation);
  Q_EMIT senderObservationChanged();
}

void MessagesSetupTracker::clearSenderObservation() {
  if (senderObservation_ == SettingsSenderObservation()) return;
  senderObservation_ = SettingsSenderObservation();
  Q_EMIT senderObservationChanged();
}

void MessagesSetupTracker::availableSenderAddresses(std::function<void(MessagesSettingsSender::OptionsResult)> done) {
  platform_.availableSenderAddresses(std::move(done));
}

void MessagesSetupTracker::selectSender(const QString& address, std::function<void(SenderReadResult)> done) {
  platform_.selectSender(address, std::move(done));
}

void MessagesSetupTracker::saveMessagesSetupSnapshot() {
  if (!writeMessagesSetupFiles()) Q_EMIT failed(kSetupSaveFailed);
}

bool MessagesSetupTracker::writeMessagesSetupFiles() {
  const std::int64_t now = platform_.clock.wallMs();
  tidewick::OrderedJson snapshot = tidewick::OrderedJson::object();
  snapshot["checkedAt"] = now;
  snapshot["setup"] = messagesSetup_.toJson();
  // The Settings window's sender while fresh, else the account file's.
  const auto identity = [](const QString& address, const char* source, std::int64_t checkedAt) {
    tidewick::OrderedJson object = tidewick::OrderedJson::object();
    object["address"] = address.toStdString();
    object["source"] = source;
    object["checkedAt"] = checkedAt;
    return object;
  };
  // For example, a Settings read at 1,000,000 ms with now at 1,100,000 gives an age of 100,000,
  // under 120,000, so that address is written; at 1,130,000 the read is stale and the account
  // file's sender, if any, is used instead.
  if (const auto address = senderObservation_.currentAddress(now)) {
    snapshot["sendingIdentity"] = identity(*address, "messages-settings", senderObservation_.checkedAt);
  } else if (messagesSetup_.defaultSender && accountSenderCheckedAt_ >= 1) {
    snapshot["sendingIdentity"] = identity(*messagesSetup_.defaultSender, "account-file", accountSenderCheckedAt_);
  }

  tidewick::OrderedJson context = tidewick::OrderedJson::object();
  context["build"] = platform_.build.toStdString();
  context["osVersion"] = platform_.osVersion.toStdString();

  const auto folder = files::default_folder(platform_.home);
  if (!makeSetupFolder(platform_.fileSystem, QString::fromStdString(folder.string()))) return false;
  try {
    // The snapshot is written first; when that fails, the context file is not attempted.
    if (!writePrivateFile(platform_.fileSystem, files::path(folder, files::kMessagesSetup), snapshot.dump())) {
      return false;
    }
    return writePrivateFile(platform_.fileSystem, files::path(folder, files::kSupportContext), context.dump());
  } catch (const tidewick::OrderedJson::exception&) {  // text that is no valid UTF-8
    return false;
  }
}
