// Incident reports: the agent's own failures and the platform's crash reports,
// kept in the queue support.sqlite and uploaded later by `diagnostics upload`.
// Nothing personal goes into a report: every text taken from the environment
// passes `technical` or is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/config.hpp"
#include "agent/src/diagnostics.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace incidents {

// The product version written into every report the agent makes about itself.
inline constexpr std::string_view kProductVersion = "2.9.1";

// One stack frame.
struct Frame {
  std::string image;
  std::optional<std::string> uuid;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> symbol;

  bool operator==(const Frame&) const = default;
};

// One diagnostic state change read back from the agent's log.
struct Breadcrumb {
  std::int64_t at = 0;
  diagnostics::Code code = diagnostics::Code::messages_database_unavailable;
  bool active = false;

  bool operator==(const Breadcrumb&) const = default;
};

// One incident report, fields in their declared (stored) order.
struct Incident {
  std::string id;
  std::int64_t occurred_at = 0;
  std::string kind;
  std::string process;
  std::optional<std::string> app_version;
  std::optional<std::string> build;
  std::optional<std::string> os_version;
  std::optional<std::string> error_class;
  std::optional<std::uint16_t> http_status;
  std::optional<std::int32_t> sqlite_code;
  std::optional<std::int32_t> os_error_code;
  std::optional<diagnostics::Code> operation;
  // The send members are left out of the JSON forms when absent.
  std::optional<diagnostics::SendStage> send_stage;
  std::optional<diagnostics::MessagesStep> messages_step;
  std::optional<diagnostics::DispatchOutcome> dispatch_outcome;
  std::optional<std::string> outbox_id;
  std::optional<diagnostics::SendRouting> send_routing;
  std::optional<std::int32_t> exit_status;
  std::optional<std::string> exception;
  std::vector<Frame> frames;                           // innermost first
  std::optional<std::vector<Breadcrumb>> breadcrumbs;  // none when the log could not be read

  bool operator==(const Incident&) const = default;
};

// The stored form: compact JSON, members in field order.
std::string stored_form(const Incident& incident);
// The sent form: the same members with every object's keys in ascending order.
tidewick::Json sent_form(const Incident& incident);
// Reads either form; a repeated or unknown member is an error.
Incident read_incident(std::string_view text);
// Identifies like reports: SHA-256 of the identifying members.
std::string signature(const Incident& incident);
// A breadcrumb object with exactly the keys at, code and active.
Breadcrumb read_breadcrumb(const tidewick::Json& value);

// The privacy filter: 1 to 512 bytes of printable ASCII without '@', '/' or '\'.
bool technical(std::string_view text) noexcept;

// The pairing scope: SHA-256 of the device token; "Tidewick is not paired" without one.
std::string scope(const config::Config& settings);

// The incident queue on one SQLite connection.
class Queue {
 public:
  // Opens (creating) the file, purges other pairings and reports older than
  // 7 days, and records the scope's session start on its first open.
  static Queue open(const std::filesystem::path& path, const std::string& scope);

  // Queues the report unless its id is known, a like report lies within
  // 5 minutes before it, or 32 reports already wait ("Crash report queue is full").
  void insert(const std::string& scope, const Incident& incident);
  // Up to three waiting reports, oldest first.
  std::vector<Incident> pending();
  // Marks one waiting report uploaded; "Crash acknowledgement unavailable" when it was not waiting.
  void mark_sent(const std::string& id);
  // When this pairing first opened the queue.
  std::int64_t since(const std::string& scope);

 private:
  explicit Queue(sqlite::Database db) : db_(std::move(db)) {}
  sqlite::Database db_;
};

// support.sqlite in the configuration directory.
std::filesystem::path queue_path();

// A new report of `kind` with the common members filled in: id, time, this
// process, versions and the breadcrumbs of agent.log.
Incident report_template(std::string_view kind, const config::Config& settings);

// The last 32 diagnostic lines of the log's last 32,768 bytes, oldest first.
std::vector<Breadcrumb> breadcrumbs(const std::filesystem::path& log);

// Opens the incident session of this process (the queue, purged, with its session row).
void begin(const config::Config& settings);

// Where reports are uploaded to, one at a time.
class IncidentSink {
 public:
  virtual ~IncidentSink() = default;
  // The service's reply object.
  virtual tidewick::Json send(const Incident& incident) = 0;
};

// Uploads one batch of waiting reports; returns how many were acknowledged.
int upload_pending(Queue& queue, IncidentSink& sink);

// The diagnostics command: `upload` or `capture-exit STATUS`.
tidewick::Json execute(config::Config settings, const std::vector<std::string>& words);

// ---- failure capture ----

// Queues a report of `kind` for a failed operation (or none), classified from
// the error's causes, with the send context of a failed send.
void capture_failure(const config::Config& settings, std::string_view kind, const tidewick::Error* error,
                     std::optional<diagnostics::Code> operation, std::optional<std::string> outbox_id,
                     std::optional<diagnostics::SendRouting> routing);

// The class and codes of an error, from its causes, outermost to innermost.
void classify(const tidewick::Error& error, Incident& report);

// Frames of a rendered stack ("N: function" lines), at most 48.
std::vector<Frame> stack_frames(std::string_view rendered);

// The report kind of an unrecoverable failure.
inline constexpr std::string_view kPanicKind = "worker_panic";

// From now on an unrecoverable failure (anything that reaches std::terminate)
// queues one report before the process ends.
void install_panic_hook(config::Config settings);

// ---- Apple crash reports ----

// Imports the crash reports of the system's own programs from `folder`.
void collect_apple(Queue& queue, const config::Config& settings, const std::filesystem::path& folder);

// One crash report file's content as a report, or none when it belongs to
// another installation. `contents` is the agent bundle's Contents folder.
std::optional<Incident> apple_report(std::string_view content, const std::optional<std::filesystem::path>& contents);

// "%Y-%m-%d %H:%M:%S%.f %z" as milliseconds since 1970.
std::int64_t parse_capture_time(std::string_view text);

}  // namespace incidents
