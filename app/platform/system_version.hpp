// The running system's version, as the diagnostics report names it.
#pragma once

#include <QString>

namespace platform {

// The distribution's version as major.minor.patch in decimal ("12.0.0"),
// missing parts as 0; "0.0.0" when the system does not say.
QString os_version();

}  // namespace platform
