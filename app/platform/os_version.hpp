// The running system's version as three numbers, "major.minor.patch", for the
// support context the agent puts in its reports. On Linux it is the running
// kernel's release.
#pragma once

#include <QString>

#include <string_view>

namespace platform {

QString osVersion();

// The system's name and version for people, such as "Debian GNU/Linux 12
// (bookworm)".
QString osDescription();

// The leading "major.minor.patch" of a release text such as "6.1.0-18-amd64";
// a missing number is 0, and a number that does not fit is 0 as well.
QString osVersionFromRelease(std::string_view release);

}  // namespace platform
