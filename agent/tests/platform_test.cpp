// The Linux stand-ins for macOS facilities.
#include "agent/src/platform.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/computer_name.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "testing/process.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ComputerName, WithoutAStandInProgramItIsThePrettyOrTheHostName) {
  ASSERT_EQ(std::getenv("TIDEWICK_TEST_SCUTIL"), nullptr);
  std::optional<std::string> expected;
  if (fs::exists("/etc/machine-info")) expected = tidewick::pretty_hostname(tidewick::read_file("/etc/machine-info"));
  if (!expected) {
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    expected = name;
  }
  EXPECT_EQ(platform::computer_name(3s), *expected);
}

TEST(ComputerName, AStandInProgramGetsScutilsArgumentsAndItsErrorsStand) {
  testkit::TempDir temp;
  const fs::path program = temp.path() / "scutil";
  std::ofstream(program) << "#!/bin/sh\n"
                            "[ \"$*\" = '--get ComputerName' ] || exit 3\n"
                            "[ -e \"$0.slow\" ] && exec sleep 5\n"
                            "printf 'Mac \\377\\n'\n";
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("TIDEWICK_TEST_SCUTIL", program.c_str(), 1);
  EXPECT_EQ(platform::computer_name(3s), "Mac \xFF\n") << "the output is passed on untouched";

  std::ofstream(program.string() + ".slow").close();
  try {
    platform::computer_name(1s);
    ADD_FAILURE() << "no time limit";
  } catch (const tidewick::Error& error) {
    EXPECT_EQ(error.message(), "Helper timed out");
  }
  ::setenv("TIDEWICK_TEST_SCUTIL", "/bin/false", 1);
  try {
    platform::computer_name(3s);
    ADD_FAILURE() << "a failed program gave a name";
  } catch (const tidewick::Error& error) {
    EXPECT_EQ(error.message(), "Helper failed");
  }
  ::unsetenv("TIDEWICK_TEST_SCUTIL");
}

TEST(ExecutablePath, IsThisProgramsOwnFile) {
  const fs::path path = platform::executable_path();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "agent_tests");
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

TEST(ParentAlive, ARunningProcessOtherThanTheParentDoesNotCount) {
  EXPECT_TRUE(platform::parent_alive(::getppid()));
  EXPECT_FALSE(platform::parent_alive(::getpid()));
}

TEST(Interrupt, EitherStopSignalEndsAPauseAtOnceAndStaysAsked) {
  using std::chrono::steady_clock;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    {
      platform::Interrupt interrupt;
      EXPECT_FALSE(platform::stop_requested());
      const auto start = steady_clock::now();
      EXPECT_FALSE(platform::pause(50ms));
      EXPECT_GE(steady_clock::now() - start, 50ms);
      pollfd waiting{platform::stop_descriptor(), POLLIN, 0};
      EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "readable with no stop signal";

      ::raise(signal);  // held back: this process lives on
      EXPECT_EQ(::poll(&waiting, 1, 0), 1) << "a poll of its own sees the signal";
      const auto signalled = steady_clock::now();
      EXPECT_TRUE(interrupt.pause(10s)) << "a signal that arrived before the pause ends it";
      EXPECT_LT(steady_clock::now() - signalled, 5s);
      EXPECT_TRUE(platform::stop_requested()) << "the stop stays asked for";
      // Once a stop has been seen, later pauses return true at once, from the free function as
      // well as the member.
      EXPECT_TRUE(platform::pause(10s));

      ::raise(signal);  // still waiting when the interrupt goes
    }
    // A second signal raised just before the Interrupt goes is still pending at teardown; the loop
    // only reaches this check if the process survived that, and the signal must no longer be in
    // the blocked mask.
    sigset_t blocked;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &blocked), 0);
    EXPECT_FALSE(sigismember(&blocked, signal)) << "the mask was not given back";
  }
}

// Outside any Interrupt, no stop is reported, the descriptor is -1, and pause sleeps its whole
// span and returns false.
TEST(Interrupt, WithoutOneNothingAsksForAStop) {
  EXPECT_FALSE(platform::stop_requested());
  EXPECT_EQ(platform::stop_descriptor(), -1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::pause(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}
