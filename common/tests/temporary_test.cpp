// Temporary files and folders that remove themselves.
#include "common/temporary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using testkit::mode_of;
using testkit::ScopedEnv;

// A move hands ownership over. The moved-from object deletes nothing, and move-assignment deletes
// the file the target held. Resetting the moved-from optional leaves the file to its new owner.
TEST(TemporaryFile, OwnsItsFileAcrossMoves) {
  testkit::TempDir dir;
  // TMPDIR points at a fresh directory, so the created file's parent can be checked and leftovers
  // go with the test's directory.
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  std::optional<tidewick::TemporaryFile> kept;
  fs::path path;
  {
    auto file = tidewick::TemporaryFile::create("Tidewick-", ".jpg");
    path = file.path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(path.filename().string().starts_with("Tidewick-"));
    // Prefix, six random characters and suffix: 9 + 6 + 4 = 19 for "Tidewick-" and ".jpg".
    EXPECT_EQ(path.filename().string().size(), 9u + 6u + 4u);
    kept.emplace(std::move(file));
  }
  EXPECT_TRUE(fs::exists(path)) << "the moved-from owner deleted the file";
  auto other = tidewick::TemporaryFile::create("Tidewick-", ".jpg");
  const fs::path other_path = other.path();
  other = std::move(*kept);
  EXPECT_FALSE(fs::exists(other_path)) << "the replaced file was not deleted";
  kept.reset();
  EXPECT_TRUE(fs::exists(path));
  // Assigning a new file drops the one held, which is the file first made under path.
  other = tidewick::TemporaryFile::create("Tidewick-", ".png");
  EXPECT_FALSE(fs::exists(path));
}

TEST(TemporaryFile, IsANewPrivateFileOpenForWriting) {
  testkit::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  auto file = tidewick::TemporaryFile::create(".tmp", ".m4a");
  const std::string name = file.path().filename().string();
  ASSERT_EQ(name.size(), 4u + 6u + 4u) << name;
  EXPECT_TRUE(name.starts_with(".tmp") && name.ends_with(".m4a")) << name;
  const std::string letters = name.substr(4, 6);
  EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), [](unsigned char c) { return std::isalnum(c); })) << name;
  // Readable and writable by the owner only, and created empty.
  EXPECT_EQ(mode_of(file.path()), 0600u);
  EXPECT_EQ(fs::file_size(file.path()), 0u);
  EXPECT_NE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0) << "a child program would inherit the file";
  tidewick::write_all(file.fd(), "bytes");
  file.close();
  EXPECT_EQ(file.fd(), -1);
  file.close();  // once closed, closing again does nothing
  // The file stays on disk after close, so its contents can still be read back by path.
  EXPECT_EQ(tidewick::read_file(file.path()), "bytes");
}

TEST(TemporaryFile, EveryFileHasANameOfItsOwn) {
  testkit::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  std::vector<tidewick::TemporaryFile> files;
  // Fifty files made in one directory must all differ; sorting and then adjacent_find exposes any
  // duplicate pair.
  for (int i = 0; i < 50; ++i) files.push_back(tidewick::TemporaryFile::create("Tidewick-", ".jpg"));
  std::vector<fs::path> paths;
  for (const auto& file : files) paths.push_back(file.path());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
}

TEST(TemporaryFile, AMissingTemporaryDirectoryIsTheSystemError) {
  testkit::TempDir dir;
  // TMPDIR names a directory that does not exist, so creation fails with ENOENT kept as a
  // SystemError inside the Error.
  ScopedEnv tmpdir("TMPDIR", (dir.path() / "missing").string());
  try {
    tidewick::TemporaryFile::create("Tidewick-", ".jpg");
    FAIL() << "made a file in a missing directory";
  } catch (const tidewick::Error& error) {
    ASSERT_TRUE(error.has<tidewick::SystemError>());
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}

TEST(ScratchDirectory, IsAPrivateFolderRemovedWithItsContents) {
  testkit::TempDir parent;
  fs::path path;
  {
    const tidewick::ScratchDirectory scratch(parent.path(), ".install-");
    path = scratch.path();
    EXPECT_EQ(path.parent_path(), parent.path());
    EXPECT_TRUE(path.filename().string().starts_with(".install-"));
    // ".install-" is 9 characters, plus 6 random ones.
    EXPECT_EQ(path.filename().string().size(), 9u + 6u);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(mode_of(path), 0700u);
    fs::create_directories(path / "a" / "b");
    std::ofstream(path / "a" / "b" / "file") << "x";
    const tidewick::ScratchDirectory other(parent.path(), ".install-");
    EXPECT_NE(other.path(), path);
  }
  // Destruction removed the nested tree with its file and also the second scratch directory,
  // leaving the parent empty.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(ScratchDirectory, AMissingParentIsTheSystemError) {
  testkit::TempDir parent;
  try {
    // Here the parent is given directly rather than taken from TMPDIR.
    const tidewick::ScratchDirectory scratch(parent.path() / "missing", "tidewick-voice-");
    FAIL() << "made a folder in a missing parent";
  } catch (const tidewick::Error& error) {
    ASSERT_TRUE(error.has<tidewick::SystemError>());
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}
