// The voice component's ZIP unpacking, from the downloaded package file into
// a fresh folder, as installation does after the digest check. The archive is
// built from a decoded list of entries (fuzz/zip_entries.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/src/transcription/transcription_internal.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/zip_entries.hpp"

namespace fs = std::filesystem;

namespace {

// Large enough for every seed, small enough that no run fills the disk.
constexpr std::uint64_t kUnpackLimit = 4 * 1024 * 1024;
constexpr fuzz::EntryBounds kBounds{300, 3 * 1024 * 1024, 8 * 1024 * 1024};

// A private work folder per process, in memory where the system has one.
const fs::path& work() {
  static const fs::path folder = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("tidewick-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return folder;
}

// Files or folders left behind by the last run would change this one.
void clear(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// What unpacking leaves, failed or not: only folders and plain files, at most
// the limit in bytes. Once it succeeded: the helper app's files only, each
// private, only the program executable.
void check_ready(const fs::path& ready, bool unpacked) {
  std::uint64_t bytes = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(ready)) {
    struct stat info {};
    fuzz::check(::lstat(entry.path().c_str(), &info) == 0, "unpacked entry readable");
    fuzz::check(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode), "only folders and plain files unpacked");
    if (!S_ISREG(info.st_mode)) continue;
    bytes += static_cast<std::uint64_t>(info.st_size);
    if (!unpacked) continue;
    const std::string relative = entry.path().lexically_relative(ready).string();
    fuzz::check(relative.starts_with("TidewickVoice.app/Contents/"), "only the helper app unpacked");
    // The program's name spelt another way ("MacOS//whisperkit-cli") stays 0600.
    const mode_t mode = info.st_mode & 07777;
    const bool program = relative == "TidewickVoice.app/Contents/MacOS/whisperkit-cli";
    fuzz::check(mode == 0600 || (program && mode == 0700), "unpacked files private");
  }
  fuzz::check(bytes <= kUnpackLimit, "unpacked bytes within the limit");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work();
  std::atexit([] { clear(work()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path package = work() / "component.zip";
  const fs::path ready = work() / "ready";
  clear(package);
  clear(ready);
  {
    const tidewick::Descriptor out(transcription::open_output(package, O_EXCL, 0600));
    tidewick::write_all(out.get(), testkit::zip_archive(fuzz::decode_entries(data, size, kBounds)));
  }
  fs::create_directory(ready);
  bool unpacked = true;
  try {
    transcription::unpack(package, ready, kUnpackLimit);
  } catch (const tidewick::Error&) {
    unpacked = false;
  }
  // Nothing may land outside the folder it unpacks into.
  for (const fs::directory_entry& entry : fs::directory_iterator(work())) {
    const auto name = entry.path().filename();
    fuzz::check(name == "component.zip" || name == "ready", "unpacking stays in its folder");
  }
  check_ready(ready, unpacked);
  clear(ready);
  return 0;
}
