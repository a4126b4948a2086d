#include "app/platform/process_launcher.hpp"

#include <QProcess>

#include <utility>

namespace platform {

namespace {

Process::Error fromQt(QProcess::ProcessError error) {
  switch (error) {
    case QProcess::FailedToStart:
      return Process::Error::failedToStart;
    case QProcess::Crashed:
      return Process::Error::crashed;
    case QProcess::Timedout:
      return Process::Error::timedOut;
    case QProcess::ReadError:
      return Process::Error::readError;
    case QProcess::WriteError:
      return Process::Error::writeError;
    case QProcess::UnknownError:
      break;
  }
  return Process::Error::unknown;
}

void configure(QProcess& process, const ProcessSetup& setup) {
  process.setProgram(setup.program);
  process.setArguments(setup.arguments);
  if (setup.environment) process.setProcessEnvironment(*setup.environment);
  if (setup.mergeErrors) process.setProcessChannelMode(QProcess::MergedChannels);
  if (setup.inputFile) process.setStandardInputFile(*setup.inputFile);
  const QIODevice::OpenMode mode = setup.appendOutput ? QIODevice::Append : QIODevice::Truncate;
  if (setup.outputFile) process.setStandardOutputFile(*setup.outputFile, mode);
  if (setup.errorFile && !setup.mergeErrors) process.setStandardErrorFile(*setup.errorFile, mode);
}

class QtProcess final : public Process {
 public:
  explicit QtProcess(const ProcessSetup& setup) {
    configure(process_, setup);
    connect(&process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      Q_EMIT finished(code, status == QProcess::NormalExit ? ExitStatus::normal : ExitStatus::crashed);
    });
    connect(&process_, &QProcess::readyReadStandardOutput, this, [this] { Q_EMIT readyReadStandardOutput(); });
    connect(&process_, &QProcess::errorOccurred, this,
            [this](QProcess::ProcessError error) { Q_EMIT errorOccurred(fromQt(error)); });
  }
  // What QProcess reports while it ends with us must not reach a half-gone Process.
  ~QtProcess() override { process_.disconnect(this); }

  void start() override { process_.start(QIODevice::ReadWrite); }
  bool waitForStarted(int msecs) override { return process_.waitForStarted(msecs); }
  bool waitForReadyRead(int msecs) override { return process_.waitForReadyRead(msecs); }
  bool waitForFinished(int msecs) override { return process_.waitForFinished(msecs); }
  bool running() const override { return process_.state() != QProcess::NotRunning; }
  qint64 pid() const override { return process_.processId(); }

  qint64 write(const QByteArray& data) override { return process_.write(data); }
  qint64 bytesToWrite() const override { return process_.bytesToWrite(); }
  void closeWriteChannel() override { process_.closeWriteChannel(); }
  QByteArray readAllStandardOutput() override { return process_.readAllStandardOutput(); }

  void terminate() override { process_.terminate(); }
  void kill() override { process_.kill(); }

  int exitCode() const override { return process_.exitCode(); }
  ExitStatus exitStatus() const override {
    return process_.exitStatus() == QProcess::NormalExit ? ExitStatus::normal : ExitStatus::crashed;
  }

 private:
  QProcess process_;
};

}  // namespace

QString nullDevice() { return QProcess::nullDevice(); }

std::unique_ptr<Process> QtProcessLauncher::create(ProcessSetup setup) { return std::make_unique<QtProcess>(setup); }

bool QtProcessLauncher::startDetached(const ProcessSetup& setup, qint64* pid) {
  QProcess process;
  configure(process, setup);
  return process.startDetached(pid);
}

}  // namespace platform
