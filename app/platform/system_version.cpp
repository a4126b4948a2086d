/*
 * Turns the system's reported version into three decimal parts, so that "24.04" becomes "24.4.0".
 */
#include "app/platform/system_version.hpp"

#include <QStringList>
#include <QSysInfo>

namespace platform {

QString os_version() {
  // os-release's VERSION_ID, such as "12" or "24.04".
  const QStringList given = QSysInfo::productVersion().split(QLatin1Char('.'));
  QStringList parts;
  for (int i = 0; i < 3; ++i) {
    bool number = false;
    // A missing or non-numeric part, including the only part of an empty version, becomes 0.
    const uint value = i < given.size() ? given[i].toUInt(&number) : 0;
    parts << QString::number(number ? value : 0);
  }
  return parts.join(QLatin1Char('.'));
}

}  // namespace platform
