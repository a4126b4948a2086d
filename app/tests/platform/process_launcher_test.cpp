// The QProcess back end of the process launcher, with real programs.
#include "app/platform/process_launcher.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/tests/helpers/app_signals.hpp"
#include "testing/process.hpp"

namespace {

using platform::Process;

// Reads the whole file as bytes. A file that is missing or not yet written gives an empty string
// rather than throwing, so the eventually polls can call this before the program has created its
// file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The number on the line `name` of a /proc status text; -1 when missing.
long statusField(const std::string& status, const std::string& name) {
  // The leading newline anchors the match to a line start, so "Pid" cannot match inside "PPid" or
  // "TracerPid". The +3 skips the newline, colon and tab, leaving e.g. "4242\n..." for stol, which
  // stops at the first non-digit.
  const std::size_t at = status.find("\n" + name + ":\t");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + name.size() + 3));
}

// The shell copies stdin to stdout with cat, writes GREETING to stderr, and exits with 3.
// mergeErrors puts both streams on standard output in the order they were written.
TEST(QtProcessLauncher, RunsWithInputMergedOutputAndEnvironment) {
  platform::QtProcessLauncher launcher;
  platform::ProcessEnvironment environment;
  environment.insert(QStringLiteral("GREETING"), QStringLiteral("hello"));
  const auto process =
      launcher.create({.program = QStringLiteral("/bin/sh"),
                       .arguments = {QStringLiteral("-c"), QStringLiteral("cat; echo \"$GREETING\" >&2; exit 3")},
                       .environment = environment,
                       .mergeErrors = true});
  std::vector<int> finished;
  // A crash is recorded as a negated code, so the single vector checks at once that finished fired
  // exactly once, with normal status and code 3.
  QObject::connect(process.get(), &Process::finished, [&finished](int code, Process::ExitStatus status) {
    finished.push_back(status == Process::ExitStatus::normal ? code : -code);
  });
  process->start();
  ASSERT_TRUE(process->waitForStarted());
  EXPECT_TRUE(process->running());
  EXPECT_GT(process->pid(), 0);
  // write reports the number of bytes accepted: the three bytes of "in\n".
  EXPECT_EQ(process->write("in\n"), 3);
  // Without end of input, cat never returns, the echo and exit never run, and waitForFinished
  // would fail.
  process->closeWriteChannel();
  ASSERT_TRUE(process->waitForFinished());
  EXPECT_EQ(process->readAllStandardOutput(), QByteArray("in\nhello\n"));
  EXPECT_FALSE(process->running());
  EXPECT_EQ(process->exitStatus(), Process::ExitStatus::normal);
  EXPECT_EQ(process->exitCode(), 3);
  EXPECT_EQ(finished, std::vector<int>{3});
}

TEST(QtProcessLauncher, TerminateAndKillEndItWithTheirSignals) {
  platform::QtProcessLauncher launcher;
  // The same long sleep is ended once by terminate and once by kill. The input comes from the null
  // device, so nothing is waiting on stdin.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill);
    const auto process = launcher.create({.program = QStringLiteral("/bin/sleep"),
                                          .arguments = {QStringLiteral("30")},
                                          .inputFile = platform::nullDevice()});
    process->start();
    ASSERT_TRUE(process->waitForStarted());
    kill ? process->kill() : process->terminate();
    ASSERT_TRUE(process->waitForFinished());
    // A signal death is reported as crashed, with the exit code holding the signal number, as the
    // next check expects.
    EXPECT_EQ(process->exitStatus(), Process::ExitStatus::crashed);
    EXPECT_EQ(process->exitCode(), kill ? SIGKILL : SIGTERM);
  }
}

// The app blocks its quit signals and ignores SIGPIPE and SIGXFSZ, and both
// survive a fork and an exec: a program it starts, detached as the install
// script or not, would then never end on TERM. It starts with neither. A
// detached one is not the app's child, runs in a session of its own and its
// pid is the program's own.
TEST(QtProcessLauncher, AStartedProgramHasNoneOfTheAppsBlockedOrIgnoredSignals) {
  testkit::TempDir folder;
  const auto status = folder.path() / "status";
  // /proc/self resolves to cat's own process, so the output file receives the started program's
  // status rather than the test's.
  const platform::ProcessSetup setup{.program = QStringLiteral("/bin/cat"),
                                     .arguments = {QStringLiteral("/proc/self/status")},
                                     .inputFile = platform::nullDevice(),
                                     .outputFile = QString::fromStdString(status.string())};
  platform::QtProcessLauncher launcher;
  // From the two assertions below, while this lives the calling thread blocks kQuitSignals and
  // ignores kIgnoredByTheApp.
  const app_signals::AsTheApp asTheApp;
  // thread-self is used because the blocked mask is per thread, and these signals were set on the
  // calling thread.
  const app_signals::SignalState ours = app_signals::signalState(readFile("/proc/thread-self/status"));
  ASSERT_EQ(ours.blocked & app_signals::kQuitSignals, app_signals::kQuitSignals);
  ASSERT_EQ(ours.ignored & app_signals::kIgnoredByTheApp, app_signals::kIgnoredByTheApp);
  for (const bool detached : {true, false}) {
    SCOPED_TRACE(detached ? "detached" : "created");
    // Removing the previous pass's file keeps the poll below from seeing stale text.
    std::filesystem::remove(status);
    qint64 pid = 0;
    if (detached) {
      ASSERT_TRUE(launcher.startDetached(setup, &pid));
    } else {
      const auto process = launcher.create(setup);
      process->start();
      ASSERT_TRUE(process->waitForFinished());
    }
    // A detached start returns before cat runs. Waiting for the SigCgt line, which the kernel
    // prints after the blocked and ignored masks, ensures the masks are already in the file.
    ASSERT_TRUE(testkit::eventually([&] { return readFile(status).find("\nSigCgt:") != std::string::npos; }));
    const std::string text = readFile(status);
    const app_signals::SignalState theirs = app_signals::signalState(text);
    ASSERT_TRUE(theirs.read) << text;
    // The whole blocked mask must be empty, not just the quit signals.
    EXPECT_EQ(theirs.blocked, 0u) << text;
    EXPECT_EQ(theirs.ignored & app_signals::kIgnoredByTheApp, 0u) << text;
    if (detached) {
      // The pid startDetached reports must be the program itself, not an intermediate process.
      EXPECT_EQ(statusField(text, "Pid"), pid);
      EXPECT_NE(statusField(text, "PPid"), ::getpid());
      // A different session id than the test's shows the program was put in a session of its own.
      EXPECT_NE(statusField(text, "NSsid"), ::getsid(0));
    }
  }
}

TEST(QtProcessLauncher, AMissingProgramFailsToStart) {
  platform::QtProcessLauncher launcher;
  // The path names no existing file, so the start must fail both for a created process and for a
  // detached one.
  const auto process = launcher.create({.program = QStringLiteral("/nonexistent/program")});
  std::vector<Process::Error> errors;
  QObject::connect(process.get(), &Process::errorOccurred,
                   [&errors](Process::Error error) { errors.push_back(error); });
  process->start();
  EXPECT_FALSE(process->waitForStarted());
  EXPECT_FALSE(process->running());
  // errorOccurred must fire exactly once, with failedToStart.
  EXPECT_EQ(errors, std::vector<Process::Error>{Process::Error::failedToStart});
  EXPECT_FALSE(launcher.startDetached({.program = QStringLiteral("/nonexistent/program")}));
}

TEST(QtProcessLauncher, OutputFilesAreAppendedToOrReplaced) {
  testkit::TempDir folder;
  const auto log = folder.path() / "log";
  platform::QtProcessLauncher launcher;
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append);
    // Each pass starts from the same one-line log, so only appendOutput decides whether "before"
    // remains.
    std::ofstream(log) << "before\n";
    const QString file = QString::fromStdString(log.string());
    const auto process = launcher.create({.program = QStringLiteral("/bin/sh"),
                                          .arguments = {QStringLiteral("-c"), QStringLiteral("echo out")},
                                          .outputFile = file,
                                          .appendOutput = append});
    process->start();
    ASSERT_TRUE(process->waitForFinished());
    EXPECT_EQ(readFile(log), append ? "before\nout\n" : "out\n");
  }
}

// A detached start takes its program from PATH when it names no folder, and
// its streams and environment from the setup.
TEST(QtProcessLauncher, ADetachedStartTakesItsStreamsAndEnvironmentFromTheSetup) {
  testkit::TempDir folder;
  const auto input = folder.path() / "input";
  const auto output = folder.path() / "output";
  const auto errors = folder.path() / "errors";
  // Read by the script's cat, which shows that inputFile feeds standard input.
  std::ofstream(input) << "in\n";
  struct Case {
    const char* name;
    bool append;
    bool mergeErrors;
    const char* output;
    const char* errors;
  };
  const Case cases[] = {
      {"appended, errors merged", true, true, "before\nhello\nin\nerr\n", ""},
      {"replaced, errors apart", false, false, "hello\nin\n", "err\n"},
  };
  platform::QtProcessLauncher launcher;
  platform::ProcessEnvironment environment;
  environment.insert(QStringLiteral("GREETING"), QStringLiteral("hello"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(output) << "before\n";
    // Truncates the errors file, so the merged case can expect it to stay empty.
    std::ofstream(errors).flush();
    // The script's last step creates this file through $0, the first argument after the -c text.
    // Its appearance shows that both streams have been written.
    const auto done = folder.path() / "done";
    std::filesystem::remove(done);
    ASSERT_TRUE(launcher.startDetached(
        {.program = QStringLiteral("sh"),
         .arguments = {QStringLiteral("-c"), QStringLiteral("echo \"$GREETING\"; cat; echo err >&2; : > \"$0\""),
                       QString::fromStdString(done.string())},
         .environment = environment,
         .inputFile = QString::fromStdString(input.string()),
         .outputFile = QString::fromStdString(output.string()),
         .errorFile = QString::fromStdString(errors.string()),
         .appendOutput = c.append,
         .mergeErrors = c.mergeErrors}));
    // startDetached returns before the script finishes, so the checks wait for the done file.
    ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(done); }));
    EXPECT_EQ(readFile(output), c.output);
    EXPECT_EQ(readFile(errors), c.errors);
  }
}

TEST(QtProcessLauncher, ADetachedStartThatCannotBeMadeFails) {
  testkit::TempDir folder;
  const auto plain = folder.path() / "not-executable";
  // A script with a shebang but no execute bit, since ofstream creates files without one.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    platform::ProcessSetup setup;
  };
  const Case cases[] = {
      {"no such program on PATH", {.program = QStringLiteral("tidewick-no-such-program")}},
      {"not executable", {.program = QString::fromStdString(plain.string())}},
      {"no input file",
       {.program = QStringLiteral("/bin/true"),
        .inputFile = QString::fromStdString((folder.path() / "none").string())}},
      {"no folder for the output",
       {.program = QStringLiteral("/bin/true"),
        .outputFile = QString::fromStdString((folder.path() / "none" / "out").string())}},
  };
  platform::QtProcessLauncher launcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(launcher.startDetached(c.setup));
  }
}

TEST(QtProcessLauncher, ADetachedStartOutlivesItsLauncher) {
  testkit::TempDir folder;
  const auto mark = folder.path() / "mark";
  {
    platform::QtProcessLauncher launcher;
    ASSERT_TRUE(
        launcher.startDetached({.program = QStringLiteral("/bin/sh"),
                                .arguments = {QStringLiteral("-c"), QStringLiteral("sleep 0.2; echo done > \"$0\""),
                                              QString::fromStdString(mark.string())},
                                .inputFile = platform::nullDevice(),
                                .outputFile = platform::nullDevice(),
                                .errorFile = platform::nullDevice()}));
  }
  // The mark can only appear after the launcher is gone, so finding it shows the program outlived
  // it. The wait is long, to allow for slow machines.
  EXPECT_TRUE(testkit::eventually([&] { return readFile(mark) == "done\n"; }, std::chrono::seconds(10)));
}

}  // namespace
