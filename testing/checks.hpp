// Small assertions shared by the tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "error.hpp"
#include "process.hpp"

namespace testkit {

// The outermost message of the Error that `work` throws, or "(no error)".
inline std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const tidewick::Error& error) {
    return error.message();
  }
  return "(no error)";
}

// Permission bits of a file or directory.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A failed command: nothing on standard output, the one failure line, status 1.
inline void expect_failure(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Tidewick operation failed: " + message + "\n");
}

// A successful command that printed exactly `line` and a newline, and no log line.
inline void expect_output(const RunResult& result, const std::string& line) {
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, line + "\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace testkit
