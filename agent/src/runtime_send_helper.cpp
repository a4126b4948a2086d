// Running the send helper and reading the exit report of a failed run.
#include "agent/src/runtime_send_helper.hpp"

#include <cstdlib>
#include <utility>

#include "agent/src/api.hpp"
#include "agent/src/child.hpp"
#include "agent/src/platform.hpp"
#include "common/error.hpp"

namespace runtime {

using diagnostics::DispatchOutcome;
using diagnostics::MessagesStep;
using diagnostics::SendStage;
using diagnostics::staged;
using tidewick::Error;
using tidewick::Json;

namespace {

// A failure line reads as this prefix, the AppleScript error number, a period, and may go on with
// the step marker, a step name and a closing period. The three parsers below depend on this
// layout.
constexpr std::string_view kFailurePrefix = "Messages automation failed with AppleScript error ";
constexpr std::string_view kStepMarker = ". Tidewick step: ";
constexpr std::string_view kDispatchPrefix = "TIDEWICK_DISPATCH_V1 ";
constexpr std::size_t kLongestStep = 64;

// Uses the first failure line found anywhere in standard error and parses the text up to the next
// period as an int32. For example, "...AppleScript error -1712. Tidewick step: X." gives -1712. A
// missing period or a number outside int32 gives none.
std::optional<std::int32_t> apple_error_of(std::string_view err) {
  const std::size_t at = err.find(kFailurePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = err.substr(at + kFailurePrefix.size());
  const std::size_t stop = rest.find('.');
  if (stop == std::string_view::npos) return std::nullopt;
  return parse_within<std::int32_t>(rest.substr(0, stop));
}

// The text before the step marker must be exactly a negative int16. The name after the marker must
// end in a period within kLongestStep bytes and match a MessagesStep name exactly. For example,
// "error -1712. Tidewick step: X." gives step X; "error 5. Tidewick step: X." gives none.
std::optional<MessagesStep> messages_step_of(std::string_view err) {
  const std::size_t at = err.find(kFailurePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = err.substr(at + kFailurePrefix.size());
  const std::size_t marker = rest.find(kStepMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::optional<std::int16_t> number = parse_within<std::int16_t>(rest.substr(0, marker));
  if (!number || *number >= 0) return std::nullopt;
  const std::string_view tail = rest.substr(marker + kStepMarker.size());
  const std::size_t stop = tail.find('.');
  if (stop == std::string_view::npos || stop > kLongestStep) return std::nullopt;
  return diagnostics::from_exact_name<MessagesStep>(tail.substr(0, stop));
}

std::optional<DispatchOutcome> dispatch_outcome_of(std::string_view err) {
  std::optional<std::string_view> named;
  // Splits on newlines, dropping a carriage return before each newline, and keeps only lines that
  // start with the dispatch prefix. A second such line makes the whole result none, even when both
  // name the same outcome.
  while (!err.empty()) {
    const std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 20 || !line.starts_with(kDispatchPrefix)) continue;
    if (named) return std::nullopt;  // two dispatch lines contradict or repeat: trust neither
    named = line.substr(kDispatchPrefix.size());
  }
  if (!named) return std::nullopt;
  return diagnostics::from_exact_name<DispatchOutcome>(*named);
}

}  // namespace

// The status is always kept. Standard error that is not valid UTF-8 leaves all three parsed fields
// as none rather than being partly read.
SendHelperExit helper_exit(std::optional<std::int32_t> status, std::string_view standard_error) {
  SendHelperExit exit;
  exit.status = status;
  if (!tidewick::valid_utf8(standard_error)) return exit;
  exit.apple_error = apple_error_of(standard_error);
  exit.messages_step = messages_step_of(standard_error);
  exit.dispatch_outcome = dispatch_outcome_of(standard_error);
  return exit;
}

std::optional<std::string> helper_path() {
  const char* value = std::getenv("SENDHELM_BIN");
  if (value == nullptr || !tidewick::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Json run_messages_helper(const std::string& program, const std::vector<std::string>& args) {
  child::Finished finished;
  // A launch failure and a timeout both arrive as an Error; the TimedOut cause alone decides which
  // send stage the rethrown error carries.
  try {
    finished = child::run(program, args, kHelperLimit, [] { platform::fault_point("helper_running"); });
  } catch (Error& error) {
    const bool timed_out = error.find<child::TimedOut>() != nullptr;
    throw diagnostics::at_stage(std::move(error), timed_out ? SendStage::helper_timeout : SendStage::helper_launch);
  }
  platform::fault_point("after_helper");
  // Comparing the optional with 0 is true only when an exit code is present and zero; a run ended
  // by a signal has no zero code and takes the failure path.
  if (finished.exit_code == 0) {
    return staged(SendStage::helper_response, [&] { return tidewick::parse_json(finished.out); });
  }
  std::optional<std::int32_t> status;
  if (finished.exit_code) status = *finished.exit_code;
  // A signal overrides any exit code and is stored negated, so signal 9 becomes -9.
  if (finished.signal) status = -*finished.signal;
  SendHelperExit exit = helper_exit(status, finished.err);
  // Only the AppleScript error -1712 turns the failure into an apple_event_timeout stage; any
  // other or absent number gives helper_exit.
  const SendStage stage =
      exit.apple_error == kAppleEventTimedOut ? SendStage::apple_event_timeout : SendStage::helper_exit;
  throw diagnostics::at_stage(Error(std::string(SendHelperExit::message), std::move(exit)), stage);
}

Json run_send_helper(const std::string& program, const std::vector<std::string>& args) {
  Json reply = run_messages_helper(program, args);
  // A reply without "status" fails at the helper_response stage; any value other than "sent", such
  // as "queued", fails as helper_rejected while the reply is discarded.
  const std::string status = staged(SendStage::helper_response, [&] { return api::required(reply, "status"); });
  if (status != "sent") throw diagnostics::send_error(SendStage::helper_rejected);
  return reply;
}

}  // namespace runtime
