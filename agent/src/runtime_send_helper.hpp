// Running the send helper: the one way the agent hands Messages a send, and
// what a failed run reports. The run loop and the review actions both send
// through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/diagnostics.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace runtime {

// A send helper run that ended with a non-zero wait status. Carried as a typed
// cause of the error, so incident reports find it by type.
struct SendHelperExit {
  static constexpr std::string_view message = "Messages helper returned an unsuccessful exit status";

  std::optional<std::int32_t> status;       // exit code, or the negated signal number
  std::optional<std::int32_t> apple_error;  // AppleScript error number of the failure line
  std::optional<diagnostics::MessagesStep> messages_step;
  std::optional<diagnostics::DispatchOutcome> dispatch_outcome;

  bool operator==(const SendHelperExit&) const = default;
};

inline constexpr std::chrono::seconds kHelperLimit{25};
// How long, and how often, the Messages database is polled for the row a send left.
inline constexpr std::chrono::seconds kVerifyFor{8};
inline constexpr std::chrono::milliseconds kVerifyEvery{250};

// AppleScript's error number for an Apple event that timed out.
inline constexpr std::int32_t kAppleEventTimedOut = -1712;

// `text` as a decimal number of type T; none when it is not one or lies outside T's range.
template <class T>
std::optional<T> parse_within(std::string_view text) {
  const std::optional<std::int64_t> value = tidewick::parse_int64(text);
  if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

// The exit report of a failed helper run: its wait status (exit code, negated
// signal number or none) and what its standard error says.
SendHelperExit helper_exit(std::optional<std::int32_t> status, std::string_view standard_error);

// The send helper's path from SENDHELM_BIN, as given; none when the variable
// is not set or not valid UTF-8.
std::optional<std::string> helper_path();

// Runs the helper (own process group, stdin from the null device, 25 s limit)
// and returns its standard output as JSON. Errors carry their send stage.
tidewick::Json run_messages_helper(const std::string& program, const std::vector<std::string>& args);
// run_messages_helper, then the reply's "status" must be "sent".
tidewick::Json run_send_helper(const std::string& program, const std::vector<std::string>& args);

}  // namespace runtime
