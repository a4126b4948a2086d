// What the two signature programs share: their output and exit statuses.
#pragma once

#include <string_view>

namespace signing {

// Exit statuses: the check failed / the command line is wrong.
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Writes `text` to standard error with one write, so lines stay whole.
void report(std::string_view text);

// Reads a verbosity option into `level` ("--verbose" is 1, "--verbose=N" is
// N); false when `arg` is none.
bool verbosity(std::string_view arg, int& level);

}  // namespace signing
