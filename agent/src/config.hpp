// The configuration directory shared with the menu-bar app and its settings files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace config {

// The user's home directory: HOME when set and not empty, else the user database.
std::filesystem::path home();

// TIDEWICK_CONFIG_DIR exactly as given, else ".tidewick" in the home directory.
std::filesystem::path dir();

// Creates `path` with its missing parents and sets it to 0700.
void private_dir(const std::filesystem::path& path);

// Atomically replaces `target` with `text` (mode 0600, parent made private).
void write_file_atomically(const std::filesystem::path& target, std::string_view text);

// Writes `record` pretty-printed, fields in the record's declared order.
void write_json(const std::filesystem::path& target, const tidewick::OrderedJson& record);

// Pairing and service settings, stored as agent.json.
struct Config {
  std::string cloud_base;                   // kept exactly as written
  std::optional<std::string> device_token;  // "token" in the file
  std::optional<std::string> device_id;
  std::optional<std::string> location_id;
  std::optional<std::string> from_e164;

  static Config load();
  static void save(const Config& config);

  // The token or location when present and not empty; they read nothing from disk.
  const std::string& token() const;
  const std::string& location() const;

  tidewick::OrderedJson to_json() const;
  // Parses agent.json's bytes; errors carry the reader's messages.
  static Config parse(std::string_view text);
};

enum class SyncMode { both, review, inbound, outbound };

// Conversation sync settings, stored as conversation-sync.json by the app.
struct SyncSettings {
  std::string location_id;
  SyncMode mode = SyncMode::review;
  std::int64_t since = 0;
  std::optional<std::int64_t> create_contacts_since;

  // None when the file does not exist.
  static std::optional<SyncSettings> load();
  static SyncSettings parse(std::string_view text);
};

// When a command runs: before the settings are read, on the settings alone, or
// with the cloud client and the state store. Earlier stages need less, so
// they answer where the later ones would fail.
enum class Stage { before_settings, settings, service };

}  // namespace config
