/*
 * Implements FileSystem over the nodes map, keyed by absolute path; a folder's contents are found
 * by path prefix, not by links between nodes. Most operations first consult failures through
 * failure, which walks from the path up to the root, so a failure set on a folder covers
 * everything below it. Existence and parent checks come next, before nodes changes. New nodes take
 * uid as owner and fileClockNs as their modification time.
 */
#include "app/platform/fakes/fake_file_system.hpp"

#include <cerrno>

namespace platform {

namespace {

// Examples: /a/b gives /a, /a gives / since its slash is at index 0, and a path without a slash
// also gives /.
QString parentOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The appended slash keeps /ab from counting as inside /a.
bool inside(const QString& path, const QString& folder) { return path.startsWith(folder + QLatin1Char('/')); }

}  // namespace

void FakeFileSystem::addFile(const QString& path, const QByteArray& bytes, mode_t mode) {
  nodes[path] = Node{FileType::regular, bytes, mode, uid, fileClockNs};
}

void FakeFileSystem::addFolder(const QString& path, mode_t mode) {
  nodes[path] = Node{FileType::directory, {}, mode, uid, fileClockNs};
}

int FakeFileSystem::failure(Step step, const QString& path) const {
  // Ends at the root, which every path reaches since parentOf of / is / itself.
  for (QString at = path;; at = parentOf(at)) {
    const auto found = failures.find({step, at});
    if (found != failures.end()) return found->second;
    if (at == QStringLiteral("/")) return 0;
  }
}

int FakeFileSystem::parentError(const QString& path) const {
  const QString parent = parentOf(path);
  // A path right under the root always has a parent.
  if (parent == QStringLiteral("/")) return 0;
  const auto found = nodes.find(parent);
  if (found == nodes.end()) return ENOENT;
  return found->second.type == FileType::directory ? 0 : ENOTDIR;
}

FileStatus FakeFileSystem::statusOf(const QString& path, const Node& node) const {
  return {node.type, node.bytes.size(), 1, qHash(path), node.modifiedNs, node.owner};
}

FileBytes FakeFileSystem::readFile(const QString& path) {
  // A scripted failure wins over existence, so it is reported even for a missing path.
  if (const int error = failure(Step::read, path)) return {error, {}};
  const auto found = nodes.find(path);
  if (found == nodes.end()) return {ENOENT, {}};
  if (found->second.type == FileType::directory) return {EISDIR, {}};
  return {0, found->second.bytes};
}

FileRead FakeFileSystem::readRegularFile(const QString& path, std::size_t limit,
                                         const std::function<bool(const FileStatus&)>& skip) {
  FileRead read;
  read.clockBeforeStatusNs = fileClockNs;
  const auto found = nodes.find(path);
  // Here a missing path is ENOENT before any scripted failure is looked at.
  read.error = found == nodes.end() ? ENOENT : failure(Step::read, path);
  if (read.error != 0) return read;
  read.status = statusOf(path, found->second);
  // A folder, a link or a skipped file returns its status with no bytes and error 0.
  if (read.status->type != FileType::regular || (skip && skip(*read.status))) return read;
  read.bytes = found->second.bytes.left(static_cast<qsizetype>(limit));
  return read;
}

std::optional<QString> FakeFileSystem::replaceFile(const QString& path, const QByteArray& bytes,
                                                   std::optional<QFileDevice::Permissions> mode) {
  if (failure(Step::write, path) || parentError(path)) return QStringLiteral("Permission denied");
  const auto old = nodes.find(path);
  // An existing regular file keeps its mode. A new file, or one replacing a folder or link, gets
  // 0644.
  const mode_t kept = old != nodes.end() && old->second.type == FileType::regular ? old->second.mode : 0644;
  mode_t bits = kept;
  // Only owner bits are taken from mode: ReadOwner with WriteOwner gives 0600, and group and other
  // bits are dropped.
  if (mode) {
    bits = 0;
    if (mode->testFlag(QFileDevice::ReadOwner)) bits |= 0400;
    if (mode->testFlag(QFileDevice::WriteOwner)) bits |= 0200;
    if (mode->testFlag(QFileDevice::ExeOwner)) bits |= 0100;
  }
  nodes[path] = Node{FileType::regular, bytes, bits, uid, fileClockNs};
  return std::nullopt;
}

int FakeFileSystem::createFile(const QString& path, mode_t mode) {
  if (const int error = failure(Step::write, path)) return error;
  // This order decides which error a test sees: a scripted failure first, then EEXIST, then the
  // parent's error.
  if (exists(path)) return EEXIST;
  if (const int error = parentError(path)) return error;
  nodes[path] = Node{FileType::regular, {}, mode, uid, fileClockNs};
  return 0;
}

bool FakeFileSystem::canAppend(const QString& path) {
  const auto found = nodes.find(path);
  return !failure(Step::write, path) && found != nodes.end() && found->second.type == FileType::regular;
}

bool FakeFileSystem::copyFile(const QString& from, const QString& to) {
  const auto found = nodes.find(from);
  // The whole node is copied, so the copy keeps the source's mode, owner and time instead of
  // taking uid and fileClockNs.
  if (found == nodes.end() || exists(to) || failure(Step::write, to) || parentError(to)) return false;
  nodes[to] = found->second;
  return true;
}

int FakeFileSystem::createFolder(const QString& path, mode_t mode) {
  if (const int error = failure(Step::createFolder, path)) return error;
  if (exists(path)) return EEXIST;
  if (const int error = parentError(path)) return error;
  addFolder(path, mode);
  return 0;
}

int FakeFileSystem::createFolders(const QString& path, bool* created) {
  if (created != nullptr) *created = false;
  // An existing folder is success with created left false. A file where a folder is wanted is
  // ENOTDIR.
  if (const auto found = nodes.find(path); found != nodes.end()) {
    return found->second.type == FileType::directory ? 0 : ENOTDIR;
  }
  if (parentOf(path) != QStringLiteral("/")) {
    // Parents are created top down with 0755 and do not touch created, which reports only whether
    // `path` itself was made.
    if (const int error = createFolders(parentOf(path))) return error;
  }
  if (const int error = createFolder(path, 0755)) return error;
  if (created != nullptr) *created = true;
  return 0;
}

int FakeFileSystem::setMode(const QString& path, mode_t mode) {
  if (const int error = failure(Step::setMode, path)) return error;
  const auto found = nodes.find(path);
  if (found == nodes.end()) return ENOENT;
  found->second.mode = mode;
  return 0;
}

std::optional<FileStatus> FakeFileSystem::status(const QString& path, bool followLinks) {
  auto found = nodes.find(path);
  // Only one level of link is followed, and the status carries the target's path. A link whose
  // target is missing gives none.
  if (followLinks && found != nodes.end() && found->second.type == FileType::symlink) {
    found = nodes.find(QString::fromUtf8(found->second.bytes));
  }
  if (found == nodes.end()) return std::nullopt;
  return statusOf(found->first, found->second);
}

bool FakeFileSystem::isMovable(const QString& path) { return isWritable(parentOf(path)) && isWritable(path); }

std::optional<std::vector<FolderEntry>> FakeFileSystem::list(const QString& folder,
                                                             const std::function<bool(const QString&)>& wanted) {
  const auto found = nodes.find(folder);
  if (failure(Step::list, folder) || found == nodes.end() || found->second.type != FileType::directory) {
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  for (const auto& [path, node] : nodes) {
    // Only direct children are listed, by name relative to folder and in the map's path order;
    // wanted sees that name. The path != folder test keeps / out of its own listing, since
    // parentOf of / is /.
    if (parentOf(path) == folder && path != folder && (!wanted || wanted(path.mid(folder.size() + 1)))) {
      entries.push_back({path.mid(folder.size() + 1), statusOf(path, node)});
    }
  }
  return entries;
}

int FakeFileSystem::removeFile(const QString& path) {
  if (const int error = failure(Step::remove, path)) return error;
  const auto found = nodes.find(path);
  if (found == nodes.end()) return ENOENT;
  // Links are removed like files; only folders are refused.
  if (found->second.type == FileType::directory) return EISDIR;
  nodes.erase(found);
  return 0;
}

int FakeFileSystem::removeFolder(const QString& path) {
  if (const int error = failure(Step::remove, path)) return error;
  const auto found = nodes.find(path);
  if (found == nodes.end()) return ENOENT;
  if (found->second.type != FileType::directory) return ENOTDIR;
  for (const auto& entry : nodes) {
    // Any node below the folder, at any depth, makes it non-empty.
    if (inside(entry.first, path)) return ENOTEMPTY;
  }
  nodes.erase(found);
  return 0;
}

bool FakeFileSystem::removeTree(const QString& path) {
  if (failure(Step::remove, path)) return false;
  for (auto it = nodes.begin(); it != nodes.end();) {
    // Erases the path and everything below it. The call returns true even when none of it existed.
    it = it->first == path || inside(it->first, path) ? nodes.erase(it) : std::next(it);
  }
  return true;
}

}  // namespace platform
