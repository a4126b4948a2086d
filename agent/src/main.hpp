// The agent's entry and command dispatcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/version.hpp"

namespace entry {

using tidewick::kVersion;
// Names the implementation: lower case in JSON output, capitalised in the version line.
inline constexpr std::string_view kRuntimeWord = "native";

// Runs the command named by `words` (the command line without the program
// name) and returns what it writes to standard output; throws Error on failure.
std::string execute(const std::vector<std::string>& words);

// Process entry: maps the outcome of `execute` to the output and exit status.
int main(int argc, char** argv);

}  // namespace entry
