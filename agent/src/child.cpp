/*
 * Runs a helper program under a deadline fixed before it starts, collecting both outputs through
 * keep. command adds the rule that only exit status 0 succeeds.
 */
#include "agent/src/child.hpp"

#include <algorithm>

#include "agent/src/platform.hpp"
#include "common/error.hpp"

namespace child {

using tidewick::Error;

namespace {

// Keeps what fits under the cap; the pipe is still read to its end.
void keep(std::string& sink, std::string_view bytes) {
  // For example, with 10 bytes of room left and 100 arriving, 10 are kept; once the sink is full,
  // room is 0.
  const std::size_t room = kOutputCap - std::min(kOutputCap, sink.size());
  sink.append(bytes.substr(0, room));
}

}  // namespace

Finished run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
             const std::function<void()>& started) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  platform::ChildProcess process(program, args);
  if (started) started();

  Finished finished;
  const auto read = [&](platform::Stream stream, std::string_view bytes) {
    keep(stream == platform::Stream::out ? finished.out : finished.err, bytes);
  };
  while (!process.ended()) {
    // The remaining time is recomputed on each pass, so repeated waits never run past the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Error("Helper timed out", TimedOut{});  // dropping the process kills it
    process.wait(left, read);
  }
  const platform::ExitStatus status = process.reap();
  finished.exit_code = status.exit_code;
  finished.signal = status.signal;
  return finished;
}

Finished command(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  Finished finished = run(program, args, limit);
  // A signal leaves exit_code empty, which also differs from 0 and so fails.
  if (finished.exit_code != 0) throw Error("Helper failed");
  return finished;
}

}  // namespace child
