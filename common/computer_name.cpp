/*
 * Finds the computer's display name. It reads /etc/machine-info, takes the last PRETTY_HOSTNAME
 * assignment and unquotes its value with env_value. It falls back to the kernel host name when the
 * file is missing or yields no non-empty pretty name. pretty_hostname only parses text it is
 * given, while computer_name touches the file and decides which read failures end the call.
 */
#include "common/computer_name.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/error.hpp"
#include "common/file.hpp"

namespace tidewick {

namespace {

constexpr const char* kMachineInfo = "/etc/machine-info";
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
      // An unclosed single quote takes the rest of the value, so 'ab gives ab, and nothing inside
      // single quotes is escaped.
      value.append(raw.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      i = close == std::string_view::npos ? raw.size() : close;
      kept = value.size();
    } else if (c == '"') {
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          // Only the four listed characters lose their backslash. Inside double quotes \$ becomes
          // $, while \n stays as the two characters backslash and n.
          if (kQuotedEscapes.find(raw[i + 1]) == std::string_view::npos) value.push_back('\\');
          ++i;
        }
        value.push_back(raw[i]);
      }
      // Quoted text always counts as kept, so blanks inside quotes survive: 'a ' followed by
      // spaces gives "a " with one space.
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
    // For an all-blank key, find_last_not_of returns npos and npos + 1 wraps to zero, so the key
    // becomes empty and the line is skipped.
    key.remove_suffix(key.size() - std::min(key.size(), key.find_last_not_of(kBlank) + 1));
    if (key != "PRETTY_HOSTNAME") continue;
    std::string_view raw = line.substr(equals + 1);
    raw.remove_prefix(std::min(raw.size(), raw.find_first_not_of(kBlank)));
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    found = env_value(raw);  // the last assignment wins
  }
  // Because the last assignment wins, a later empty PRETTY_HOSTNAME= hides an earlier name and
  // yields none.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw system_error(errno);
  return name;
}

std::string computer_name() {
  try {
    if (auto pretty = pretty_hostname(read_file(kMachineInfo))) return *pretty;
  } catch (const Error& error) {
    const auto* cause = error.find<SystemError>();
    if (cause == nullptr || cause->number != ENOENT) throw;
  }
  return host_name();
}

}  // namespace tidewick
