#include "app/platform/replace_file.hpp"

#include <QSaveFile>

namespace platform {

std::optional<QString> replace_file(const QString& path, const QByteArray& bytes,
                                    std::optional<QFileDevice::Permissions> mode) {
  QSaveFile file(path);
  // commit() misses a short write while it flushes its buffer, so the flush
  // comes first; a QSaveFile that goes uncommitted removes its temporary file.
  const bool written = file.open(QIODevice::WriteOnly) && (!mode || file.setPermissions(*mode)) &&
                       file.write(bytes) == bytes.size() && file.flush() && file.commit();
  if (written) return std::nullopt;
  return file.errorString();
}

}  // namespace platform
