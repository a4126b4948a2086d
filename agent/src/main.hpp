// The agent's entry and command dispatcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/version.hpp"

namespace store {
class Store;
}

namespace entry {

using tidewick::kVersion;
// Names the implementation: lower case in JSON output, capitalised in the version line.
inline constexpr std::string_view kRuntimeWord = "native";

// When a command runs: before the settings are read, on the settings alone, or
// with the cloud client and the state store. Earlier stages need less, so
// they answer where the later ones would fail.
enum class Stage { before_settings, settings, service };

// The state store review.sqlite of the configuration directory.
store::Store open_store();

// Runs the command named by `words` (the command line without the program
// name) and returns what it writes to standard output; throws Error on failure.
std::string execute(const std::vector<std::string>& words);

// Process entry: maps the outcome of `execute` to the output and exit status.
int main(int argc, char** argv);

}  // namespace entry
