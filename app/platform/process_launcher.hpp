// Child programs of the app: the agent, its one-shot commands, the signature
// programs and the updater's install script. Models start them through a
// ProcessLauncher, so tests can stand in for the programs (FakeProcessLauncher)
// and watch what is started, written, terminated and killed.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QProcess;

namespace platform {

using ProcessEnvironment = QProcessEnvironment;

// The device that reads as empty and swallows what is written to it.
QString nullDevice();

// What to start and where its standard streams go.
struct ProcessSetup {
  QString program = {};
  QStringList arguments = {};
  // None: this process's own environment.
  std::optional<ProcessEnvironment> environment = std::nullopt;
  // Standard input read from this file; none: a pipe the caller writes to.
  std::optional<QString> inputFile = std::nullopt;
  // Standard output and error written to these files; none: kept for
  // readAllStandardOutput() (standard error only with mergeErrors).
  std::optional<QString> outputFile = std::nullopt;
  std::optional<QString> errorFile = std::nullopt;
  // The output files are appended to rather than truncated.
  bool appendOutput = false;
  // Standard error joins standard output (errorFile is then ignored).
  bool mergeErrors = false;
};

// One child program, from its start to its end. Its signals come on the event
// loop of the thread that made it.
class Process : public QObject {
  Q_OBJECT

 public:
  enum class ExitStatus { normal, crashed };
  enum class Error { failedToStart, crashed, timedOut, readError, writeError, unknown };

  using QObject::QObject;
  ~Process() override = default;

  // Starts the program; a failure is reported by errorOccurred(failedToStart).
  virtual void start() = 0;
  // Waits up to `msecs` (-1: without limit) for the start; false when it failed.
  virtual bool waitForStarted(int msecs = 30000) = 0;
  // Waits up to `msecs` (-1: without limit) for new output; false when none came.
  virtual bool waitForReadyRead(int msecs = 30000) = 0;
  // Waits up to `msecs` (-1: without limit) for the end; false when it has not ended.
  virtual bool waitForFinished(int msecs = 30000) = 0;
  // Started (or starting) and not yet ended.
  virtual bool running() const = 0;
  // The process id while it runs, otherwise 0.
  virtual qint64 pid() const = 0;

  // Standard input, when it is a pipe: bytes queued, the bytes not yet taken
  // by the program, and the end of the input.
  virtual qint64 write(const QByteArray& data) = 0;
  virtual qint64 bytesToWrite() const = 0;
  virtual void closeWriteChannel() = 0;
  // The captured output that has arrived since the last read.
  virtual QByteArray readAllStandardOutput() = 0;

  // SIGTERM and SIGKILL.
  virtual void terminate() = 0;
  virtual void kill() = 0;

  // After the end: the exit code, or the signal number when it crashed.
  virtual int exitCode() const = 0;
  virtual ExitStatus exitStatus() const = 0;

 Q_SIGNALS:
  void finished(int exitCode, platform::Process::ExitStatus status);
  void readyReadStandardOutput();
  void errorOccurred(platform::Process::Error error);
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // A process for `setup`, not started yet, so its signals can be connected
  // before anything can be reported.
  virtual std::unique_ptr<Process> create(ProcessSetup setup) = 0;
  // Starts `setup` on its own, not tied to the app's life, and sets `pid`
  // (when given) to its process id; false when it did not start.
  virtual bool startDetached(const ProcessSetup& setup, qint64* pid = nullptr) = 0;
};

// Makes `process` start its program with an empty signal mask and SIGPIPE
// and SIGXFSZ at their default disposition. The app blocks its quit signals
// (read through a signalfd) and ignores those two; both would pass on through
// the exec, and a program would then never end on TERM. Every start of the
// app's goes through this or through QtProcessLauncher.
void startsWithCleanSignals(QProcess& process);

// Child programs as QProcess runs them; a detached one outlives the app, is
// no child of it and runs in a session of its own.
class QtProcessLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<Process> create(ProcessSetup setup) override;
  bool startDetached(const ProcessSetup& setup, qint64* pid = nullptr) override;
};

}  // namespace platform
