// Reading files that another program may have replaced with anything.
#include "common/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ReadRegularFile, RefusesAnythingButARegularFileOfAtMostOneMebibyte) {
  // A FIFO or a device that is waited on or read without end ends the test
  // process here instead of holding the test run.
  ::alarm(30);
  testkit::TempDir dir;
  const fs::path target = dir.path() / "target.json";
  const std::string small = R"({"a":1})";
  const std::string full(tidewick::kSettingsFileLimit, ' ');
  struct Case {
    const char* name;
    std::function<void()> make;  // puts something at `target`
    std::optional<std::string> content;
    std::string message;  // when refused
    int number;
  };
  const Case cases[] = {
      {"regular file", [&] { write(target, small); }, small, "", 0},
      {"link to a regular file",
       [&] {
         write(dir.path() / "real", small);
         fs::create_symlink("real", target);
       },
       small, "", 0},
      {"exactly the limit", [&] { write(target, full); }, full, "", 0},
      {"one byte over the limit", [&] { write(target, full + " "); }, std::nullopt, "File too large", EFBIG},
      {"missing", [] {}, std::nullopt, "No such file or directory", ENOENT},
      {"directory", [&] { fs::create_directory(target); }, std::nullopt, "Is a directory", EISDIR},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, std::nullopt, "Not a regular file", EINVAL},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", target);
       },
       std::nullopt, "Not a regular file", EINVAL},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", target); }, std::nullopt, "Not a regular file",
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    c.make();
    try {
      const std::string read = tidewick::read_regular_file(target);
      EXPECT_EQ(c.content, read);
    } catch (const tidewick::Error& error) {
      EXPECT_FALSE(c.content) << error.message();
      EXPECT_EQ(error.message(), c.message);
      ASSERT_TRUE(error.has<tidewick::SystemError>());
      EXPECT_EQ(error.find<tidewick::SystemError>()->number, c.number);
    }
    fs::remove_all(dir.path() / "real");
    fs::remove_all(dir.path() / "fifo");
  }
  ::alarm(0);
}

}  // namespace
