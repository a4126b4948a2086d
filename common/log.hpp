// Standard error is the agent's log; lines must not interleave with other writers.
#pragma once

#include <string_view>

namespace tidewick {

// Writes `line` and a newline to standard error with a single write where possible.
void write_stderr_line(std::string_view line) noexcept;

}  // namespace tidewick
