// The agent's run loop and its sending through the send helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "diagnostics.hpp"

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

}  // namespace runtime
