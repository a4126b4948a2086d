// The file access of the Full Disk Access probe: open a file read-only and
// read its first bytes, reporting the system's error number as it is, so the
// caller can tell a refusal (EACCES, EPERM) from a missing file (ENOENT).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace platform {

struct DiskRead {
  int error = 0;     // errno of the open or read that failed; 0 when both worked
  QByteArray bytes;  // what was read (at most the count asked for)
};

class DiskReadProbe {
 public:
  virtual ~DiskReadProbe() = default;
  // Opens `path` for reading, reads at most `count` bytes from its start and
  // closes it again on every path (a failed close changes nothing).
  virtual DiskRead readStart(const QString& path, std::size_t count) const = 0;
};

class FileDiskReadProbe final : public DiskReadProbe {
 public:
  DiskRead readStart(const QString& path, std::size_t count) const override;
};

}  // namespace platform
