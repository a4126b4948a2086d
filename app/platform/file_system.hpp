// The file-system calls of the app's models: reads with the system's error
// number kept, so each caller classifies a failure as it always has; the
// atomic replacement; folders made with a given mode; status, listing and
// removal; and the process's own status record.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

enum class FileType { regular, directory, symlink, other };

// What stat (or lstat) tells of one file.
struct FileStatus {
  FileType type = FileType::other;
  std::int64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedNs = 0;  // since the epoch, to the nanosecond
  std::uint32_t owner = 0;
  bool operator==(const FileStatus&) const = default;
};

struct FileBytes {
  int error = 0;  // errno of the step that failed; 0 when the bytes are whole
  QByteArray bytes;
};

// One read of a file another program writes: opened without waiting (a FIFO
// never blocks), its status taken, and its bytes read only when it is a
// regular file the caller wants read.
struct FileRead {
  int error = 0;                         // errno of the open, status or read that failed
  std::optional<FileStatus> status;      // of the opened file
  std::int64_t clockBeforeStatusNs = 0;  // the file-time clock just before the status
  std::optional<QByteArray> bytes;       // none: not regular, or skipped
};

struct FolderEntry {
  QString name;
  FileStatus status;  // of the entry itself: a link is a link
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The temporary folder (QDir::tempPath()); empty when it does not exist.
  virtual QString temporaryFolder() = 0;

  // The whole file.
  virtual FileBytes readFile(const QString& path) = 0;
  // At most `limit` bytes; `skip` answers from a regular file's status that
  // its bytes are not wanted (read before, or too large).
  virtual FileRead readRegularFile(const QString& path, std::size_t limit,
                                   const std::function<bool(const FileStatus&)>& skip) = 0;
  // The process's own status record (/proc/self/status).
  virtual FileBytes readProcessStatus() = 0;

  // As platform::replaceFile(): the failure's description, none on success.
  virtual std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes,
                                             std::optional<QFileDevice::Permissions> mode = std::nullopt) = 0;
  // A new empty file (never an existing one) with `mode`; errno, 0 on success.
  virtual int createFile(const QString& path, mode_t mode) = 0;
  // Whether `path` opens for appending without following a link there.
  virtual bool canAppend(const QString& path) = 0;
  virtual bool copyFile(const QString& from, const QString& to) = 0;

  // One folder, its parent already there; errno, 0 on success.
  virtual int createFolder(const QString& path, mode_t mode) = 0;
  // The folder and any missing parents with the default mode; errno, 0 when
  // it is there. `created` learns whether the folder itself was made.
  virtual int createFolders(const QString& path, bool* created = nullptr) = 0;
  virtual int setMode(const QString& path, mode_t mode) = 0;

  // stat, or lstat when `followLinks` is false; none when it fails.
  virtual std::optional<FileStatus> status(const QString& path, bool followLinks = true) = 0;
  // A regular file (through links) the user may run.
  virtual bool isExecutableFile(const QString& path) = 0;
  // The user may write into `path`.
  virtual bool isWritable(const QString& path) = 0;
  // The user may move `path` into another folder: write permission on the
  // folder holding it and on `path` itself when it is a folder (its ".."
  // changes), and in a sticky folder (/tmp-like) ownership of one of the two.
  virtual bool isMovable(const QString& path) = 0;
  // The path with every link resolved; empty when it does not exist.
  virtual QString canonicalPath(const QString& path) = 0;
  // Every entry but "." and ".." in the order the system gives them, or only
  // those whose name `wanted` takes (the others are never looked at); none
  // when the folder cannot be read. An entry that went meanwhile is "other".
  virtual std::optional<std::vector<FolderEntry>> list(const QString& folder,
                                                       const std::function<bool(const QString&)>& wanted = {}) = 0;

  // unlink and rmdir; errno, 0 on success.
  virtual int removeFile(const QString& path) = 0;
  virtual int removeFolder(const QString& path) = 0;
  // The folder with all it holds (platform::removeTree()); true once nothing is left.
  virtual bool removeTree(const QString& path) = 0;
};

// The real file system.
class LinuxFileSystem final : public FileSystem {
 public:
  QString temporaryFolder() override;
  FileBytes readFile(const QString& path) override;
  FileRead readRegularFile(const QString& path, std::size_t limit,
                           const std::function<bool(const FileStatus&)>& skip) override;
  FileBytes readProcessStatus() override;
  std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes,
                                     std::optional<QFileDevice::Permissions> mode = std::nullopt) override;
  int createFile(const QString& path, mode_t mode) override;
  bool canAppend(const QString& path) override;
  bool copyFile(const QString& from, const QString& to) override;
  int createFolder(const QString& path, mode_t mode) override;
  int createFolders(const QString& path, bool* created = nullptr) override;
  int setMode(const QString& path, mode_t mode) override;
  std::optional<FileStatus> status(const QString& path, bool followLinks = true) override;
  bool isExecutableFile(const QString& path) override;
  bool isWritable(const QString& path) override;
  bool isMovable(const QString& path) override;
  QString canonicalPath(const QString& path) override;
  std::optional<std::vector<FolderEntry>> list(const QString& folder,
                                               const std::function<bool(const QString&)>& wanted = {}) override;
  int removeFile(const QString& path) override;
  int removeFolder(const QString& path) override;
  bool removeTree(const QString& path) override;
};

}  // namespace platform
