// Stand-ins for the macOS facilities the agent calls on and Linux lacks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"

namespace platform {

// ---- audio converter ----

// Runs the system's audio converter (/usr/bin/afconvert on a Mac) with
// afconvert's arguments, through child::command and with its errors. Linux
// has no afconvert: the form the agent uses, "-f m4af -d aac SOURCE OUTPUT",
// is carried out by /usr/bin/ffmpeg; any other form fails as "Helper failed".
// Test builds run the program named by TIDEWICK_TEST_AFCONVERT instead, with
// afconvert's own arguments.
child::Finished afconvert(const std::vector<std::string>& args, std::chrono::seconds limit);

// ---- computer name ----

// The computer name as `scutil --get ComputerName` prints it. Linux has no
// scutil: the pretty host name of /etc/machine-info is read in the process,
// else the host name; a failed read or lookup is the call's error. Test builds
// run the program named by TIDEWICK_TEST_SCUTIL instead, with scutil's
// arguments and `limit`, through child::command and with its errors.
std::string computer_name(std::chrono::seconds limit);

// PRETTY_HOSTNAME of a machine-info file's text (shell-style KEY=VALUE lines,
// quotes and backslash escapes as systemd reads them); none when absent or empty.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// ---- crash tests ----

// Test builds end the process abruptly (SIGKILL, as a power cut or a crash
// would) when TIDEWICK_TEST_FAULT names `point`; release builds do nothing.
void fault_point(std::string_view point);

}  // namespace platform
