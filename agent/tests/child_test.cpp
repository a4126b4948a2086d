// The child-program runner.
#include "agent/src/child.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

using namespace std::chrono_literals;
using tidewick::Error;

using testkit::message_of;

// The shell's read sees end of input at once, so x stays empty and the echo adds "[]" to stdout.
// The two streams stay apart: "out" goes only to out and "err" only to err.
TEST(Command, ReturnsBothStreamsOfASuccessfulRun) {
  const auto finished = child::command("/bin/sh", {"-c", "printf out; printf err >&2; read x; echo \"[$x]\""}, 5s);
  EXPECT_EQ(finished.out, "out[]\n");  // standard input is the null device
  EXPECT_EQ(finished.err, "err");
  EXPECT_EQ(finished.exit_code, 0);
}

// With no shell between the runner and echo, each argument arrives literally. $HOME is not
// expanded, the semicolon does not split commands and * is not globbed.
TEST(Command, ArgumentsAreNotInterpretedByAShell) {
  const auto finished = child::command("/bin/echo", {"$HOME", "a;b", "*"}, 5s);
  EXPECT_EQ(finished.out, "$HOME a;b *\n");
}

// command treats a nonzero exit (3) and a death by signal 9 alike, throwing only "Helper failed",
// so the child's printed "secret" never reaches the message. A program that cannot be started
// throws an Error that carries a SystemError holding errno ENOENT.
TEST(Command, FailuresAndStartErrors) {
  EXPECT_EQ(message_of([] { child::command("/bin/sh", {"-c", "echo secret; exit 3"}, 5s); }), "Helper failed");
  EXPECT_EQ(message_of([] { child::command("/bin/sh", {"-c", "kill -9 $$"}, 5s); }), "Helper failed");
  try {
    child::command("/nonexistent/program", {}, 5s);
    FAIL() << "started a missing program";
  } catch (const Error& error) {
    ASSERT_TRUE(error.has<tidewick::SystemError>());
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}

// Unlike command, run returns instead of throwing. Exit 7 shows as exit_code 7, while death by
// SIGTERM leaves exit_code empty and sets signal to 15.
TEST(Command, RunReportsExitAndSignalWithoutJudging) {
  const auto exited = child::run("/bin/sh", {"-c", "echo x >&2; exit 7"}, 5s);
  EXPECT_EQ(exited.exit_code, 7);
  EXPECT_EQ(exited.err, "x\n");
  const auto killed = child::run("/bin/sh", {"-c", "kill -15 $$"}, 5s);
  EXPECT_FALSE(killed.exit_code);
  EXPECT_EQ(killed.signal, 15);
}

// The one-second limit must cut short the thirty-second sleep, so the elapsed time is at least the
// limit but far below the sleep. waitpid(-1, WNOHANG) failing with ECHILD shows that this process
// has no child left, alive or zombie, so the killed program was reaped.
TEST(Command, AProgramPastItsLimitIsKilledAndReaped) {
  const auto start = std::chrono::steady_clock::now();
  try {
    child::command("/bin/sleep", {"30"}, 1s);
    FAIL() << "no time-out";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "Helper timed out");
    EXPECT_TRUE(error.has<child::TimedOut>());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // generous: only shows it did not wait for the program
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

// Six megabytes on stdout and three on stderr are far more than a pipe buffer holds. Both pipes
// must therefore be read together, since draining one to its end first would leave the child
// blocked writing the other.
TEST(Command, MegabytesOnBothPipesDoNotDeadlock) {
  const auto finished = child::command(
      "/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"}, 20s);
  EXPECT_EQ(finished.out.size(), 6000000u);
  EXPECT_EQ(finished.err.size(), 3000000u);
}

// The child writes 4096 bytes past kOutputCap. run keeps exactly the cap but goes on reading and
// discarding, so the child is not stalled, reaches its stderr echo and exits 0.
TEST(Command, OutputPastTheCapIsDrainedAndDropped) {
  const std::string bytes = std::to_string(child::kOutputCap + 4096);
  const auto finished = child::run("/bin/sh", {"-c", "head -c " + bytes + " /dev/zero; echo done >&2"}, 20s);
  EXPECT_EQ(finished.exit_code, 0) << "the program was not left blocked on a full pipe";
  EXPECT_EQ(finished.out.size(), child::kOutputCap);
  EXPECT_EQ(finished.err, "done\n");
}

// The flag path reaches the script as $0. The callback must fire exactly once, after the start and
// before the wait, because the loop only ends once the file exists.
TEST(Command, StartedRunsOnceBeforeTheWaitForTheEnd) {
  testkit::TempDir dir;
  const std::string flag = (dir.path() / "started").string();
  int calls = 0;
  // The program waits for the flag, so a call made only after its end would time out.
  const auto finished =
      child::run("/bin/sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo ok", flag}, 5s, [&] {
        ++calls;
        std::ofstream(flag).close();
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(finished.out, "ok\n");
}

// The test thread blocks SIGINT, yet the child's SigBlk from /proc must be all zeros, so the mask
// is reset in the child. The fifth field of /proc/$$/stat is the process group id, which equals
// the shell's pid only if it leads its own group. The old mask is restored so later tests are
// unaffected.
TEST(Command, TheChildStartsWithAClearSignalMaskInAGroupOfItsOwn) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const auto finished = child::command("/bin/sh",
                                       {"-c",
                                        // Builtins only: the shell blocks every signal
                                        // while it forks, which a child would see.
                                        "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$value\"; "
                                        "done < /proc/$$/status; "
                                        "read -r _ _ _ _ group _ < /proc/$$/stat; [ \"$group\" = $$ ] && echo leader"},
                                       5s);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(finished.out, "0000000000000000\nleader\n");
}
