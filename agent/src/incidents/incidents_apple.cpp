// Import of the platform's crash reports of the system's own programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "agent/src/incidents/incidents.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/store.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace incidents {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

namespace {

// The 8 MiB cap applies twice: to the size reported by lstat before a file is opened, and to the
// bytes actually read. This catches a file that grows between the two checks.
constexpr std::size_t kMaxReport = 8'388'608;    // 8 MiB
// A crash file is imported only if its capture time falls within this window, measured back from
// now, as well as after the session start.
constexpr std::int64_t kMaxAgeMs = 604'800'000;  // 7 days
constexpr std::size_t kMaxFrames = 48;
constexpr std::string_view kAppBundleId = "com.corviworks.tidewick";

// Prefixes of the crash file names that are examined; any other file in the folder is skipped
// silently. A name must also end in ".ips", so "TidewickAgent-x.ips" passes and
// "TidewickAgent-x.crash" does not.
constexpr std::array<std::string_view, 3> kNamePrefixes = {"Tidewick-", "TidewickAgent-", "sendhelm-"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// The extent of the JSON value at the start of `text` (no leading space). A
// value that never closes runs to the end; the parser then names the fault.
std::size_t value_extent(std::string_view text) {
  // Objects, arrays and strings are scanned by bracket depth, and brackets inside strings are
  // ignored. A backslash skips the next character, so an escaped quote does not end the string.
  if (text.front() == '{' || text.front() == '[' || text.front() == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // The scan does not check that brackets match in kind: an object closed by ']' still ends
        // the extent here. The parser then rejects the text.
        if (--depth <= 0) return i + 1;
      }
    }
    return text.size();
  }
  // A bare scalar such as true or 123 runs until whitespace or a delimiter. The minimum of 1 hands
  // a lone delimiter such as ',' to the parser, which then reports the error.
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end]) &&
         std::string_view("{}[],:\"").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return std::max<std::size_t>(end, 1);
}

// The next JSON document of a sequence, or none at the end of the text.
std::optional<Json> next_document(std::string_view& text) {
  text = skip_space(text);
  if (text.empty()) return std::nullopt;
  const std::size_t extent = value_extent(text);
  Json document = tidewick::parse_json(text.substr(0, extent));
  text.remove_prefix(extent);
  return document;
}

// Gives null rather than throwing for a non-object or a missing key, so each caller decides which
// absences are errors.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json* member(const Json& object, std::string_view key, std::string_view inner) {
  const Json* outer = member(object, key);
  return outer ? member(*outer, inner) : nullptr;
}

std::optional<std::string> string_member(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A text from the crash file, kept only when it passes the privacy filter.
std::optional<std::string> technical_member(const Json* value) {
  auto text = string_member(value);
  if (text && !technical(*text)) text.reset();
  return text;
}

// Only integral JSON numbers of zero or more are accepted. A negative number, a float or a string
// gives none.
std::optional<std::uint64_t> non_negative(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

// Reads the stack of the thread that crashed. Each frame's imageIndex selects an entry of
// usedImages, which supplies the image name and uuid. An image name that fails the privacy filter
// rejects the whole report. A uuid or symbol that fails it is only dropped. At most 48 frames are
// kept.
std::vector<Frame> crashed_thread_frames(const Json& body) {
  const auto thread = non_negative(member(body, "faultingThread"));
  if (!thread) throw Error("Crashed thread unavailable");
  const Json* images = member(body, "usedImages");
  if (images == nullptr || !images->is_array()) throw Error("Crash images unavailable");
  const Json* threads = member(body, "threads");
  const Json* frames = nullptr;
  // faultingThread must index an existing thread; an out-of-range index ends in the frames error
  // below.
  if (threads != nullptr && threads->is_array() && *thread < threads->size())
    frames = member((*threads)[*thread], "frames");
  if (frames == nullptr || !frames->is_array()) throw Error("Crash frames unavailable");

  std::vector<Frame> out;
  for (const Json& frame : *frames) {
    if (out.size() == kMaxFrames) break;
    const auto index = non_negative(member(frame, "imageIndex"));
    if (!index) throw Error("Crash image index unavailable");
    if (*index >= images->size()) throw Error("Crash image unavailable");
    const Json& image = (*images)[*index];
    const auto name = technical_member(member(image, "name"));
    if (!name) throw Error("Crash image name unavailable");
    out.push_back(Frame{*name, technical_member(member(image, "uuid")), non_negative(member(frame, "imageOffset")),
                        technical_member(member(frame, "symbol"))});
  }
  return out;
}

bool has_report_name(std::string_view name) {
  return name.ends_with(".ips") && std::any_of(kNamePrefixes.begin(), kNamePrefixes.end(),
                                               [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Walks two levels up from the running executable. For example,
// .../X.app/Contents/MacOS/TidewickAgent gives .../X.app/Contents. An executable directly in the
// root or with no parent gives none, and then no sendhelm crash counts as ours.
std::optional<fs::path> bundle_contents() {
  fs::path executable;
  try {
    executable = platform::executable_path();
  } catch (const Error& error) {
    throw Error("Diagnostic uploader path unavailable", *error.find<tidewick::SystemError>());
  }
  const fs::path folder = executable.parent_path();
  if (folder.empty() || folder == folder.root_path()) return std::nullopt;
  return folder.parent_path();
}

std::int64_t modified_ms(const struct stat& info) {
  // Whole seconds become milliseconds, and the nanosecond part is truncated to milliseconds. For
  // example, 5 s and 999,999 ns give 5000 ms.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// The file's bytes, at most one more than the limit; links are never followed.
std::string read_report(const fs::path& path) {
  // O_NOFOLLOW makes open fail on a symbolic link. O_NONBLOCK keeps open from waiting on a FIFO,
  // which fstat then rejects as not a regular file.
  const tidewick::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) throw tidewick::system_error(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw tidewick::system_error(errno);
  if (!S_ISREG(info.st_mode)) throw Error("Apple crash report is not a file");
  // Reading one byte past the limit is what lets an oversized file be told apart from one of
  // exactly 8 MiB.
  std::string content = tidewick::read_up_to(file.get(), kMaxReport + 1);
  if (content.size() > kMaxReport) throw Error("Apple crash report exceeds limit");
  return content;
}

// ---- the capture time ----

class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  // Consumes exactly `count` digits. It throws "premature end of input" if the text runs out, and
  // "input contains invalid characters" on a non-digit.
  int digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + digit();
    return value;
  }
  void literal(char expected) {
    if (at_end()) throw Error("premature end of input");
    if (text_.front() != expected) throw Error("input contains invalid characters");
    text_.remove_prefix(1);
  }
  // Consumes the character only when it is next, for the optional parts of the format.
  bool accept(char c) {
    if (at_end() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool next_is_digit() const { return !at_end() && text_.front() >= '0' && text_.front() <= '9'; }
  bool at_end() const { return text_.empty(); }

 private:
  int digit() {
    if (at_end()) throw Error("premature end of input");
    if (!next_is_digit()) throw Error("input contains invalid characters");
    const int value = text_.front() - '0';
    text_.remove_prefix(1);
    return value;
  }
  std::string_view text_;
};

void in_range(int value, int low, int high) {
  if (value < low || value > high) throw Error("input is out of range");
}

}  // namespace

std::int64_t parse_capture_time(std::string_view text) {
  TimeReader reader(text);
  const int year = reader.digits(4);
  reader.literal('-');
  const int month = reader.digits(2);
  reader.literal('-');
  const int day = reader.digits(2);
  reader.literal(' ');
  const int hour = reader.digits(2);
  reader.literal(':');
  const int minute = reader.digits(2);
  reader.literal(':');
  const int second = reader.digits(2);
  int millis = 0;
  if (reader.accept('.')) {
    // A '.' must be followed by at least one digit. Reading one digit here throws the matching
    // error when the text ends or holds something else.
    if (!reader.next_is_digit()) reader.digits(1);  // names the fault
    // Fraction digits are weighted 100, 10, 1 and then 0. ".5" gives 500 ms, and ".123456" gives
    // 123 ms, with the extra digits consumed but ignored.
    for (int place = 100; reader.next_is_digit(); place /= 10) millis += reader.digits(1) * place;
  }
  reader.literal(' ');
  int sign = 1;
  if (reader.accept('-')) {
    sign = -1;
  } else {
    reader.literal('+');
  }
  const int offset_hours = reader.digits(2);
  // The offset colon is optional, so "+02:00" and "+0200" read alike.
  reader.accept(':');
  const int offset_minutes = reader.digits(2);
  if (!reader.at_end()) throw Error("trailing input");

  in_range(month, 1, 12);
  in_range(hour, 0, 23);
  in_range(minute, 0, 59);
  // The day is checked by the calendar test below, which rejects day 0 and days past the month's
  // end.
  in_range(second, 0, 60);  // a leap second
  in_range(offset_hours, 0, 23);
  in_range(offset_minutes, 0, 59);
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) throw Error("input is out of range");
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  const std::int64_t local_seconds = days * 86'400 + hour * 3'600 + minute * 60 + second;
  const std::int64_t offset_seconds = sign * (offset_hours * 3'600 + offset_minutes * 60);
  // The offset is subtracted to reach UTC. For example, 12:00:00 at "+0200" becomes 10:00:00, that
  // is 7200 s fewer. A "-0500" offset instead adds 18,000 s.
  return (local_seconds - offset_seconds) * 1000 + millis;
}

// A crash file holds two JSON documents: a header carrying bug_type, then the crash body. Any
// third value is rejected. Errors from here are remembered per file by collect_apple, while none
// means the crash belongs to another installation.
std::optional<Incident> apple_report(std::string_view content, const std::optional<fs::path>& contents) {
  std::string_view rest = content;
  const std::optional<Json> header = next_document(rest);
  if (!header) throw Error("Apple crash metadata missing");
  const std::optional<Json> body = next_document(rest);
  if (!body) throw Error("Apple crash data missing");
  if (!skip_space(rest).empty()) throw Error("Unexpected Apple crash data");

  const auto process = string_member(member(*body, "procName"));
  if (!process) throw Error("Crash process unavailable");
  const auto executable = string_member(member(*body, "procPath"));
  if (!executable) throw Error("Crash executable unavailable");
  if (*process == "sendhelm") {
    // A helper of another installation is not ours to report.
    const fs::path path(*executable);
    if (!contents ||
        (path != *contents / "Resources/sendhelm-runtime/sendhelm" && path != *contents / "MacOS/sendhelm")) {
      return std::nullopt;
    }
  } else if (executable->find(".app/Contents/MacOS/") == std::string::npos || !executable->ends_with("/" + *process)) {
    throw Error("Crash executable is not an app helper");
  }
  const bool agent = *process == "TidewickAgent";
  const bool app = *process == "Tidewick";
  if (!agent && !app && *process != "sendhelm") throw Error("Not a Tidewick crash");
  if (app && string_member(member(*body, "bundleInfo", "CFBundleIdentifier")) != kAppBundleId) {
    throw Error("Crash bundle differs");
  }
  if (string_member(member(*header, "bug_type")) != "309") throw Error("Not an Apple crash report");
  const auto capture_time = string_member(member(*body, "captureTime"));
  if (!capture_time) throw Error("Crash time unavailable");

  Incident report;
  // The id hashes the whole file, so importing the same file again gives the same id, which the
  // queue ignores.
  report.id = crypto::sha256_hex(content);
  report.occurred_at = parse_capture_time(*capture_time);
  report.kind = "apple_crash";
  report.process = *process;
  if (agent) {
    report.app_version = technical_member(member(*header, "app_version"));
  } else if (app) {
    const Json* version = member(*body, "bundleInfo", "CFBundleShortVersionString");
    // For the app, the short version string must be present, yet it is still dropped if it fails
    // the privacy filter.
    if (!string_member(version)) throw Error("Crash app version unavailable");
    report.app_version = technical_member(version);
  }
  if (agent || app) report.build = technical_member(member(*body, "bundleInfo", "CFBundleVersion"));
  // Only sendhelm reports get an exit status. A signal code from 1 to 127 is stored negated, so
  // signal 11 becomes -11.
  if (!agent && !app && string_member(member(*body, "termination", "namespace")) == "SIGNAL") {
    const Json* code = member(*body, "termination", "code");
    const auto number = code ? tidewick::as_int64(*code) : std::nullopt;
    if (number && *number >= 1 && *number <= 127) report.exit_status = static_cast<std::int32_t>(-*number);
  }
  if (auto train = string_member(member(*body, "osVersion", "train"))) {
    std::string_view version = *train;
    while (version.starts_with("macOS ")) version.remove_prefix(6);
    if (technical(version)) report.os_version = std::string(version);
  }
  report.exception = technical_member(member(*body, "exception", "type"));
  report.frames = crashed_thread_frames(*body);
  return report;
}

void collect_apple(Queue& queue, const config::Config& settings, const fs::path& folder) {
  std::error_code failure;
  fs::directory_iterator entries(folder, failure);
  // A missing crash folder means nothing to import; other listing errors are raised.
  if (failure == std::errc::no_such_file_or_directory) return;
  if (failure) throw tidewick::system_error(failure.value());
  const std::optional<fs::path> contents = bundle_contents();
  const std::string scope_text = scope(settings);
  const std::int64_t since = queue.since(scope_text);

  // One bad file is remembered and skipped; the first such error is returned
  // once every other file has been imported.
  std::optional<Error> first_failure;
  const auto remember = [&](Error error) {
    if (!first_failure) first_failure = std::move(error);
  };
  for (; entries != fs::directory_iterator(); entries.increment(failure)) {
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    if (!tidewick::valid_utf8(name)) {
      remember(Error("Crash report name unavailable"));
      continue;
    }
    if (!has_report_name(name)) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      remember(tidewick::system_error(errno));
      continue;
    }
    // lstat does not follow links, so links and other non-regular entries are skipped. So are
    // files last modified before this pairing's session began.
    if (!S_ISREG(info.st_mode) || modified_ms(info) < since) continue;
    if (static_cast<std::uint64_t>(info.st_size) > kMaxReport) {
      remember(Error("Apple crash report exceeds limit"));
      continue;
    }
    std::optional<Incident> report;
    try {
      report = apple_report(read_report(path), contents);
    } catch (Error& error) {
      remember(std::move(error));
      continue;
    }
    if (!report) continue;
    const fs::path log = config::dir() / "agent.log";
    try {
      auto crumbs = breadcrumbs(log);
      // Only breadcrumbs logged at or before the crash time are kept. An unreadable log leaves the
      // breadcrumbs absent rather than empty.
      std::erase_if(crumbs, [&](const Breadcrumb& crumb) { return crumb.at > report->occurred_at; });
      report->breadcrumbs = std::move(crumbs);
    } catch (const Error&) {
      report->breadcrumbs.reset();
    }
    // The capture time decides freshness here, after the file time filtered above. A report from
    // before the session or older than 7 days is dropped without error.
    if (report->occurred_at < since || report->occurred_at < store::now() - kMaxAgeMs) continue;
    try {
      queue.insert(scope_text, *report);
    } catch (Error& error) {
      remember(std::move(error));
    }
  }
  // An error from listing the folder takes precedence over a remembered per-file error.
  if (failure) throw tidewick::system_error(failure.value());
  if (first_failure) throw std::move(*first_failure);
}

}  // namespace incidents
