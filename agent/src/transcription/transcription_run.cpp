// Transcribing a voice message with the installed component, and the
// `transcription` command.
#include <cerrno>
#include <chrono>

#include "agent/src/child.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "agent/src/transcription/transcription_internal.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/temporary.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace transcription {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

namespace {

// The time limit handed to child::command for one run of the program.
constexpr std::chrono::seconds kProgramLimit{90};

// The first attachment whose MIME type begins with "audio/". The pointer refers into `attachments`
// and is valid only while that vector is.
const media::Attachment* first_audio(const std::vector<media::Attachment>& attachments) {
  for (const media::Attachment& attachment : attachments) {
    if (attachment.mime.size() >= 6 && attachment.mime.starts_with("audio/")) return &attachment;
  }
  return nullptr;
}

// Rejects a path whose bytes are not valid UTF-8, before it is passed to the program as an
// argument.
void require_utf8(const fs::path& path, const char* message) {
  if (!tidewick::valid_utf8(path.string())) throw Error(message);
}

// The audio file's name without its last extension, as the program names its report.
std::string report_stem(const fs::path& audio) {
  // Examples: "note.voice.m4a" gives "note.voice", ".hidden" stays ".hidden" because a dot at
  // position 0 is not treated as an extension, and "clip" stays "clip".
  const std::string name = audio.filename().string();
  if (name.empty() || name == "." || name == "..") throw Error("Missing audio name");
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return unicode::lossy_utf8(stem);
}

// An unreadable report keeps its error with added context. The report must be an object with a
// string "text", and text that is empty after unicode::trim counts as no transcript.
std::optional<std::string> read_report(const fs::path& file) {
  std::string text;
  try {
    text = tidewick::read_file(file);
  } catch (Error& error) {
    throw std::move(error).context("Transcription report unavailable");
  }
  const Json report = tidewick::parse_json(text);
  if (!report.is_object() || !report.contains("text") || !report["text"].is_string()) {
    throw Error("Transcription report malformed");
  }
  const std::string_view trimmed = unicode::trim(report["text"].get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The order matters. A message without audio, or with transcription disabled, returns nothing
// before the component is touched. Otherwise the files are verified against the manifest, kProgram
// must be listed, and the signature and language are checked before anything runs.
std::optional<std::string> transcribe(const std::vector<media::Attachment>& attachments) {
  // Settings are read only for a message that holds audio, so a damaged
  // settings file never stands in the way of other messages.
  const media::Attachment* audio = first_audio(attachments);
  if (audio == nullptr) return std::nullopt;
  const Settings current = settings();
  if (!current.enabled) return std::nullopt;

  const Manifest listed = manifest();
  const fs::path dir = component_of(listed);
  verify_files(dir, listed);
  // The program is run only once its own digest has been checked.
  if (!listed.files.contains(std::string(kProgram))) throw Error("Transcription program is not listed");
  verify_signature(dir);
  if (!supported_language(current.language)) throw Error("Invalid transcription language");

  std::error_code failure;
  const fs::path temporary = fs::temp_directory_path(failure);
  if (failure) throw tidewick::system_error(failure.value());
  // The report directory is made fresh under the system temporary directory for each run.
  const tidewick::ScratchDirectory report_dir(temporary, "tidewick-voice-");
  const fs::path model = dir / "model";
  const fs::path tokenizer = dir / "tokenizer";
  require_utf8(audio->path, "Invalid audio path");
  require_utf8(model, "Invalid model path");
  require_utf8(tokenizer, "Invalid tokenizer path");
  require_utf8(report_dir.path(), "Invalid report path");

  std::vector<std::string> args = {"transcribe",           "--audio-path",
                                   audio->path.string(),   "--model-path",
                                   model.string(),         "--download-tokenizer-path",
                                   tokenizer.string(),     "--endpoint",
                                   "https://127.0.0.1:9",  "--skip-special-tokens",
                                   "--without-timestamps", "--report",
                                   "--report-path",        report_dir.path().string()};
  // "auto" passes no --language, so the choice of language is left to the program.
  if (current.language != "auto") {
    args.push_back("--language");
    args.push_back(current.language);
  }
  // The program names its report after the audio file's stem, so the name read back is built the
  // same way by report_stem.
  child::command((dir / std::string(kProgram)).string(), args, kProgramLimit);
  return read_report(report_dir.path() / (report_stem(audio->path) + ".json"));
}

// ---- the command ----

namespace {

// The archive size plus every listed download, which is the figure status reports.
std::uint64_t download_bytes(const Manifest& listed) {
  std::uint64_t total = listed.size;
  for (const auto& [name, entry] : listed.downloads) total += entry.size;
  return total;
}

Json status() {
  const Settings current = settings();
  const Manifest listed = manifest();
  const fs::path dir = component_of(listed);
  std::error_code failure;
  const bool present = fs::exists(dir, failure);
  if (failure) throw tidewick::system_error(failure.value());
  // Files are verified only when the component directory exists, so a component that is not
  // installed is reported as such rather than as an error.
  if (present) verify_files(dir, listed);
  Json out = Json::object();
  out["downloadBytes"] = download_bytes(listed);
  out["enabled"] = current.enabled;
  out["installed"] = present;
  out["language"] = current.language;
  return out;
}

// Without "--apply" anywhere in `args`, this only reports the archive size and that applying is
// needed. With it, settings are saved only after install returns.
Json enable(const std::vector<std::string>& args) {
  if (args.size() < 2) throw Error("Language required");
  const std::string& language = args[1];
  if (!supported_language(language)) throw Error("Unsupported transcription language");
  const Manifest listed = manifest();
  Json out = Json::object();
  out["language"] = language;
  if (std::find(args.begin(), args.end(), "--apply") == args.end()) {
    out["downloadBytes"] = listed.size;
    out["requiresApply"] = true;
    return out;
  }
  install(listed);
  save_settings(Settings{true, language});
  out["enabled"] = true;
  out["ok"] = true;
  return out;
}

Json disable() {
  // The saved language is kept, so a later enable does not lose it.
  save_settings(Settings{false, settings().language});
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

// Checks that transcription is enabled before it checks the arguments. The file is labelled
// "audio/mp4" whatever it holds, so first_audio always picks it.
Json transcribe_file(const std::vector<std::string>& args) {
  if (!settings().enabled) throw Error("Voice transcription is disabled");
  if (args.size() < 2) throw Error("Audio file required");
  const fs::path audio = args[1];
  std::error_code failure;
  if (!fs::is_regular_file(audio, failure)) throw Error("Audio file unavailable");
  std::vector<media::Attachment> one;
  one.push_back(media::Attachment{audio, "audio", "audio/mp4", std::nullopt});
  const std::optional<std::string> text = transcribe(one);
  Json out = Json::object();
  // A transcript that is empty after trimming becomes a JSON null.
  out["text"] = text ? Json(*text) : Json(nullptr);
  return out;
}

}  // namespace

// An empty argument list falls through to the unknown-command error.
Json execute(const std::vector<std::string>& args) {
  const std::string action = args.empty() ? std::string() : args[0];
  if (action == "status") return status();
  if (action == "enable") return enable(args);
  if (action == "disable") return disable();
  if (action == "transcribe") return transcribe_file(args);
  if (action == "prepare") return prepare(args);
  if (action == "bind-runtime") return bind_runtime(args);
  throw Error("Unknown transcription command");
}

}  // namespace transcription
