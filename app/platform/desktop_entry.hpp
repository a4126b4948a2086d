// Writing desktop entry files (autostart, the URL scheme's handler).
#pragma once

#include <QString>

namespace platform {

// `program` as the first word of an Exec key: quoted when it holds a reserved
// character, then escaped as a string of the entry file.
QString desktopExecWord(const QString& program);

}  // namespace platform
