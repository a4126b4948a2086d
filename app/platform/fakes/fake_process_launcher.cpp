/*
 * Builds FakeProcess objects that simulate a child program entirely through calls from the test.
 * The launcher copies its current startsFail and onStart into each process it creates, so later
 * changes affect only processes made afterwards. It also keeps a QPointer to each process.
 */
#include "app/platform/fakes/fake_process_launcher.hpp"

namespace platform {

namespace {
// Shared by all fakes, so each successful start gets a distinct pid, the first being 40001.
qint64 nextPid = 40000;
}  // namespace

void FakeProcess::start() {
  // A failed start emits errorOccurred at once and leaves the process not running, with pid 0.
  if (startFails_) return fail(Error::failedToStart);
  running_ = true;
  pid_ = ++nextPid;
  if (onStart_) onStart_(*this);
}

bool FakeProcess::waitForStarted(int) { return running_ || ended_; }

bool FakeProcess::waitForReadyRead(int) { return !unread_.isEmpty(); }

bool FakeProcess::waitForFinished(int) { return ended_; }

qint64 FakeProcess::write(const QByteArray& data) {
  if (!running_ || inputClosed) return -1;
  input += data;
  return data.size();
}

void FakeProcess::feed(const QByteArray& output) {
  unread_ += output;
  Q_EMIT readyReadStandardOutput();
}

bool FakeProcess::end(int exitCode, ExitStatus status) {
  if (!running_) return false;
  running_ = false;
  ended_ = true;
  exitCode_ = exitCode;
  exitStatus_ = status;
  Q_EMIT finished(exitCode, status);
  return true;
}

void FakeProcess::fail(Error error) {
  if (error == Error::failedToStart) running_ = false;
  Q_EMIT errorOccurred(error);
}

std::unique_ptr<Process> FakeProcessLauncher::create(ProcessSetup setup) {
  auto process = std::make_unique<FakeProcess>(std::move(setup), startsFail, onStart);
  processes.emplace_back(process.get());
  return process;
}

bool FakeProcessLauncher::startDetached(const ProcessSetup& setup, qint64* pid) {
  detached.push_back(setup);
  if (pid != nullptr) *pid = 0;
  return detachedStarts;
}

}  // namespace platform
