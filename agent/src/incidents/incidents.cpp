// Report templates, breadcrumbs, the incident session, uploads and the
// diagnostics command.
#include "agent/src/incidents/incidents.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/src/api.hpp"
#include "agent/src/store.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace incidents {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

namespace {

// The log tail holds at most 32,768 bytes, and at most 32 breadcrumbs are kept, the newest ones.
constexpr std::size_t kLogTail = 32'768;
constexpr std::size_t kMaxBreadcrumbs = 32;
constexpr std::string_view kDiagnosticPrefix = R"({"tidewickDiagnostic":)";

// The last `limit` bytes of the file, and whether it held more.
std::pair<std::string, bool> read_tail(const fs::path& path, std::size_t limit) {
  const tidewick::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw tidewick::system_error(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw tidewick::system_error(errno);
  // A negative size counts as 0. For a 40,000-byte log and a limit of 32,768, the code seeks to
  // byte 7,232, reads 32,768 bytes and reports cut as true.
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  const bool cut = size > limit;
  if (cut && ::lseek(file.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) throw tidewick::system_error(errno);
  return {tidewick::read_up_to(file.get(), std::min(size, limit)), cut};
}

// build: 1 to 20 ASCII digits; osVersion: any text that passes the filter.
void read_support_context(Incident& report) {
  Json context;
  try {
    // Any Error reading or parsing the file, a non-object document, or a field of the wrong type
    // leaves build and os_version unset.
    context = tidewick::parse_json(tidewick::read_regular_file(config::dir() / "support-context.json"));
  } catch (const Error&) {
    return;  // unreadable: both stay null
  }
  if (!context.is_object()) return;
  if (const auto build = context.find("build"); build != context.end() && build->is_string()) {
    const auto& text = build->get_ref<const std::string&>();
    // For example, "12345" is accepted, while "", "12a" or a 21-digit string is rejected.
    if (!text.empty() && text.size() <= 20 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      report.build = text;
    }
  }
  if (const auto os = context.find("osVersion"); os != context.end() && os->is_string()) {
    if (technical(os->get_ref<const std::string&>())) report.os_version = os->get<std::string>();
  }
}

// The service acknowledged exactly this report.
bool acknowledged(const Json& reply, const std::string& id) {
  const auto ok = reply.find("ok");
  const auto reply_id = reply.find("id");
  // Requires ok to be true and the id to equal this report's id; ok with any other id counts as
  // not acknowledged.
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>() && reply_id != reply.end() && reply_id->is_string() &&
         reply_id->get_ref<const std::string&>() == id;
}

// The cloud client as the queue's sink.
class ServiceSink final : public IncidentSink {
 public:
  explicit ServiceSink(api::Api& api) : api_(api) {}
  Json send(const Incident& incident) override {
    return api_.json("POST", "/v1/devices/incidents", sent_form(incident));
  }

 private:
  api::Api& api_;
};

Json capture_exit(Queue& queue, const std::string& scope_text, const config::Config& settings,
                  const std::vector<std::string>& words) {
  Incident report = report_template("worker_exit", settings);
  if (words.size() < 2) throw Error("Exit status required");
  // Only words[1] is read; any words after it are ignored.
  report.exit_status = tidewick::parse_int32(words[1]);
  queue.insert(scope_text, report);
  return Json{{"ok", true}};
}

Json upload(Queue& queue, config::Config settings) {
  const fs::path folder = config::home() / "Library/Logs/DiagnosticReports";
  // A failure importing crash reports is held while pending reports still upload, then rethrown.
  // An upload error thrown first takes its place.
  std::optional<Error> import_failure;
  try {
    collect_apple(queue, settings, folder);
  } catch (Error& error) {
    import_failure = std::move(error);
  }
  api::Api api(std::move(settings));
  ServiceSink sink(api);
  const int uploaded = upload_pending(queue, sink);
  if (import_failure) throw std::move(*import_failure);
  return Json{{"ok", true}, {"uploaded", uploaded}};
}

}  // namespace

bool technical(std::string_view text) noexcept {
  // Accepts 1 to 512 printable ASCII characters, space through tilde, excluding '@', '/' and '\\'.
  if (text.empty() || text.size() > 512) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= ' ' && c <= '~' && c != '@' && c != '/' && c != '\\'; });
}

Incident report_template(std::string_view kind, const config::Config& settings) {
  Incident report;
  report.occurred_at = store::now();
  const std::string scope_text = scope(settings);
  // The id derives from scope, kind, occurrence time and process id.
  report.id = crypto::sha256_hex(fmt::format("{}:{}:{}:{}", scope_text, kind, report.occurred_at, ::getpid()));
  report.kind = kind;
  report.process = "TidewickAgent";
  report.app_version = std::string(unicode::trim(kProductVersion));
  read_support_context(report);
  const fs::path log = config::dir() / "agent.log";
  try {
    report.breadcrumbs = breadcrumbs(log);
  } catch (const Error&) {
    // A log that cannot be read or parsed leaves the report without breadcrumbs instead of failing
    // the report.
    report.breadcrumbs.reset();
  }
  return report;
}

std::vector<Breadcrumb> breadcrumbs(const fs::path& log) {
  auto [tail, cut] = read_tail(log, kLogTail);
  if (!tidewick::valid_utf8(tail)) throw Error("Agent log is not UTF-8 text");
  std::string_view rest = tail;
  if (cut) {
    // The first line of a cut tail is usually a fragment.
    const auto newline = rest.find('\n');
    // A cut tail with no newline at all leaves nothing to scan.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  std::vector<Breadcrumb> crumbs;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // A trailing carriage return is stripped only from lines ended by a newline; the last,
    // unterminated line keeps it.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Lines without the prefix are skipped. A line that has the prefix but fails to parse throws,
    // which fails every breadcrumb.
    if (line.size() < kDiagnosticPrefix.size() || !line.starts_with(kDiagnosticPrefix)) continue;
    const Json document = tidewick::parse_json(line);
    const auto member = document.find("tidewickDiagnostic");
    if (member == document.end()) throw Error("missing field `tidewickDiagnostic`");
    crumbs.push_back(read_breadcrumb(*member));
  }
  if (crumbs.size() > kMaxBreadcrumbs) crumbs.erase(crumbs.begin(), crumbs.end() - kMaxBreadcrumbs);
  return crumbs;
}

// Opens the queue for this scope and drops it at once, so an error opening it surfaces here.
void begin(const config::Config& settings) { Queue::open(queue_path(), scope(settings)); }

int upload_pending(Queue& queue, IncidentSink& sink) {
  int uploaded = 0;
  // Stops at the first reply that is not acknowledged. Earlier reports stay marked sent, while
  // that one and any later ones remain pending.
  for (const Incident& report : queue.pending()) {
    const Json reply = sink.send(report);
    if (!acknowledged(reply, report.id)) throw Error("Crash report acknowledgement differs");
    queue.mark_sent(report.id);
    ++uploaded;
  }
  return uploaded;
}

Json execute(config::Config settings, const std::vector<std::string>& words) {
  if (words.empty()) throw Error("Diagnostic action required");
  const std::string scope_text = scope(settings);
  Queue queue = Queue::open(queue_path(), scope_text);
  // upload must stand alone; capture-exit checks its own arguments.
  if (words[0] == "upload" && words.size() == 1) return upload(queue, std::move(settings));
  if (words[0] == "capture-exit") return capture_exit(queue, scope_text, settings, words);
  throw Error("Invalid diagnostic command");
}

}  // namespace incidents
