#include "app/platform/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.hpp"

namespace platform {

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Whether `path`, taken from inside the folder at depth `depth` (0: the
// folder itself), stays inside it at every step; "." and empty parts stay.
bool staysInside(std::string_view path, int depth) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return true;
}

// How deep the folder holding the entry `name` lies below the top.
int parentDepth(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return 0;
  int depth = 0;
  if (!staysInside(name.substr(0, slash), 0)) return -1;
  for (std::string_view rest = name.substr(0, slash); !rest.empty();) {
    const std::size_t next = rest.find('/');
    const std::string_view part = rest.substr(0, next);
    if (part == "..")
      --depth;
    else if (!part.empty() && part != ".")
      ++depth;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return depth;
}

// Whether `name` leads below the folder rather than to the folder itself
// ("." or "a/.."), which the writer would replace or give another mode.
bool namesBelow(std::string_view name) {
  int depth = 0;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..")
      --depth;
    else if (!part.empty() && part != ".")
      ++depth;
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return depth > 0;
}

// The flags refuse names that leave the folder, but let a link point anywhere:
// every link is checked here first.
bool acceptable(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || !staysInside(name, 0) || !namesBelow(name)) return false;
  if (const char* target = archive_entry_symlink(entry)) {
    const int depth = parentDepth(name);
    return depth >= 0 && staysInside(target, depth);
  }
  if (const char* target = archive_entry_hardlink(entry)) return staysInside(target, 0);
  return true;
}

// Each link read alone stays inside, but a later one may lead through an
// earlier one: every link is resolved again once all are written. The folder
// outlives a refusal until the caller removes it, so a link that leads out is
// removed here, also when unpacking stopped early.
bool linksStayInside(const std::filesystem::path& folder) {
  std::error_code failure;
  std::vector<std::filesystem::path> leaving;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, failure), end;
  for (; !failure && it != end; it.increment(failure)) {
    if (!it->is_symlink(failure)) continue;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), failure);
    if (failure || !tidewick::link_stays_inside(folder, it->path(), target.string())) leaving.push_back(it->path());
  }
  for (const std::filesystem::path& link : leaving) {
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
  }
  return !failure && leaving.empty();
}

// What is left of the limits as the archive is unpacked.
struct Budget {
  std::uint64_t bytes;
  std::uint64_t entries;
};

// The writer gives every entry its declared size, data or not, so that size
// is paid before; a declared size may also lie short, so bytes written past
// it (`paid`) are counted as they come.
bool copyData(archive* in, archive* out, Budget& budget, std::uint64_t paid) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK) return false;
    const std::uint64_t covered = std::min<std::uint64_t>(size, paid);
    paid -= covered;
    if (size - covered > budget.bytes) return false;
    budget.bytes -= size - covered;
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return false;
  }
}

// Every name is checked relative to the folder, then written by its absolute
// path below it, so nothing depends on the working folder.
bool unpackInto(archive* in, archive* out, const std::string& folder, Budget& budget) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(in, &entry);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK || !acceptable(entry) || budget.entries == 0) return false;
    --budget.entries;
    const std::uint64_t declared = std::max<la_int64_t>(archive_entry_size(entry), 0);
    if (declared > budget.bytes) return false;
    budget.bytes -= declared;
    archive_entry_copy_pathname(entry, (folder + '/' + archive_entry_pathname(entry)).c_str());
    if (const char* target = archive_entry_hardlink(entry)) {
      archive_entry_copy_hardlink(entry, (folder + '/' + target).c_str());
    }
    // The modes are sealed by the signature, so they are written as they
    // stand, whatever the user's umask; set-id and sticky bits never.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out, entry) != ARCHIVE_OK) return false;
    if (archive_entry_size(entry) > 0 && !copyData(in, out, budget, declared)) return false;
    if (archive_write_finish_entry(out) != ARCHIVE_OK) return false;
  }
}

}  // namespace

bool unpackZip(const QString& archivePath, const QString& folder, const UnpackLimits& limits) {
  // The names are made absolute here, after their own check: a link on the
  // way to the folder must not move where they land.
  std::error_code failure;
  const std::filesystem::path root = std::filesystem::canonical(std::filesystem::path(folder.toStdString()), failure);
  if (failure) return false;
  Reader in(archive_read_new(), archive_read_free);
  Writer out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return false;
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archivePath.toLocal8Bit().constData(), 64 * 1024) != ARCHIVE_OK) {
    return false;
  }
  Budget budget{limits.bytes, limits.entries};
  const bool unpacked = unpackInto(in.get(), out.get(), root.string(), budget);
  // Before the close, which gives folders their archived modes: every folder
  // can still be read.
  const bool linksInside = linksStayInside(root);
  return unpacked && linksInside && archive_write_close(out.get()) == ARCHIVE_OK;
}

namespace {

// The folder itself, never one a link leads to; -1 when it cannot be opened.
int openFolder(const QString& folder) {
  return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the folder open as `fd`, which it takes over, through that
// descriptor and ones opened below it without following links, so a link
// is removed as an entry and never leads elsewhere.
bool emptyFolder(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool emptied = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) continue;
    if (errno != EISDIR) {
      emptied = false;
      continue;
    }
    const int below = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0) {
      emptied = false;
      continue;
    }
    // A folder without write permission keeps its entries: open it first.
    ::fchmod(below, 0700);
    if (!emptyFolder(below) || ::unlinkat(::dirfd(listing), entry->d_name, AT_REMOVEDIR) != 0) emptied = false;
  }
  ::closedir(listing);
  return emptied;
}

}  // namespace

bool removeFolderUnlessLocked(const QString& folder) {
  const int fd = openFolder(folder);
  if (fd < 0) return false;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fchmod(fd, 0700) == 0) {
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const QByteArray parent = QFile::encodeName(QFileInfo(folder).path());
    const int above = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    removed = listing >= 0 && emptyFolder(listing) && above >= 0 &&
              ::unlinkat(above, QFile::encodeName(QFileInfo(folder).fileName()).constData(), AT_REMOVEDIR) == 0;
    if (above >= 0) ::close(above);
  }
  ::close(fd);
  return removed;
}

bool folderLocked(const QString& folder) {
  const int fd = openFolder(folder);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

bool makeOwnerWritable(const QString& folder) {
  const int fd = openFolder(folder);
  if (fd < 0) return false;
  struct stat status {};
  const bool writable = ::fstat(fd, &status) == 0 &&
                        ((status.st_mode & S_IWUSR) != 0 || ::fchmod(fd, (status.st_mode & 07777) | S_IWUSR) == 0);
  ::close(fd);
  return writable;
}

bool removeTree(const QString& folder) {
  const std::filesystem::path root(folder.toStdString());
  std::error_code failure;
  // A folder without write permission keeps its entries: open every one first.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(root, failure))) {
    ::chmod(root.c_str(), 0700);
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, failure), end;
    for (; !failure && it != end; it.increment(failure)) {
      if (it->is_directory(failure) && !it->is_symlink(failure)) ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(root, failure);
  return !std::filesystem::exists(std::filesystem::symlink_status(root, failure));
}

}  // namespace platform
