/*
 * Encodes, decodes, locates, reads and writes the conversation sync settings file, and names each
 * mode for the user. encode writes locationId, mode and since, then createContactsSince only when
 * it is set. decode reverses this and rejects unknown mode texts. readConversationSyncSettings
 * turns every read or decode failure into none, while writeConversationSyncSettings throws
 * tidewick::Error. After replacing the file, the writer resets its permission bits to the
 * process's default creation mode, taken from the process status where it can be read and from
 * umask otherwise.
 */
#include "app/model/settings/conversation_sync_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/model/common/json_fields.hpp"
#include "common/config_files.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

using tidewick::Error;

QString title(ConversationSyncMode mode) {
  switch (mode) {
    case ConversationSyncMode::review:
      return QStringLiteral("Review first");
    case ConversationSyncMode::inbound:
      return QStringLiteral("On incoming messages");
    case ConversationSyncMode::outbound:
      return QStringLiteral("On outgoing messages");
    case ConversationSyncMode::both:
      return QStringLiteral("On any new message");
  }
  // Reached only for a value outside the four enumerators, which gets an empty title.
  return {};
}

QByteArray ConversationSyncSettings::encode() const {
  tidewick::OrderedJson object = {
      {"locationId", json_fields::text(locationId)}, {"mode", json_fields::text(toRaw(mode))}, {"since", since}};
  json_fields::putIfPresent(object, "createContactsSince", createContactsSince);
  const std::string bytes = tidewick::compact(object);
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

ConversationSyncSettings ConversationSyncSettings::decode(std::string_view bytes) {
  const tidewick::Json object = tidewick::parse_json(bytes);
  json_fields::requireObject(object, "ConversationSyncSettings");
  const QString modeText = json_fields::requiredString(object, "mode");
  // A text outside the four raw values is an error, not a fallback to review.
  const auto mode = fromRaw<ConversationSyncMode>(modeText);
  if (!mode) throw Error("unknown variant `" + modeText.toStdString() + "` for `mode`");
  // mode was already read above, so a file that is bad in both mode and locationId reports the
  // mode.
  return {json_fields::requiredString(object, "locationId"), *mode, json_fields::requiredInt64(object, "since"),
          json_fields::optionalInt64(object, "createContactsSince")};
}

std::filesystem::path conversationSyncSettingsPath(const std::filesystem::path& home) {
  using namespace tidewick::config_files;
  return path(default_folder(home), kConversationSync);
}

std::optional<ConversationSyncSettings> readConversationSyncSettings(platform::FileSystem& fileSystem,
                                                                     const std::filesystem::path& file) {
  const platform::FileBytes read = fileSystem.readFile(QString::fromStdString(file.string()));
  // A missing or unreadable file, meaning any nonzero read error, counts as no settings.
  if (read.error != 0) return std::nullopt;
  try {
    return ConversationSyncSettings::decode(std::string_view(read.bytes.constData(), read.bytes.size()));
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

namespace {

// The mode a new file of this process gets: 0666 less the umask. Read from
// /proc where possible: setting the umask to learn it races other threads
// that create files meanwhile.
mode_t defaultCreationMode(platform::FileSystem& fileSystem) {
  try {
    const platform::FileBytes read = fileSystem.readProcessStatus();
    const std::string status = read.bytes.toStdString();
    // The leading newline anchors the match to the start of a line.
    const auto line = status.find("\nUmask:");
    if (read.error == 0 && line != std::string::npos) {
      // The value is octal. The offset of 7 skips the newline and "Umask:", and stoul skips the
      // blanks before the digits. For example, Umask 0022 gives 0666 & ~0022 = 0644.
      return 0666 & ~static_cast<mode_t>(std::stoul(status.substr(line + 7), nullptr, 8));
    }
  } catch (const std::exception&) {
    // No /proc: ask the process itself.
  }
  // umask sets a new mask and returns the old one, so it is set to 0 to learn the mask and then
  // put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void writeConversationSyncSettings(platform::FileSystem& fileSystem, const std::filesystem::path& file,
                                   const ConversationSyncSettings& settings) {
  const QByteArray bytes = settings.encode();
  const QString path = QString::fromStdString(file.string());
  // replaceFile returns a failure text, or none on success.
  if (const auto failure = fileSystem.replaceFile(path, bytes)) {
    throw Error("Cannot write " + file.string() + ": " + failure->toStdString());
  }
  // The replacement carries the old file's mode over; this file keeps the default one.
  if (const int error = fileSystem.setMode(path, defaultCreationMode(fileSystem)); error != 0) {
    throw Error("Cannot set the mode of " + file.string(), tidewick::SystemError{error});
  }
}
