/*
 * Finds the settings folder and reads and writes agent.json and conversation-sync.json there.
 * Writes go through write_file_atomically: a fresh private temporary file in a 0700 folder is
 * written, synced, closed and renamed over the target, so readers see either the old file or the
 * whole new one. Config::parse and SyncSettings::parse wrap JSON and field errors in a context
 * message, then check the URL or the mode outside that wrapping.
 */
#include "agent/src/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent/src/url.hpp"
#include "common/config_files.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace config {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;
namespace files = tidewick::config_files;

namespace {

// Creates a new ".tmpXXXXXX" file in `directory`, never reusing an existing one.
std::pair<int, fs::path> create_temporary(const fs::path& directory) {
  // O_EXCL fails on any existing name, so a clash just draws a new random name. After 100 clashes
  // EEXIST is thrown, and any other open error is thrown at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = directory / (".tmp" + crypto::random_alnum(6));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, std::move(candidate)};
    if (errno != EEXIST) throw tidewick::system_error(errno);
  }
  throw tidewick::system_error(EEXIST);
}

}  // namespace

fs::path home() {
  // A non-empty HOME wins; otherwise the password database entry for the real user id is used.
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return value;
  // Scratch space for the strings that getpwuid_r fills in.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  throw Error("Home directory unavailable");
}

fs::path dir() {
  // When set, even to an empty string, the variable is used as it is.
  if (const char* value = std::getenv("TIDEWICK_CONFIG_DIR"); value != nullptr) return value;
  return files::default_folder(home());
}

void private_dir(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw tidewick::system_error(error.value());
  // The mode is set on every call, so an existing folder is also narrowed to 0700; only the last
  // component gets it.
  if (::chmod(path.c_str(), 0700) != 0) throw tidewick::system_error(errno);
}

void write_file_atomically(const fs::path& target, std::string_view text) {
  const fs::path parent = target.parent_path();
  // A bare name such as "agent.json" has no parent and is refused.
  if (target.empty() || parent.empty() || target == target.root_path()) throw Error("Invalid settings path");
  private_dir(parent);
  auto [fd, temporary] = create_temporary(parent);
  try {
    if (::fchmod(fd, 0600) != 0) throw tidewick::system_error(errno);
    tidewick::write_all(fd, text);
    // Syncing before the rename keeps a crash from leaving an empty or partial file under the
    // target name.
    if (::fsync(fd) != 0) throw tidewick::system_error(errno);
    const int closed = ::close(fd);
    // fd is cleared before the close result is checked, so the catch block never closes it twice.
    fd = -1;
    if (closed != 0) throw tidewick::system_error(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw tidewick::system_error(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
}

void write_json(const fs::path& target, const OrderedJson& record) {
  write_file_atomically(target, tidewick::pretty(record));
}

// ---- agent.json ----

OrderedJson Config::to_json() const {
  const auto field = [](const std::optional<std::string>& value) {
    // Unset fields are written as null rather than left out.
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  };
  OrderedJson record = OrderedJson::object();
  record[std::string(files::kCloudBase)] = cloud_base;
  record[std::string(files::kToken)] = field(device_token);
  record[std::string(files::kDeviceId)] = field(device_id);
  record[std::string(files::kLocationId)] = field(location_id);
  record[std::string(files::kFromE164)] = field(from_e164);
  return record;
}

Config Config::parse(std::string_view text) {
  Config config;
  try {
    const Json document = tidewick::parse_json(text);
    if (!document.is_object()) throw Error("agent.json is not an object");
    const auto base = document.find(files::kCloudBase);
    if (base == document.end() || !base->is_string()) throw Error("cloudBase must be a string");
    config.cloud_base = base->get<std::string>();
    config.device_token = tidewick::optional_string(document, std::string(files::kToken));
    config.device_id = tidewick::optional_string(document, std::string(files::kDeviceId));
    config.location_id = tidewick::optional_string(document, std::string(files::kLocationId));
    config.from_e164 = tidewick::optional_string(document, std::string(files::kFromE164));
  } catch (Error& error) {
    throw std::move(error).context("Tidewick settings could not be read");
  }
  url::Url parsed;
  try {
    parsed = url::parse(config.cloud_base);
  } catch (Error& error) {
    throw std::move(error).context("Invalid Tidewick service URL");
  }
  if (parsed.scheme != "https" || parsed.host.empty()) throw Error("Tidewick requires HTTPS");
  return config;
}

Config Config::load() {
  const fs::path path = files::path(dir(), files::kAgent);
  std::string text;
  try {
    text = tidewick::read_regular_file(path);
  } catch (Error& error) {
    // A missing or unreadable agent.json is reported as not configured.
    throw std::move(error).context("Tidewick is not configured");
  }
  return parse(text);
}

void Config::save(const Config& config) { write_json(files::path(dir(), files::kAgent), config.to_json()); }

const std::string& Config::token() const {
  // An empty token counts as unpaired, the same as a missing one.
  if (!device_token || device_token->empty()) throw Error("Tidewick is not paired");
  return *device_token;
}

const std::string& Config::location() const {
  if (!location_id || location_id->empty()) throw Error("Business account unavailable");
  return *location_id;
}

// ---- conversation-sync.json ----

SyncSettings SyncSettings::parse(std::string_view text) {
  SyncSettings settings;
  std::string mode;
  try {
    const Json document = tidewick::parse_json(text);
    if (!document.is_object()) throw Error("conversation-sync.json is not an object");
    const auto string_field = [&](const char* key) {
      const auto it = document.find(key);
      if (it == document.end() || !it->is_string()) throw Error(std::string(key) + " must be a string");
      return it->get<std::string>();
    };
    const auto integer = [](const Json& value, const char* key) {
      const auto n = tidewick::as_int64(value);
      if (!n) throw Error(std::string(key) + " must be a 64-bit integer");
      return *n;
    };
    settings.location_id = string_field("locationId");
    mode = string_field("mode");
    const auto since = document.find("since");
    if (since == document.end()) throw Error("since is required");
    settings.since = integer(*since, "since");
    // createContactsSince may be absent or null, and both leave it unset; any other value must be
    // an integer.
    if (const auto it = document.find("createContactsSince"); it != document.end() && !it->is_null()) {
      settings.create_contacts_since = integer(*it, "createContactsSince");
    }
  } catch (Error& error) {
    throw std::move(error).context("Conversation settings are malformed");
  }
  // The mode is checked after the try, so a bad mode reports its own message without the malformed
  // context.
  if (mode == "both") {
    settings.mode = SyncMode::both;
  } else if (mode == "review") {
    settings.mode = SyncMode::review;
  } else if (mode == "inbound") {
    settings.mode = SyncMode::inbound;
  } else if (mode == "outbound") {
    settings.mode = SyncMode::outbound;
  } else {
    throw Error("Conversation sync mode is invalid");
  }
  return settings;
}

std::optional<SyncSettings> SyncSettings::load() {
  const fs::path path = files::path(dir(), files::kConversationSync);
  std::string text;
  try {
    text = tidewick::read_regular_file(path);
  } catch (const Error& error) {
    // Only a missing file means there are no sync settings; any other read error, such as a
    // permission failure, propagates.
    if (const auto* cause = error.find<tidewick::SystemError>(); cause && cause->number == ENOENT) {
      return std::nullopt;
    }
    throw;
  }
  return parse(text);
}

}  // namespace config
