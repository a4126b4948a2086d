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

// The most a settings file of the configuration folder may hold.
inline constexpr std::size_t kSettingsFileLimit = 1024 * 1024;

// A file that another program writes, read whole as long as it is a regular
// file of at most `limit` bytes. Whatever stands in its place (a FIFO, a
// device, a directory) is refused at once, never waited on or read without
// end. Throws system_error of the failed step: ENOENT when missing, EISDIR
// for a directory, EFBIG when larger than `limit`, and "Not a regular file"
// (EINVAL) for anything else.
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit = kSettingsFileLimit);

// Reads from `fd` until its end or until `limit` bytes are held.
std::string read_up_to(int fd, std::size_t limit);

// Writes all of `bytes` to `fd`, retrying short writes and interrupts.
void write_all(int fd, std::string_view bytes);

// Whether the symbolic link at `link` (inside `root`), pointing at `target`,
// resolves to a place inside `root`, through any links on the way. A target
// that cannot be resolved (a loop) counts as outside.
bool link_stays_inside(const std::filesystem::path& root, const std::filesystem::path& link, const std::string& target);

}  // namespace tidewick
