#include "app/model/messages_setup/messages_setup_tracker.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "app/platform/replace_file.hpp"
#include "common/config_files.hpp"
#include "common/json.hpp"

namespace files = tidewick::config_files;

namespace {

const QString kSetupSaveFailed = QStringLiteral("Tidewick couldn\u2019t save its Messages setup check.");

// The folder the setup files go in: made 0700 when missing, an existing one
// keeps its mode.
bool makeSetupFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const bool created = std::filesystem::create_directories(folder, error);
  if (error) return false;
  if (created && ::chmod(folder.c_str(), 0700) != 0) return false;
  return std::filesystem::is_directory(folder, error);
}

bool writePrivateFile(const std::filesystem::path& path, const std::string& text) {
  return !platform::replace_file(QString::fromStdString(path.string()), QByteArray::fromStdString(text),
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
         ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace

MessagesSetupTracker::MessagesSetupTracker(MessagesSetupPlatform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)) {}

void MessagesSetupTracker::start() {
  messagesSetup_ = platform_.probeMessagesSetup();
  accountSenderCheckedAt_ = platform_.clock.wall_ms();
  saveMessagesSetupSnapshot();
}

void MessagesSetupTracker::refreshSetup() {
  MessagesSetupStatus setup = platform_.probeMessagesSetup();
  if (setup != messagesSetup_) {
    messagesSetup_ = std::move(setup);
    Q_EMIT messagesSetupChanged();
  }
  accountSenderCheckedAt_ = platform_.clock.wall_ms();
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
  observation.record(*read, platform_.clock.wall_ms());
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
  const std::int64_t now = platform_.clock.wall_ms();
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
  if (const auto address = senderObservation_.currentAddress(now)) {
    snapshot["sendingIdentity"] = identity(*address, "messages-settings", senderObservation_.checkedAt);
  } else if (messagesSetup_.defaultSender && accountSenderCheckedAt_ >= 1) {
    snapshot["sendingIdentity"] = identity(*messagesSetup_.defaultSender, "account-file", accountSenderCheckedAt_);
  }

  tidewick::OrderedJson context = tidewick::OrderedJson::object();
  context["build"] = platform_.build.toStdString();
  context["osVersion"] = platform_.osVersion.toStdString();

  const auto folder = files::default_folder(platform_.home);
  if (!makeSetupFolder(folder)) return false;
  try {
    if (!writePrivateFile(files::path(folder, files::kMessagesSetup), snapshot.dump())) return false;
    return writePrivateFile(files::path(folder, files::kSupportContext), context.dump());
  } catch (const tidewick::OrderedJson::exception&) {  // text that is no valid UTF-8
    return false;
  }
}
