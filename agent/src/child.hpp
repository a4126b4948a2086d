// The one way the agent runs child programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace child {

// A child program that ended before its limit.
struct Finished {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
};

// Cause carried by "Helper timed out".
struct TimedOut {};

// What is kept of each output stream; the rest is drained and dropped.
inline constexpr std::size_t kOutputCap = 16 * 1024 * 1024;

// Runs `program` directly (no shell) with the agent's environment, standard
// input from the null device, both outputs captured and a clean signal mask.
// Waits for the exit and the end of both pipes within `limit` on the monotonic
// clock; past it the child's process group is killed, the child reaped and
// "Helper timed out" thrown.
// A program that cannot be started gives the system error. The exit status is
// not judged here.
// `started`, when given, runs once the child exists.
Finished run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
             const std::function<void()>& started = {});

// As run with a limit in whole seconds; any end but exit status 0 fails
// with "Helper failed" and the output is dropped.
Finished command(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit);

}  // namespace child
