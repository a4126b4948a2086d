/*
 * Turns both a failed open's errno and a failed read's tidewick::Error into the DiskRead error
 * number, so callers only ever see errno values.
 */
#include "app/platform/disk_read_probe.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"

namespace platform {

DiskRead FileDiskReadProbe::readStart(const QString& path, std::size_t count) const {
  const QByteArray name = path.toLocal8Bit();
  // Non-blocking, so a FIFO in the file's place cannot hold the probe.
  const tidewick::Descriptor fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {errno, {}};
  try {
    const std::string bytes = tidewick::read_up_to(fd.get(), count);
    return {0, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))};
  } catch (const tidewick::Error& error) {
    const auto* cause = error.find<tidewick::SystemError>();
    // The errno comes from a SystemError among the error's causes. Without one, EIO is reported.
    return {cause != nullptr ? cause->number : EIO, {}};
  }
}

}  // namespace platform
