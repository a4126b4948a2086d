#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sys/wait.h>

#include "error.hpp"
#include "media.hpp"
#include "checks.hpp"

using namespace std::chrono_literals;
using tidewick::Error;

using testkit::message_of;

namespace {

}  // namespace

TEST(Command, ReturnsBothStreamsOfASuccessfulRun) {
  const auto finished = media::command("/bin/sh", {"-c", "printf out; printf err >&2; read x; echo \"[$x]\""}, 5s);
  EXPECT_EQ(finished.out, "out[]\n");  // standard input is the null device
  EXPECT_EQ(finished.err, "err");
  EXPECT_EQ(finished.exit_code, 0);
}

TEST(Command, ArgumentsAreNotInterpretedByAShell) {
  const auto finished = media::command("/bin/echo", {"$HOME", "a;b", "*"}, 5s);
  EXPECT_EQ(finished.out, "$HOME a;b *\n");
}

TEST(Command, FailuresAndStartErrors) {
  EXPECT_EQ(message_of([] { media::command("/bin/sh", {"-c", "echo secret; exit 3"}, 5s); }), "Helper failed");
  EXPECT_EQ(message_of([] { media::command("/bin/sh", {"-c", "kill -9 $$"}, 5s); }), "Helper failed");
  try {
    media::command("/nonexistent/program", {}, 5s);
    FAIL() << "started a missing program";
  } catch (const Error& error) {
    ASSERT_TRUE(error.has<tidewick::SystemError>());
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}

TEST(Command, RunChildReportsExitAndSignalWithoutJudging) {
  const auto exited = media::run_child("/bin/sh", {"-c", "echo x >&2; exit 7"}, 5s);
  EXPECT_EQ(exited.exit_code, 7);
  EXPECT_EQ(exited.err, "x\n");
  const auto killed = media::run_child("/bin/sh", {"-c", "kill -15 $$"}, 5s);
  EXPECT_FALSE(killed.exit_code);
  EXPECT_EQ(killed.signal, 15);
}

TEST(Command, AProgramPastItsLimitIsKilledAndReaped) {
  const auto start = std::chrono::steady_clock::now();
  try {
    media::command("/bin/sleep", {"30"}, 1s);
    FAIL() << "no time-out";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "Helper timed out");
    EXPECT_TRUE(error.has<media::TimedOut>());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // generous: only shows it did not wait for the program
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Command, MegabytesOnBothPipesDoNotDeadlock) {
  const auto finished = media::command(
      "/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"}, 20s);
  EXPECT_EQ(finished.out.size(), 6000000u);
  EXPECT_EQ(finished.err.size(), 3000000u);
}
