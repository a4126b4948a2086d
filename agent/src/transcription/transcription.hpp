// Voice transcription: the user's settings, the downloadable voice component
// (its manifest, integrity and signature checks and installation), the
// transcription of voice messages and the `transcription` command.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/media_attachment.hpp"
#include "common/json.hpp"

namespace transcription {

// Spoken languages a user can choose, compared byte for byte.
inline constexpr std::array<std::string_view, 12> kLanguages = {"auto", "en", "es", "fr", "de", "it",
                                                                "pt",   "ja", "zh", "ko", "ar", "hi"};
bool supported_language(std::string_view code);

// Build configuration: where packages and model files come from and who signs the helper.
std::string_view package_base();  // ends in "components/"
std::string_view model_hub();     // https origin, no trailing "/"
std::string_view team_identifier();
std::string_view model_revision();      // argmaxinc/whisperkit-coreml
std::string_view tokenizer_revision();  // openai/whisper-tiny

// transcription.json in the configuration directory.
struct Settings {
  bool enabled = false;
  std::string language = "auto";
};

// The settings file; a missing file gives the defaults.
Settings settings();
void save_settings(const Settings& value);

// A model file fetched separately at installation.
struct Download {
  std::string url;
  std::uint64_t size = 0;
};

// voice-component.json, shipped in the app bundle's Resources.
struct Manifest {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t unpacked_size = 0;
  std::map<std::string, std::string> files;  // relative path -> SHA-256
  std::map<std::string, Download> downloads;

  // Errors are the JSON reader's.
  static Manifest parse(std::string_view text);
};

// The manifest of the running app, found from the executable's own path.
Manifest manifest();
// The component directory of `value`: components/voice-tiny-v1-{first 16 of sha256}.
std::filesystem::path component_of(const Manifest& value);
// The component directory of the running app's manifest.
std::filesystem::path component();

// A relative path of ordinary names only; anything else is "Unsafe component path".
std::filesystem::path safe_path(std::string_view text);
// Lower-case hexadecimal SHA-256 of a file, read in 64 KiB pieces.
std::string digest(const std::filesystem::path& path);
// Checks every listed file under `root`: a regular file with the listed digest.
void verify_files(const std::filesystem::path& root, const Manifest& value);

// The maker's code signature on an app bundle or program, checked by the
// bundle's codesign (platform::code_signature).
void verify_signed(const std::filesystem::path& item);
// verify_signed on the helper app inside a component directory.
void verify_signature(const std::filesystem::path& component_dir);

// Makes sure the component of `value` is present and passed both checks in this run.
void install(const Manifest& value);

// The program inside a component, which must be listed in the manifest's files.
inline constexpr std::string_view kProgram = "TidewickVoice.app/Contents/MacOS/whisperkit-cli";

// The transcript of the first audio attachment of one message: none when
// transcription is off, no attachment is audio or the transcript is empty.
// Message delivery uses it as the message body; errors fail that delivery.
std::optional<std::string> transcribe(const std::vector<media::Attachment>& attachments);

// The `transcription` command: `args` are the words after "transcription".
tidewick::Json execute(const std::vector<std::string>& args);

}  // namespace transcription
