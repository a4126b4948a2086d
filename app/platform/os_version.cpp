/*
 * Gives the system version as three numbers parsed from the running kernel's release, and a
 * readable system name from Qt.
 */
#include "app/platform/os_version.hpp"

#include <sys/utsname.h>

#include <QSysInfo>

#include <array>
#include <charconv>
#include <cstdint>

namespace platform {

QString osVersion() {
  struct utsname name {};
  // A failed uname parses an empty release, giving 0.0.0.
  if (::uname(&name) != 0) return osVersionFromRelease({});
  return osVersionFromRelease(name.release);
}

QString osDescription() { return QSysInfo::prettyProductName(); }

QString osVersionFromRelease(std::string_view release) {
  std::array<std::uint32_t, 3> numbers{};
  std::size_t at = 0;
  for (std::uint32_t& number : numbers) {
    const char* begin = release.data() + at;
    const char* end = release.data() + release.size();
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (stop == begin) break;  // no digits here: this and the rest stay 0
    // Parsing resumes after an out-of-range number's digits: "99999999999.2" gives 0.2.0.
    if (error != std::errc()) number = 0;
    at = static_cast<std::size_t>(stop - release.data());
    // Any character but a dot stops parsing: "6.1.0-18" gives 6.1.0, and "5.15" gives 5.15.0.
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return QStringLiteral("%1.%2.%3").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]);
}

}  // namespace platform
