// The QProcess back end of the process launcher, with real programs.
#include "app/platform/process_launcher.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace {

using platform::Process;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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
  QObject::connect(process.get(), &Process::finished, [&finished](int code, Process::ExitStatus status) {
    finished.push_back(status == Process::ExitStatus::normal ? code : -code);
  });
  process->start();
  ASSERT_TRUE(process->waitForStarted());
  EXPECT_TRUE(process->running());
  EXPECT_GT(process->pid(), 0);
  EXPECT_EQ(process->write("in\n"), 3);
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
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill);
    const auto process = launcher.create({.program = QStringLiteral("/bin/sleep"),
                                          .arguments = {QStringLiteral("30")},
                                          .inputFile = platform::nullDevice()});
    process->start();
    ASSERT_TRUE(process->waitForStarted());
    kill ? process->kill() : process->terminate();
    ASSERT_TRUE(process->waitForFinished());
    EXPECT_EQ(process->exitStatus(), Process::ExitStatus::crashed);
    EXPECT_EQ(process->exitCode(), kill ? SIGKILL : SIGTERM);
  }
}

TEST(QtProcessLauncher, AMissingProgramFailsToStart) {
  platform::QtProcessLauncher launcher;
  const auto process = launcher.create({.program = QStringLiteral("/nonexistent/program")});
  std::vector<Process::Error> errors;
  QObject::connect(process.get(), &Process::errorOccurred,
                   [&errors](Process::Error error) { errors.push_back(error); });
  process->start();
  EXPECT_FALSE(process->waitForStarted());
  EXPECT_FALSE(process->running());
  EXPECT_EQ(errors, std::vector<Process::Error>{Process::Error::failedToStart});
  EXPECT_FALSE(launcher.startDetached({.program = QStringLiteral("/nonexistent/program")}));
}

TEST(QtProcessLauncher, OutputFilesAreAppendedToOrReplaced) {
  testkit::TempDir folder;
  const auto log = folder.path() / "log";
  platform::QtProcessLauncher launcher;
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append);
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
  EXPECT_TRUE(testkit::eventually([&] { return readFile(mark) == "done\n"; }, std::chrono::seconds(10)));
}

}  // namespace
