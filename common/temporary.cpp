/*
 * Creates uniquely named temporary files and directories that are removed when their owning object
 * goes. A TemporaryFile holds a path and a descriptor: release closes the descriptor and then
 * unlinks the path. Moves clear the source, so only one owner ever deletes the file. A
 * ScratchDirectory deletes its whole tree on destruction, ignoring failures.
 */
#include "common/temporary.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/error.hpp"

namespace tidewick {

namespace fs = std::filesystem;

// ---- TemporaryFile ----

TemporaryFile TemporaryFile::create(std::string_view prefix, std::string_view extension) {
  std::error_code error;
  fs::path directory = fs::temp_directory_path(error);
  // Made absolute so the stored path keeps naming the same file whatever the working directory
  // later becomes.
  if (!error) directory = fs::absolute(directory, error);
  if (error) throw system_error(error.value());
  // mkostemps fills in the six letters and creates the file with O_EXCL,
  // which never follows a symbolic link, retrying names already taken.
  std::string pattern = (directory / (std::string(prefix) + "XXXXXX" + std::string(extension))).native();
  // The suffix length tells mkostemps where the six X's end. O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) throw system_error(errno);
  return TemporaryFile(std::move(pattern), fd);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path is not guaranteed empty, so it is cleared and the source's destructor
  // unlinks nothing.
  other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { release(); }

void TemporaryFile::close() {
  if (fd_ < 0) return;
  const int rc = ::close(std::exchange(fd_, -1));
  // fd_ is already -1, so a close interrupted by EINTR is never attempted twice and is not
  // reported.
  if (rc != 0 && errno != EINTR) throw system_error(errno);
}

void TemporaryFile::release() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // The unlink runs whether or not close was called earlier, and its failure is ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// ---- ScratchDirectory ----

ScratchDirectory::ScratchDirectory(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw system_error(errno);
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ignored);
}

}  // namespace tidewick
