/*
 * Owns file descriptors and does the low-level reading and writing the programs build on. Files
 * are opened with close-on-exec, and loops retry interrupted calls and carry on after short reads
 * and writes. Each failure throws system_error with its errno, so callers can find SystemError by
 * number. read_file and read_regular_file both end in read_up_to, and link_stays_inside checks
 * where a symbolic link's target leads relative to a root folder.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/error.hpp"

namespace tidewick {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // The check stops a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() noexcept {
  const int fd = fd_;
  // After release the caller owns the descriptor, and close no longer touches it.
  fd_ = -1;
  return fd;
}

void Descriptor::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string read_file(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) throw system_error(errno);
  return read_up_to(file.get(), std::string::npos);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) throw system_error(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw system_error(errno);
  if (S_ISDIR(info.st_mode)) throw system_error(EISDIR);
  if (!S_ISREG(info.st_mode)) throw Error("Not a regular file", SystemError{EINVAL});
  // An oversized file is rejected before any byte is read.
  if (static_cast<std::uintmax_t>(info.st_size) > limit) throw system_error(EFBIG);
  // One byte more than allowed shows a file that grew after fstat.
  std::string data = read_up_to(file.get(), limit + 1);
  if (data.size() > limit) throw system_error(EFBIG);
  return data;
}

std::string read_up_to(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    // Each read asks for at most what is left under the limit, so data never passes it. A read of
    // zero bytes ends the loop at end of file.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    // write can take only part of the bytes, and the rest go in the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool link_stays_inside(const std::filesystem::path& root, const std::filesystem::path& link,
                       const std::string& target) {
  // Empty and absolute targets are refused outright, so only relative ones are resolved.
  if (target.empty() || target.front() == '/') return false;
  std::error_code failure;
  const std::filesystem::path base = std::filesystem::canonical(root, failure);
  if (failure) return false;
  // Resolved from the link's own folder: a dangling link is not followed by
  // weakly_canonical itself.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(link.parent_path() / target, failure);
  if (failure) return false;
  auto b = base.begin();
  auto r = resolved.begin();
  // Paths are compared component by component, so root /a holds /a/b but not /ab, whose first name
  // ab differs from a. The resolved path must extend the canonical base.
  for (; b != base.end(); ++b, ++r) {
    if (r == resolved.end() || *r != *b) return false;
  }
  return true;
}

}  // namespace tidewick
