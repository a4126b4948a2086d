// Stand-ins for the macOS facilities the agent calls on and Linux lacks.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "media.hpp"

namespace platform {

// Runs the system's audio converter (/usr/bin/afconvert on a Mac) with
// afconvert's arguments, through media::command and with its errors. Linux
// has no afconvert: the form the agent uses, "-f m4af -d aac SOURCE OUTPUT",
// is carried out by /usr/bin/ffmpeg; any other form fails as "Helper failed".
// Test builds run the program named by TIDEWICK_TEST_AFCONVERT instead, with
// afconvert's own arguments.
media::Finished afconvert(const std::vector<std::string>& args, std::chrono::seconds limit);

}  // namespace platform
