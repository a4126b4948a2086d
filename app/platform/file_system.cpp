/*
 * Implements the file-system interface with POSIX calls and Qt helpers, turning each QString path
 * into native bytes with QFile::encodeName first. Most operations return the errno of the failing
 * step, or 0, so callers can tell failures apart; reads that throw tidewick::Error are caught and
 * reduced to an errno. readRegularFile opens without blocking, stamps the coarse real-time clock,
 * then runs fstat on the same descriptor before reading, so the status and the bytes come from one
 * opened file. Atomic replacement and tree removal are handed to the platform helpers of the same
 * names.
 */
#include "app/platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "app/platform/replace_file.hpp"
#include "app/platform/update_archive.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace platform {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// An error carrying a SystemError gives its number; any other gives EIO, so a failed read never
// reports 0.
int errorNumber(const tidewick::Error& error) {
  const auto* system = error.find<tidewick::SystemError>();
  return system != nullptr ? system->number : EIO;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

// CAP_FOWNER in the effective set, read from /proc/self/status.
bool mayActAsAnyOwner() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("CapEff:")) continue;
    bool number = false;
    // CapEff is hexadecimal and bit 3 is tested: a mask of 8 returns true, while a line that does
    // not parse returns false.
    const qulonglong capabilities = line.mid(7).trimmed().toULongLong(&number, 16);
    constexpr int kFowner = 3;
    return number && (capabilities & (1ULL << kFowner)) != 0;
  }
  return false;
}

// The modification time becomes one nanosecond count, so 5 s and 20 ns give 5'000'000'020.
FileStatus statusOf(const struct stat& info) {
  return {typeOf(info.st_mode),
          info.st_size,
          info.st_dev,
          info.st_ino,
          std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
          info.st_uid};
}

FileBytes readWhole(const std::filesystem::path& path) {
  try {
    const std::string bytes = tidewick::read_file(path);
    return {0, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))};
  } catch (const tidewick::Error& error) {
    return {errorNumber(error), {}};
  }
}

// Maps a 0 or -1 system-call status to 0 or errno; it must run right after the call, before
// anything else can change errno.
int result(int status) { return status == 0 ? 0 : errno; }

}  // namespace

QString LinuxFileSystem::temporaryFolder() { return QDir::tempPath(); }

FileBytes LinuxFileSystem::readFile(const QString& path) { return readWhole(native(path).toStdString()); }

FileRead LinuxFileSystem::readRegularFile(const QString& path, std::size_t limit,
                                          const std::function<bool(const FileStatus&)>& skip) {
  FileRead read;
  // Opening a FIFO without O_NONBLOCK would wait for a writer.
  const tidewick::Descriptor descriptor(::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!descriptor.valid()) {
    read.error = errno;
    return read;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Read before the fstat, so the caller can compare this stamp with the modification time in the
  // status.
  read.clockBeforeStatusNs = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  struct stat info {};
  if (::fstat(descriptor.get(), &info) != 0) {
    read.error = errno;
    return read;
  }
  read.status = statusOf(info);
  // A file that is not regular, or one the caller skips, returns with its status, no bytes and
  // error 0.
  if (read.status->type != FileType::regular || (skip && skip(*read.status))) return read;
  try {
    const std::string bytes = tidewick::read_up_to(descriptor.get(), limit);
    read.bytes = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
  } catch (const tidewick::Error& error) {
    read.error = errorNumber(error);
  }
  return read;
}

FileBytes LinuxFileSystem::readProcessStatus() { return readWhole("/proc/self/status"); }

std::optional<QString> LinuxFileSystem::replaceFile(const QString& path, const QByteArray& bytes,
                                                    std::optional<QFileDevice::Permissions> mode) {
  return platform::replaceFile(path, bytes, mode);
}

int LinuxFileSystem::createFile(const QString& path, mode_t mode) {
  // O_EXCL makes an existing path fail with EEXIST instead of being reused.
  const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The umask narrowed the mode given to open.
  const int failure = result(::fchmod(fd, mode));
  ::close(fd);
  return failure;
}

bool LinuxFileSystem::canAppend(const QString& path) {
  // O_NOFOLLOW fails the open when the last component is a symlink; the descriptor is closed at
  // once, since only the permission is tested.
  const int fd = ::open(native(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool LinuxFileSystem::copyFile(const QString& from, const QString& to) { return QFile::copy(from, to); }

int LinuxFileSystem::createFolder(const QString& path, mode_t mode) {
  return result(::mkdir(native(path).constData(), mode));
}

int LinuxFileSystem::createFolders(const QString& path, bool* created) {
  std::error_code error;
  // create_directories returns false when the folder already existed, which yields error 0 with
  // `created` false.
  const bool made = std::filesystem::create_directories(native(path).toStdString(), error);
  if (created != nullptr) *created = made;
  return error.value();
}

int LinuxFileSystem::setMode(const QString& path, mode_t mode) {
  return result(::chmod(native(path).constData(), mode));
}

std::optional<FileStatus> LinuxFileSystem::status(const QString& path, bool followLinks) {
  struct stat info {};
  const int status = followLinks ? ::stat(native(path).constData(), &info) : ::lstat(native(path).constData(), &info);
  if (status != 0) return std::nullopt;
  return statusOf(info);
}

bool LinuxFileSystem::isExecutableFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

bool LinuxFileSystem::isWritable(const QString& path) { return ::access(native(path).constData(), W_OK) == 0; }

bool LinuxFileSystem::isMovable(const QString& path) {
  const QString parent = QFileInfo(path).path();
  struct stat self {};
  struct stat folder {};
  // The entry is read with lstat, so a link is judged by its own owner, while the parent is read
  // through links.
  if (::lstat(native(path).constData(), &self) != 0 || ::stat(native(parent).constData(), &folder) != 0) return false;
  if (!isWritable(parent) || (S_ISDIR(self.st_mode) && !isWritable(path))) return false;
  // access() says nothing of the sticky bit, under which only the owner of
  // the entry or of the folder (or a process that may act as any owner) moves it.
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  // The effective uid, the one the kernel checks against the sticky folder's and the entry's
  // owners.
  const uid_t user = ::geteuid();
  return self.st_uid == user || folder.st_uid == user || mayActAsAnyOwner();
}

QString LinuxFileSystem::canonicalPath(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

std::optional<std::vector<FolderEntry>> LinuxFileSystem::list(const QString& folder,
                                                              const std::function<bool(const QString&)>& wanted) {
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(native(folder).constData()), ::closedir);
  if (!stream) return std::nullopt;
  std::vector<FolderEntry> entries;
  for (;;) {
    // A null from readdir means both the end and a failure; resetting errno before each call lets
    // the check after the loop tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry listed{QFile::decodeName(entry->d_name), {}};
    if (wanted && !wanted(listed.name)) continue;
    struct stat info {};
    // When fstatat fails, as for an entry removed meanwhile, the status keeps its default type,
    // other.
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
      listed.status = statusOf(info);
    entries.push_back(std::move(listed));
  }
  if (errno != 0) return std::nullopt;
  return entries;
}

int LinuxFileSystem::removeFile(const QString& path) { return result(::unlink(native(path).constData())); }

int LinuxFileSystem::removeFolder(const QString& path) { return result(::rmdir(native(path).constData())); }

bool LinuxFileSystem::removeTree(const QString& path) { return platform::removeTree(path); }

}  // namespace platform
