// The updater's unpacking of a downloaded update archive into a fresh work
// folder, with limits of a few megabytes and 200 entries. The archive is
// built from a decoded list of entries (fuzz/zip_entries.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "app/platform/update_archive.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/zip_entries.hpp"

namespace fs = std::filesystem;

namespace {

constexpr platform::UnpackLimits kLimits{3 * 1024 * 1024, 200};
// Past both limits, so the fuzzer reaches them both.
constexpr fuzz::EntryBounds kBounds{260, 2 * 1024 * 1024, 8 * 1024 * 1024};

// A private work folder per process, in memory where the system has one.
const fs::path& work() {
  static const fs::path folder = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = fs::canonical(base) / ("tidewick-fuzz-update-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return folder;
}

QString qt(const fs::path& path) { return QString::fromStdString(path.string()); }

// Whether `path`, resolved through every link that exists on the way, lies
// in `root` (itself canonical).
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code failure;
  const fs::path resolved = fs::weakly_canonical(path, failure);
  if (failure) return false;
  const auto [end, ignored] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  return end == root.end();
}

// The promises about what lies in `folder` after unpacking, failed or not:
// no set-id or sticky bit, no more file bytes and non-folder entries than the
// limits allow, every link resolving inside.
void check_folder(const fs::path& folder) {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    fuzz::check(::lstat(entry.path().c_str(), &info) == 0, "unpacked entry readable");
    fuzz::check((info.st_mode & 07000) == 0, "no set-id or sticky bits");
    if (S_ISDIR(info.st_mode)) continue;
    if (!seen.insert({info.st_dev, info.st_ino}).second) continue;
    ++entries;
    if (S_ISREG(info.st_mode)) bytes += static_cast<std::uint64_t>(info.st_size);
    if (S_ISLNK(info.st_mode)) {
      fuzz::check(inside(folder, entry.path().parent_path() / fs::read_symlink(entry.path())),
                  "links stay inside the folder");
    }
  }
  fuzz::check(bytes <= kLimits.bytes, "unpacked bytes within the limit");
  fuzz::check(entries <= kLimits.entries, "unpacked entries within the limit");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work();
  std::atexit([] { platform::removeTree(qt(work())); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work() / "update.zip";
  const fs::path folder = work() / "unpacked";
  // A folder beside the target, named by links the fuzzer can write ("../canary").
  const fs::path canary = work() / "canary";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    const std::string bytes = testkit::zip_archive(fuzz::decode_entries(data, size, kBounds));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fuzz::check(out.good(), "archive written");
  }
  fs::create_directory(folder);
  fs::create_directory(canary);
  (void)platform::unpackZip(qt(archive), qt(folder), kLimits);

  for (const fs::directory_entry& entry : fs::directory_iterator(work())) {
    const auto name = entry.path().filename();
    fuzz::check(name == "update.zip" || name == "unpacked" || name == "canary", "unpacking stays in its folder");
  }
  fuzz::check(fs::is_empty(canary), "nothing written beside the folder");
  check_folder(folder);
  fuzz::check(platform::removeTree(qt(folder)), "work folder removed");
  return 0;
}
