#include "app/platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/error.hpp"
#include "common/file.hpp"

namespace platform {

namespace {

mode_t modeBits(QFileDevice::Permissions permissions) {
  constexpr std::pair<QFileDevice::Permission, mode_t> kBits[] = {
      {QFileDevice::ReadOwner, S_IRUSR}, {QFileDevice::WriteOwner, S_IWUSR}, {QFileDevice::ExeOwner, S_IXUSR},
      {QFileDevice::ReadGroup, S_IRGRP}, {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
      {QFileDevice::ReadOther, S_IROTH}, {QFileDevice::WriteOther, S_IWOTH}, {QFileDevice::ExeOther, S_IXOTH},
  };
  mode_t mode = 0;
  for (const auto& [permission, bit] : kBits) {
    if (permissions.testFlag(permission)) mode |= bit;
  }
  return mode;
}

QString systemText(int number) { return QString::fromLocal8Bit(std::strerror(number)); }

// A new file beside `target` that no one else can have opened: O_EXCL never
// follows or reuses whatever stands at the name. Created with 0666 so the
// umask gives the default mode.
tidewick::Descriptor createBeside(const QByteArray& target, QByteArray& name) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = target + '.';
    for (int i = 0; i < 6; ++i) name += kLetters[QRandomGenerator::system()->bounded(int(kLetters.size()))];
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EEXIST) return tidewick::Descriptor(fd);
  }
  errno = EEXIST;
  return tidewick::Descriptor();
}

}  // namespace

std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes,
                                   std::optional<QFileDevice::Permissions> mode) {
  const QByteArray target = QFile::encodeName(path);
  struct stat old {};
  // Only an old regular file lends its mode: a link's target is none of ours.
  const bool keepsOldMode = !mode && ::lstat(target.constData(), &old) == 0 && S_ISREG(old.st_mode);

  QByteArray temporary;
  tidewick::Descriptor file = createBeside(target, temporary);
  if (!file.valid()) return systemText(errno);
  int failure = 0;
  if (mode && ::fchmod(file.get(), modeBits(*mode)) != 0) failure = errno;
  if (!failure && keepsOldMode && ::fchmod(file.get(), old.st_mode & 07777) != 0) failure = errno;
  if (!failure) {
    try {
      tidewick::write_all(file.get(), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const tidewick::Error& error) {
      const auto* system = error.find<tidewick::SystemError>();
      failure = system != nullptr ? system->number : EIO;
    }
  }
  if (!failure && ::fsync(file.get()) != 0) failure = errno;
  if (!failure && ::close(file.release()) != 0) failure = errno;
  // rename() replaces the name itself: a link there goes, its target stays.
  if (!failure && ::rename(temporary.constData(), target.constData()) != 0) failure = errno;
  if (!failure) return std::nullopt;
  ::unlink(temporary.constData());
  return systemText(failure);
}

}  // namespace platform
