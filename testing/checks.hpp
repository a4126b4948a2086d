// Small assertions shared by the tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "testing/process.hpp"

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

// A crash report's capture time as the crash reporter writes it (UTC, four fraction digits).
inline std::string capture_time(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}0 +0000", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// Decodes URL-safe Base64 written with or without padding.
inline std::string base64url_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string decoded;
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return "<not base64>";
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return decoded;
}

}  // namespace testkit
