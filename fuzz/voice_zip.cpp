// The voice component's ZIP unpacking, from the downloaded package file into
// a fresh folder, as installation does after the digest check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/src/transcription/transcription_internal.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "fuzz/fuzz_check.hpp"

namespace fs = std::filesystem;

namespace {

// Large enough for every seed, small enough that no run fills the disk.
constexpr std::uint64_t kUnpackLimit = 4 * 1024 * 1024;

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
    tidewick::write_all(out.get(), fuzz::text(data, size));
  }
  fs::create_directory(ready);
  try {
    transcription::unpack(package, ready, kUnpackLimit);
  } catch (const tidewick::Error&) {
  }
  // Nothing may land outside the folder it unpacks into.
  for (const fs::directory_entry& entry : fs::directory_iterator(work())) {
    const auto name = entry.path().filename();
    fuzz::check(name == "component.zip" || name == "ready", "unpacking stays in its folder");
  }
  clear(ready);
  return 0;
}
