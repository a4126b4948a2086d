// Child programs for tests: nothing runs. Every start is recorded, and the
// test plays the program: it feeds output, reads the input it was given,
// sees terminate() and kill(), and ends the process when it likes.
#pragma once

#include <QPointer>

#include <functional>
#include <utility>
#include <vector>

#include "app/platform/process_launcher.hpp"

namespace platform {

class FakeProcess final : public Process {
  Q_OBJECT

 public:
  FakeProcess(ProcessSetup started, bool startFails, std::function<void(FakeProcess&)> onStart)
      : setup(std::move(started)), startFails_(startFails), onStart_(std::move(onStart)) {}

  // A failed start reports errorOccurred(failedToStart) from within start().
  void start() override;
  bool waitForStarted(int msecs = 30000) override;
  // Nothing waits: true when fed output is unread, or when the process has ended.
  bool waitForReadyRead(int msecs = 30000) override;
  bool waitForFinished(int msecs = 30000) override;
  bool running() const override { return running_; }
  qint64 pid() const override { return running_ ? pid_ : 0; }

  // The program takes all of its input at once.
  qint64 write(const QByteArray& data) override;
  qint64 bytesToWrite() const override { return 0; }
  void closeWriteChannel() override { inputClosed = true; }
  QByteArray readAllStandardOutput() override { return std::exchange(unread_, {}); }

  void terminate() override { ++terminations; }
  void kill() override { ++kills; }

  int exitCode() const override { return exitCode_; }
  ExitStatus exitStatus() const override { return exitStatus_; }

  // The program prints `output` (readyReadStandardOutput now).
  void feed(const QByteArray& output);
  // The program ends (finished now); false when it was not running.
  bool end(int exitCode, ExitStatus status = ExitStatus::normal);
  // Reports `error` now; failedToStart also leaves the process not running.
  void fail(Error error);

  const ProcessSetup setup;
  QByteArray input;  // everything written to standard input
  bool inputClosed = false;
  int terminations = 0;
  int kills = 0;

 private:
  bool startFails_;
  std::function<void(FakeProcess&)> onStart_;
  bool running_ = false;
  bool ended_ = false;
  qint64 pid_ = 0;
  QByteArray unread_;
  int exitCode_ = 0;
  ExitStatus exitStatus_ = ExitStatus::normal;
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<Process> create(ProcessSetup setup) override;
  bool startDetached(const ProcessSetup& setup, qint64* pid = nullptr) override;

  // Starts fail from now on (or succeed again).
  bool startsFail = false;
  // Runs at each successful start, so a test can answer callers that wait
  // for their program synchronously.
  std::function<void(FakeProcess&)> onStart;
  // What startDetached() answers.
  bool detachedStarts = true;

  // Every process made, in order; null once its owner deleted it.
  std::vector<QPointer<FakeProcess>> processes;
  // Every detached start asked for, in order.
  std::vector<ProcessSetup> detached;
  // The most recent process made, or null.
  FakeProcess* last() const { return processes.empty() ? nullptr : processes.back().data(); }
};

}  // namespace platform
