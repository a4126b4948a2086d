/*
 * Reads and writes the user's transcription settings, finds and parses the voice component
 * manifest shipped beside the running executable, names the component directory after the package
 * hash, and checks an installed component. The manifest ties these together: component_of derives
 * the directory from its sha256, verify_files walks its file list through safe_path and compares
 * digests, and verify_signed looks for the build's team identifier in the codesign output. The
 * package and model sources are fixed at build time and can be replaced by environment variables
 * only in test builds.
 */
#include "agent/src/transcription/transcription.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "agent/src/config.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/transcription/transcription_internal.hpp"
#include "common/config_files.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace transcription {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

// The match is exact and case-sensitive against kLanguages, so "EN" or "en-US" is refused.
bool supported_language(std::string_view code) {
  return std::find(kLanguages.begin(), kLanguages.end(), code) != kLanguages.end();
}

namespace {

// Test builds let each test serve the packages and the model hub on a port
// chosen when it starts, so two test runs on one machine never meet.
std::string_view configured(const char* seam, std::string_view built_in) {
#ifdef TIDEWICK_TEST_SEAMS
  // An unset or empty variable falls back to the built-in value.
  if (const char* value = std::getenv(seam); value != nullptr && *value != '\0') return value;
#else
  (void)seam;
#endif
  return built_in;
}

}  // namespace

std::string_view package_base() { return configured("TIDEWICK_TEST_VOICE_PACKAGE_BASE", TIDEWICK_VOICE_PACKAGE_BASE); }
std::string_view model_hub() { return configured("TIDEWICK_TEST_MODEL_HUB", TIDEWICK_MODEL_HUB); }
std::string_view team_identifier() { return TIDEWICK_TEAM_IDENTIFIER; }
std::string_view model_revision() { return TIDEWICK_MODEL_REVISION; }
std::string_view tokenizer_revision() { return TIDEWICK_TOKENIZER_REVISION; }

// ---- settings ----

namespace {

fs::path settings_path() { return tidewick::config_files::path(config::dir(), tidewick::config_files::kTranscription); }

// Both members must be present with the right types. Other members are ignored, and the language
// is not matched against kLanguages here.
Settings parse_settings(std::string_view text) {
  try {
    const Json value = tidewick::parse_json(text);
    if (!value.is_object()) throw Error("not an object");
    const Json& enabled = tidewick::required_member(value, "enabled");
    const Json& language = tidewick::required_member(value, "language");
    if (!enabled.is_boolean() || !language.is_string()) throw Error("wrong types");
    return Settings{enabled.get<bool>(), language.get<std::string>()};
  } catch (Error& error) {
    // Every failure inside, including a JSON syntax error, is wrapped under this one context
    // message.
    throw std::move(error).context("Transcription settings are malformed");
  }
}

}  // namespace

Settings settings() {
  std::string text;
  try {
    text = tidewick::read_regular_file(settings_path());
  } catch (const Error& error) {
    // Only a missing file gives the defaults; any other read failure still throws, and so does a
    // file that exists but is malformed.
    const auto* cause = error.find<tidewick::SystemError>();
    if (cause != nullptr && cause->number == ENOENT) return Settings{};
    throw;
  }
  return parse_settings(text);
}

void save_settings(const Settings& value) {
  // OrderedJson keeps enabled before language in the written file.
  tidewick::OrderedJson record = tidewick::OrderedJson::object();
  record["enabled"] = value.enabled;
  record["language"] = value.language;
  config::write_json(settings_path(), record);
}

// ---- the manifest ----

namespace {

std::uint64_t u64_field(const Json& object, const std::string& key) {
  const Json& value = tidewick::required_member(object, key);
  // Negative and fractional numbers are refused, and the message names the key.
  if (!value.is_number_unsigned()) {
    throw Error("invalid type: " + std::string(value.type_name()) + ", expected u64 for `" + key + "`");
  }
  return value.get<std::uint64_t>();
}

const Json& object_field(const Json& object, const std::string& key) {
  const Json& value = tidewick::required_member(object, key);
  if (!value.is_object()) {
    throw Error("invalid type: " + std::string(value.type_name()) + ", expected a map for `" + key + "`");
  }
  return value;
}

}  // namespace

Manifest Manifest::parse(std::string_view text) {
  const Json value = tidewick::parse_json(text);
  if (!value.is_object()) throw Error("invalid type: " + std::string(value.type_name()) + ", expected a manifest");
  Manifest out;
  out.url = tidewick::string_field(tidewick::required_member(value, "url"), "url");
  out.sha256 = tidewick::string_field(tidewick::required_member(value, "sha256"), "sha256");
  out.size = u64_field(value, "size");
  out.unpacked_size = u64_field(value, "unpacked_size");
  // Each value in files must be a string digest keyed by relative path. The paths are not checked
  // here; safe_path checks them where they are used.
  for (const auto& [path, sum] : object_field(value, "files").items()) {
    out.files[path] = tidewick::string_field(sum, path);
  }
  for (const auto& [path, entry] : object_field(value, "downloads").items()) {
    if (!entry.is_object()) throw Error("invalid type: " + std::string(entry.type_name()) + ", expected a download");
    out.downloads[path] =
        Download{tidewick::string_field(tidewick::required_member(entry, "url"), "url"), u64_field(entry, "size")};
  }
  return out;
}

Manifest manifest() {
  // The executable is expected at .../Contents/MacOS/<program>, so /A/B.app/Contents/MacOS/agent
  // leads to /A/B.app/Contents/Resources/voice-component.json.
  const fs::path executable = platform::executable_path();
  const fs::path macos = executable.parent_path();
  if (executable.empty() || executable == executable.root_path() || macos.empty()) {
    throw Error("Executable path unavailable");
  }
  if (macos == macos.root_path()) throw Error("App path unavailable");
  const fs::path path = macos.parent_path() / "Resources" / "voice-component.json";
  std::string text;
  try {
    text = tidewick::read_file(path);
  } catch (Error& error) {
    throw std::move(error).context("Transcription package manifest missing");
  }
  return Manifest::parse(text);
}

fs::path component_of(const Manifest& value) {
  const std::string& sum = value.sha256;
  // The hash must be 64 hex digits in either case. Its first 16 characters are used as written, so
  // an upper-case and a lower-case hash name different directories.
  const bool hex = sum.size() == 64 && std::all_of(sum.begin(), sum.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) throw Error("Invalid component hash");
  return config::dir() / "components" / ("voice-tiny-v1-" + sum.substr(0, 16));
}

fs::path component() { return component_of(manifest()); }

// ---- integrity ----

fs::path safe_path(std::string_view text) {
  // A NUL would silently cut the name short at every system call.
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) {
    throw Error("Unsafe component path");
  }
  fs::path out;
  bool first = true;
  std::size_t at = 0;
  // Walks the slash-separated parts with at running one past the end, so the last part is handled
  // too. Empty parts from "a//b" or a trailing slash are skipped. A "." is dropped after a real
  // name but refused first, so "a/./b" gives a/b while "./a" fails.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == "..") throw Error("Unsafe component path");
    if (part == ".") {
      if (first) throw Error("Unsafe component path");
      continue;
    }
    first = false;
    out /= std::string(part);
  }
  if (out.empty()) throw Error("Unsafe component path");
  return out;
}

std::string digest(const fs::path& path) { return crypto::sha256_file_hex(path); }

void verify_files(const fs::path& root, const Manifest& value) {
  for (const auto& [name, expected] : value.files) {
    const fs::path path = root / safe_path(name);
    // lstat does not follow links, so a listed path that is a symbolic link fails as not regular,
    // and a missing one throws its errno. Files present under root but not listed are never looked
    // at.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw tidewick::system_error(errno);
    if (!S_ISREG(info.st_mode)) throw Error("Component file is invalid");
    // digest gives lower-case hex, so a listed sum matches only in lower case.
    if (digest(path) != expected) throw Error("Component integrity check failed");
  }
}

// ---- code signature ----

namespace {

constexpr std::chrono::seconds kCodesignLimit{10};

}  // namespace

void verify_signed(const fs::path& item) {
  const std::string path = item.string();
  if (!tidewick::valid_utf8(path)) throw Error("Invalid component path");
  const std::string details = platform::code_signature(path, kCodesignLimit);
  if (!tidewick::valid_utf8(details)) throw Error("Code signature details are not valid UTF-8");
  // The details must hold a line equal to TeamIdentifier= followed by the build's team identifier,
  // byte for byte.
  const std::string wanted = "TeamIdentifier=" + std::string(team_identifier());
  std::string_view rest = details;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A CR is dropped only from lines that ended with a newline, so CRLF output matches while a
    // final unterminated line keeps any CR.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return;
  }
  throw Error("Transcription signer is invalid");
}

// The signature is checked on the helper app bundle, not on the component directory itself.
void verify_signature(const fs::path& component_dir) { verify_signed(component_dir / "TidewickVoice.app"); }

}  // namespace transcription
