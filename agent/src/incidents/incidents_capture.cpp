// Reports of failed operations and of unrecoverable failures.
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "agent/src/api.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/runtime_send_helper.hpp"
#include "agent/src/transport.hpp"
#include "common/log.hpp"
#include "common/stack.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace incidents {

using tidewick::Error;

namespace {

constexpr std::size_t kMaxFrames = 48;

// Only an outbox id of exactly 40 lowercase hexadecimal characters is kept; any other id is left
// out of the report.
bool is_outbox_id(std::string_view id) {
  return id.size() == 40 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A frame number: decimal digits, optionally after one '+', within 32 bits.
bool is_frame_number(std::string_view text) {
  // Accepts "12" and "+3". It rejects "-1", "+" and "4294967296", the last because from_chars
  // reports it out of 32-bit range.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint32_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size();
}

// The class of a failure of the HTTP client.
std::string http_client_class(const transport::CurlFailure& failure) {
  // Timeouts, connection failures and undecodable replies get their own classes; any other
  // transfer failure is classed "http".
  switch (transport::kind(failure)) {
    case transport::FailureKind::timed_out:
      return "timeout";
    case transport::FailureKind::no_connection:
      return "connection";
    case transport::FailureKind::undecodable:
      return "response_decode";
    case transport::FailureKind::other:
      break;
  }
  return "http";
}

// Settings of the panic report; set once and kept until the process ends.
const config::Config* panic_settings = nullptr;
// Set by the first thread to reach the terminate handler. Any later thread sees true and waits for
// that one to abort the process.
std::atomic<bool> panicking{false};

[[noreturn]] void report_panic() noexcept {
  if (panicking.exchange(true)) {
    // Another thread is reporting and will end the process.
    for (;;) ::pause();
  }
  // Every exception from storing the report is caught, so the handler always reaches abort and
  // leaves a line on stderr.
  try {
    capture_failure(*panic_settings, kPanicKind, nullptr, std::nullopt, std::nullopt, std::nullopt);
  } catch (...) {
    tidewick::write_stderr_line("crash_report_storage_unavailable");
  }
  tidewick::write_stderr_line("tidewick_worker_panicked");
  std::abort();
}

}  // namespace

std::vector<Frame> stack_frames(std::string_view rendered) {
  std::vector<Frame> frames;
  while (!rendered.empty() && frames.size() < kMaxFrames) {
    const auto newline = rendered.find('\n');
    // The text is split on '\n'. A trailing '\r' is removed only from lines that end in a newline,
    // so CRLF text is read like LF text.
    std::string_view line = rendered.substr(0, newline);
    rendered = newline == std::string_view::npos ? std::string_view() : rendered.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    const auto separator = line.find(": ");
    // Only lines of the form "N: name" with a valid frame number count. For example, "  3:
    // incidents::classify" gives a frame with symbol "incidents::classify" in image TidewickAgent.
    // The 48-frame cap counts accepted frames only.
    if (separator == std::string_view::npos || !is_frame_number(line.substr(0, separator))) continue;
    const std::string_view name = line.substr(separator + 2);
    if (!technical(name)) continue;
    frames.push_back(Frame{"TidewickAgent", std::nullopt, std::nullopt, std::string(name)});
  }
  return frames;
}

// With no recognised cause the class stays "operation". Only a transfer failure clears an HTTP
// status. So a service status above an inner system error ends as class "io" with both the status
// and the OS error code set.
void classify(const Error& error, Incident& report) {
  report.error_class = "operation";
  const auto& causes = error.causes();
  // Outermost first; an inner match overwrites what an outer one set.
  for (auto cause = causes.rbegin(); cause != causes.rend(); ++cause) {
    if (const auto* status = std::any_cast<api::ServiceStatus>(&*cause)) {
      report.error_class = "http";
      report.http_status = status->status;
    } else if (const auto* client = std::any_cast<transport::CurlFailure>(&*cause)) {
      // Transfer failures carry no reply status.
      report.error_class = http_client_class(*client);
      report.http_status.reset();
    } else if (const auto* system = std::any_cast<tidewick::SystemError>(&*cause)) {
      report.error_class = "io";
      report.os_error_code = system->number;
    } else if (const auto* result = std::any_cast<sqlite::ResultCode>(&*cause)) {
      report.error_class = "sqlite";
      report.sqlite_code = result->extended;
    }
  }
}

void capture_failure(const config::Config& settings, std::string_view kind, const Error* error,
                     std::optional<diagnostics::Code> operation, std::optional<std::string> outbox_id,
                     std::optional<diagnostics::SendRouting> routing) {
  Incident report = report_template(kind, settings);
  // The frames default to the stack where the capture happens. The error's own stack replaces them
  // when it yields at least one frame.
  report.frames = stack_frames(tidewick::render_stack());
  report.operation = operation;
  report.send_routing = std::move(routing);
  if (outbox_id && is_outbox_id(*outbox_id)) report.outbox_id = std::move(outbox_id);
  if (error != nullptr) {
    if (auto made_at = stack_frames(error->stack()); !made_at.empty()) report.frames = std::move(made_at);
    if (const auto* stage = error->find<diagnostics::SendStage>()) report.send_stage = *stage;
    classify(*error, report);
    // This runs after classify, so a helper exit's platform error code overrides any OS error code
    // taken from a system error cause.
    if (const auto* exit = error->find<runtime::SendHelperExit>()) {
      report.exit_status = exit->status;
      report.os_error_code = exit->apple_error;
      report.messages_step = exit->messages_step;
      report.dispatch_outcome = exit->dispatch_outcome;
    }
  }
  const std::string scope_text = scope(settings);
  // Each capture opens the queue afresh, which also applies the purge and the session row. A full
  // queue throws out of this function.
  Queue queue = Queue::open(queue_path(), scope_text);
  queue.insert(scope_text, report);
}

void install_panic_hook(config::Config settings) {
  // A heap copy that is never freed, so the handler can read it at any moment. It is set before
  // the handler is installed, so the handler never sees null.
  panic_settings = new config::Config(std::move(settings));  // lives as long as the process
  std::set_terminate(report_panic);
}

}  // namespace incidents
