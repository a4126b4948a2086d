// Plain POSIX file helpers whose errors keep the system error number.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tidewick {

// Owns a file descriptor and closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void close() noexcept;

 private:
  int fd_;
};

// The whole file; throws system_error of the failed step.
std::string read_file(const std::filesystem::path& path);

// The whole regular file at `path` when it holds at most `limit` bytes. A
// folder, a device or a pipe is refused without waiting on it, and so is a
// larger file; a failed step throws its system error.
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Reads from `fd` until its end or until `limit` bytes are held.
std::string read_up_to(int fd, std::size_t limit);

// Writes all of `bytes` to `fd`, retrying short writes and interrupts.
void write_all(int fd, std::string_view bytes);

}  // namespace tidewick
