// The test kit's stand-in send helper (tidewick-sendhelm-standin): where it is
// built and what it recorded. Its behaviour is set through SENDHELM_STANDIN_*
// variables or a script; see the head of sendhelm_standin.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// Path of the stand-in built with the tests, for SENDHELM_BIN.
std::filesystem::path sendhelm_binary();

// The arguments of every run recorded in a SENDHELM_STANDIN_LOG file, in run
// order; empty when the log does not exist (no run yet).
std::vector<std::vector<std::string>> sendhelm_runs(const std::filesystem::path& log);

}  // namespace testkit
