#include "platform.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>

#include "error.hpp"
#include "file.hpp"
#include "child.hpp"

namespace platform {

// ---- audio converter ----

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The demuxers of the audio files afconvert reads; pinning them keeps a file
// from choosing a playlist or script format that opens other files or URLs.
constexpr const char* kAudioFormats = "caf,amr,mov,mp3,wav,aiff,aac";

}  // namespace

child::Finished afconvert(const std::vector<std::string>& args, std::chrono::seconds limit) {
#ifdef TIDEWICK_TEST_SEAMS
  if (const char* fake = std::getenv("TIDEWICK_TEST_AFCONVERT"); fake != nullptr && *fake != '\0') {
    return child::command(fake, args, limit);
  }
#endif
  if (args.size() != 6 || args[0] != "-f" || args[1] != "m4af" || args[2] != "-d" || args[3] != "aac") {
    throw tidewick::Error("Helper failed");
  }
  const std::string& source = args[4];
  const std::string& output = args[5];
  return child::command(kFfmpeg,
                        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file",
                         "-format_whitelist", kAudioFormats, "-i", source, "-vn", "-c:a", "aac", "-f", "ipod", output},
                        limit);
}


// ---- computer name ----

namespace {

constexpr std::string_view kMachineInfo = "/etc/machine-info";
constexpr std::string_view kBlank = " \t";
// Characters a backslash escapes inside double quotes; before others it stays.
constexpr std::string_view kQuotedEscapes = "\"\\`$";

// One assignment's value: quoted parts joined, escapes resolved, unquoted
// white space at the end dropped.
std::string env_value(std::string_view raw) {
  std::string value;
  std::size_t kept = 0;  // length without unquoted trailing blanks
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\'') {
      const std::size_t close = raw.find('\'', i + 1);
      value.append(raw.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      i = close == std::string_view::npos ? raw.size() : close;
      kept = value.size();
    } else if (c == '"') {
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          if (kQuotedEscapes.find(raw[i + 1]) == std::string_view::npos) value.push_back('\\');
          ++i;
        }
        value.push_back(raw[i]);
      }
      kept = value.size();
    } else if (c == '\\') {
      if (i + 1 < raw.size()) value.push_back(raw[++i]);
      kept = value.size();
    } else {
      value.push_back(c);
      if (kBlank.find(c) == std::string_view::npos) kept = value.size();
    }
  }
  value.resize(kept);
  return value;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw tidewick::system_error(errno);
  return name;
}

}  // namespace

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> found;
  while (!machine_info.empty()) {
    const std::size_t end = machine_info.find('\n');
    std::string_view line = machine_info.substr(0, end);
    machine_info.remove_prefix(end == std::string_view::npos ? machine_info.size() : end + 1);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(kBlank)));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    key.remove_suffix(key.size() - std::min(key.size(), key.find_last_not_of(kBlank) + 1));
    if (key != "PRETTY_HOSTNAME") continue;
    std::string_view raw = line.substr(equals + 1);
    raw.remove_prefix(std::min(raw.size(), raw.find_first_not_of(kBlank)));
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    found = env_value(raw);  // the last assignment wins
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string computer_name(std::chrono::seconds limit) {
#ifdef TIDEWICK_TEST_SEAMS
  if (const char* stand_in = std::getenv("TIDEWICK_TEST_SCUTIL")) {
    return child::command(stand_in, {"--get", "ComputerName"}, limit).out;
  }
#endif
  (void)limit;  // reading a file and asking the kernel have nothing to wait for
  try {
    if (auto pretty = pretty_hostname(tidewick::read_file(std::string(kMachineInfo)))) return *pretty;
  } catch (const tidewick::Error& error) {
    const auto* cause = error.find<tidewick::SystemError>();
    if (cause == nullptr || cause->number != ENOENT) throw;
  }
  return host_name();
}

void fault_point(std::string_view point) {
#ifdef TIDEWICK_TEST_SEAMS
  const char* fault = std::getenv("TIDEWICK_TEST_FAULT");
  if (fault != nullptr && point == fault) ::raise(SIGKILL);
#else
  (void)point;
#endif
}

}  // namespace platform
