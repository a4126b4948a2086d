// A file system held in memory: files, folders and links by absolute path,
// and scripted failures per path and operation.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "app/platform/file_system.hpp"

namespace platform {

class FakeFileSystem final : public FileSystem {
 public:
  struct Node {
    FileType type = FileType::regular;
    QByteArray bytes;  // a link's target for a link
    mode_t mode = 0644;
    std::uint32_t owner = 0;
    std::int64_t modifiedNs = 0;
  };

  // What can be asked to fail, by path: a failure set on a folder holds for
  // everything inside it too. A read fails at the open, before the status.
  enum class Step { read, write, createFolder, setMode, remove, list };

  std::map<QString, Node> nodes;
  std::map<std::pair<Step, QString>, int> failures;  // the errno the step gives there
  QByteArray processStatus = "Name:\tTidewick\nUmask:\t0022\n";
  std::int64_t fileClockNs = 0;
  std::uint32_t uid = 0;
  std::set<QString> executables;
  QString temporary = QStringLiteral("/tmp");

  void addFile(const QString& path, const QByteArray& bytes, mode_t mode = 0644);
  void addFolder(const QString& path, mode_t mode = 0755);
  void fail(Step step, const QString& path, int error) { failures[{step, path}] = error; }
  bool exists(const QString& path) const { return nodes.count(path) != 0; }

  QString temporaryFolder() override { return temporary; }
  FileBytes readFile(const QString& path) override;
  FileRead readRegularFile(const QString& path, std::size_t limit,
                           const std::function<bool(const FileStatus&)>& skip) override;
  FileBytes readProcessStatus() override { return {0, processStatus}; }
  std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes,
                                     std::optional<QFileDevice::Permissions> mode = std::nullopt) override;
  int createFile(const QString& path, mode_t mode) override;
  bool canAppend(const QString& path) override;
  bool copyFile(const QString& from, const QString& to) override;
  int createFolder(const QString& path, mode_t mode) override;
  int createFolders(const QString& path, bool* created = nullptr) override;
  int setMode(const QString& path, mode_t mode) override;
  std::optional<FileStatus> status(const QString& path, bool followLinks = true) override;
  bool isExecutableFile(const QString& path) override { return executables.count(path) != 0; }
  bool isWritable(const QString& path) override { return !failure(Step::write, path) && exists(path); }
  bool isMovable(const QString& path) override;
  QString canonicalPath(const QString& path) override { return exists(path) ? path : QString(); }
  std::optional<std::vector<FolderEntry>> list(const QString& folder,
                                               const std::function<bool(const QString&)>& wanted = {}) override;
  int removeFile(const QString& path) override;
  int removeFolder(const QString& path) override;
  bool removeTree(const QString& path) override;

 private:
  int failure(Step step, const QString& path) const;
  // ENOENT unless the parent of `path` is a folder here.
  int parentError(const QString& path) const;
  FileStatus statusOf(const QString& path, const Node& node) const;
};

}  // namespace platform
