// Replacing a file in one step: readers see the old file or the new one,
// never a part of either.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

namespace platform {

// Writes `bytes` to a temporary file beside `path` and renames it over the
// old one. `mode`, when given, is the new file's mode from its first byte;
// otherwise an old regular file's mode carries over, else the default one.
// A symbolic link at `path` is replaced by the new file, never written
// through; links earlier in the path are followed as usual. Returns the
// failure's description, none on success; on failure the old file stays as
// it was.
std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes,
                                   std::optional<QFileDevice::Permissions> mode = std::nullopt);

}  // namespace platform
