// File helpers: the bounded read of a regular file.
#include "common/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using testkit::message_of;

namespace {

// Writes the bytes in binary mode and returns the same path, so a test can create a file and pass
// it on in one expression.
fs::path write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace

TEST(ReadRegularFile, ReadsAFileUpToTheLimit) {
  testkit::TempDir dir;
  // The limit is inclusive: a 5-byte file passes with limit 5, and an empty file passes with limit
  // 0.
  EXPECT_EQ(tidewick::read_regular_file(write(dir.path() / "a", "12345"), 5), "12345");
  EXPECT_EQ(tidewick::read_regular_file(write(dir.path() / "b", ""), 0), "");
}

TEST(ReadRegularFile, RefusesAnythingElse) {
  testkit::TempDir dir;
  const fs::path large = write(dir.path() / "large", "123456");
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A pipe with no writer would block a plain open for ever.
  EXPECT_EQ(message_of([&] { tidewick::read_regular_file(pipe, 5); }), "not a regular file");
  EXPECT_EQ(message_of([&] { tidewick::read_regular_file(folder, 5); }), "not a regular file");
  // Six bytes against a limit of 5 is one over, so the size check refuses it.
  EXPECT_EQ(message_of([&] { tidewick::read_regular_file(large, 5); }), "file too large");
  // A character device that never reaches end of file, refused on its type rather than its size.
  EXPECT_EQ(message_of([&] { tidewick::read_regular_file("/dev/zero", 5); }), "not a regular file");
  // A missing path reports the same message as a plain ENOENT system error.
  EXPECT_EQ(message_of([&] { tidewick::read_regular_file(dir.path() / "missing", 5); }),
            message_of([] { throw tidewick::system_error(ENOENT); }));
}
