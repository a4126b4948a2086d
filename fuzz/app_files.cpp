// The app's reading of its own files: the conversation sync settings, agent.json
// as the app reads it (only a usable "token" string counts) and the updater's
// history stored in the preferences. The first byte chooses the reader. What
// the app writes of a record it read must read back the same.
#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/model/common/diagnostic_records.hpp"
#include "app/model/pairing/device_credentials.hpp"
#include "app/model/settings/conversation_sync_settings.hpp"
#include "app/model/updater/auto_update.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/property_list.hpp"
#include "common/config_files.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;

// A home folder of this process's own, with its configuration folder.
const fs::path& home() {
  // Built once per process. The process id in the name keeps concurrent processes apart. /dev/shm
  // is used when it exists, otherwise the system temporary folder, and the configuration folder is
  // created inside it.
  static const fs::path folder = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("tidewick-fuzz-home-" + std::to_string(::getpid()));
    fs::create_directories(tidewick::config_files::default_folder(made));
    return made;
  }();
  return folder;
}

void write(const fs::path& file, std::string_view bytes) {
  // Created or truncated with owner-only permissions, so each run replaces the whole file. A
  // failed open fails the check before anything is written.
  const tidewick::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  fuzz::check(out.valid(), "the file can be written");
  tidewick::write_all(out.get(), bytes);
}

// agent.json never reaches the keychain.
class NoKeychain final : public platform::Keychain {
 public:
  // Reads find nothing, and writes and removals fail, so any token found can only have come from
  // agent.json.
  platform::KeychainRead read(const QString&, const QString&) override { return {}; }
  platform::KeychainStatus write(const QString&, const QString&, const QByteArray&) override {
    return platform::KeychainStatus::failed;
  }
  platform::KeychainStatus remove(const QString&, const QString&) override { return platform::KeychainStatus::failed; }
};

void sync_settings(std::string_view bytes) {
  const fs::path file = conversationSyncSettingsPath(home());
  write(file, bytes);
  platform::LinuxFileSystem fileSystem;
  const std::optional<ConversationSyncSettings> read = readConversationSyncSettings(fileSystem, file);
  std::optional<ConversationSyncSettings> decoded;
  try {
    decoded = ConversationSyncSettings::decode(bytes);
  } catch (const tidewick::Error&) {
  }
  // A decode that throws counts as none, so the file reader must also give none for those bytes.
  fuzz::check(read == decoded, "the file reads as its bytes decode");
  if (!decoded) return;
  // Settings that decoded must encode to bytes that decode to the same value; a throw on this
  // second decode fails the check.
  const QByteArray encoded = decoded->encode();
  try {
    fuzz::check(ConversationSyncSettings::decode(encoded.toStdString()) == *decoded, "encoded settings decode equal");
  } catch (const tidewick::Error& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    fuzz::check(false, "encoded settings decode");
  }
}

void agent_settings(std::string_view bytes) {
  write(tidewick::config_files::path(tidewick::config_files::default_folder(home()), tidewick::config_files::kAgent),
        bytes);
  NoKeychain keychain;
  // Only a token that is found is checked, so the reader must refuse unusable tokens rather than
  // return them.
  if (const auto token = DeviceCredentials(keychain, home()).readAgentDeviceToken()) {
    fuzz::check(DeviceCredentials::isUsableToken(*token), "a token read from agent.json is usable");
  }
}

// The history as the updater saves it: its record's JSON as a binary property list.
platform::PlistValue as_plist(const tidewick::OrderedJson& value) {
  // Strings, booleans and integers map directly; every other value is walked member by member into
  // a dictionary, in the order the ordered JSON keeps.
  if (value.is_string()) return {QString::fromStdString(value.get<std::string>())};
  if (value.is_boolean()) return {value.get<bool>()};
  if (value.is_number_integer()) return {value.get<std::int64_t>()};
  platform::PlistValue::Dictionary members;
  for (const auto& [key, member] : value.items()) members.push_back({QString::fromStdString(key), as_plist(member)});
  return {std::move(members)};
}

void updater_history(std::string_view bytes) {
  UpdaterDiagnostics read;
  try {
    // A history the decoder refuses ends the run; only a decoded history is written back.
    read = AutoUpdate::decodeHistory(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  } catch (const tidewick::Error&) {
    return;
  }
  if (read.lastCheck) {
    (void)read.lastCheck->summary();
    (void)read.lastCheck->displayDate();
  }
  // The JSON of the decoded record is what the save writes and what the second decode's JSON must
  // equal.
  const tidewick::OrderedJson written = read.toJson();
  try {
    const QByteArray saved = platform::propertyListBinary(as_plist(written));
    fuzz::check(AutoUpdate::decodeHistory(saved).toJson() == written, "a saved history reads back equal");
  } catch (const tidewick::Error& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    fuzz::check(false, "a saved history reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Creates the home folder before the first input and removes it, ignoring errors, when the
  // process exits.
  home();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(home(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  // 0 reads sync settings, 1 agent.json, and anything else the updater history.
  switch (fuzz::pick(input, 3)) {
    case 0:
      sync_settings(input);
      break;
    case 1:
      agent_settings(input);
      break;
    default:
      updater_history(input);
      break;
  }
  return 0;
}
