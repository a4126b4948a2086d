// Pieces shared by the transcription module's source files.
#pragma once

#include <filesystem>
#include <string>

namespace transcription {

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

}  // namespace transcription
