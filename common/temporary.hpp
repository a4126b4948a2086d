// Temporary files and folders that remove themselves when their owner drops them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tidewick {

// A file of the program's own in the system temporary directory, deleted when
// its owner drops it.
class TemporaryFile {
 public:
  // A new empty file "{prefix}{six random letters and digits}{extension}",
  // mode 0600, left open for writing. Its path is absolute.
  static TemporaryFile create(std::string_view prefix, std::string_view extension);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor, -1 once closed.
  int fd() const { return fd_; }
  // Closes the descriptor; a failed close throws the system error.
  void close();

 private:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

// A new private directory made with mkdtemp inside `parent`, removed with all
// its contents when dropped.
class ScratchDirectory {
 public:
  ScratchDirectory(const std::filesystem::path& parent, const std::string& prefix);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tidewick
