// The computer's name on Linux, where macOS would ask scutil or the host
// information: the pretty host name of /etc/machine-info, else the host name.
// The agent and the app both name the Mac this way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewick {

// PRETTY_HOSTNAME of a machine-info file's text (shell-style KEY=VALUE lines,
// quotes and backslash escapes as systemd reads them); none when absent or empty.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// The kernel's host name; a failed lookup throws the system error.
std::string host_name();

// The pretty host name of /etc/machine-info, else the host name. A missing
// file means no pretty name; any other failed read throws the system error.
std::string computer_name();

}  // namespace tidewick
