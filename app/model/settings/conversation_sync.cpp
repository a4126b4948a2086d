/*
 * Holds the current conversation sync settings in memory and keeps them in step with the settings
 * file. load and the two setters each build a candidate ConversationSyncSettings. The setters pass
 * it to save, which writes the file first and adopts the settings in memory only after the write
 * succeeds. adopt is the only place settings_ changes, and it emits changed only when the value
 * differs. forget clears memory first, then removes the file.
 */
#include "app/model/settings/conversation_sync.hpp"

#include <exception>
#include <utility>

ConversationSync::ConversationSync(platform::Clock& clock, platform::FileSystem& fileSystem, std::filesystem::path file,
                                   std::function<std::optional<QString>()> pairedLocation, QObject* parent)
    : QObject(parent),
      clock_(clock),
      fileSystem_(fileSystem),
      file_(std::move(file)),
      pairedLocation_(std::move(pairedLocation)) {}

void ConversationSync::adopt(std::optional<ConversationSyncSettings> settings) {
  // Equal settings, including none replacing none, emit nothing.
  if (settings == settings_) return;
  settings_ = std::move(settings);
  Q_EMIT changed();
}

void ConversationSync::load(const QString& locationId) {
  auto settings = readConversationSyncSettings(fileSystem_, file_);
  // Settings for another location are dropped as if the file were unreadable.
  if (!settings || settings->locationId != locationId) settings.reset();
  adopt(std::move(settings));
}

void ConversationSync::setMode(ConversationSyncMode mode) {
  const auto location = pairedLocation_();
  if (!location || location->isEmpty() || mode == this->mode()) return;
  // A new mode restarts `since` at the current wall time. Choosing review drops contact creation,
  // while any other mode carries the previous createContactsSince over.
  ConversationSyncSettings settings{*location, mode, clock_.wallMs(), std::nullopt};
  if (mode != ConversationSyncMode::review && settings_) settings.createContactsSince = settings_->createContactsSince;
  save(settings);
}

void ConversationSync::setCreatesMissingContacts(bool enabled) {
  const auto location = pairedLocation_();
  // Creation can be toggled only on settings that belong to the paired location and whose mode is
  // not review. Enabling it stamps the current time as its start.
  if (!location || !settings_ || settings_->locationId != *location ||
      settings_->mode == ConversationSyncMode::review || createsMissingContacts() == enabled) {
    return;
  }
  ConversationSyncSettings settings = *settings_;
  settings.createContactsSince = enabled ? std::optional<std::int64_t>(clock_.wallMs()) : std::nullopt;
  save(settings);
}

void ConversationSync::save(const ConversationSyncSettings& settings) {
  try {
    writeConversationSyncSettings(fileSystem_, file_, settings);
  } catch (const std::exception&) {
    Q_EMIT errorReported(kSaveFailed);
    return;
  }
  adopt(settings);
  // An empty text clears any earlier failure from the error line.
  Q_EMIT errorReported(QString());
}

void ConversationSync::forget() {
  adopt(std::nullopt);
  fileSystem_.removeFile(QString::fromStdString(file_.string()));
}
