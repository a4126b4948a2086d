#include "app/platform/process_launcher.hpp"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/file.hpp"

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

// Between fork and exec, so only async-signal-safe calls.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
}

void configure(QProcess& process, const ProcessSetup& setup) {
  startsWithCleanSignals(process);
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

// Everything a detached program's exec needs, made before the fork: the child
// of a process with threads must not allocate.
struct DetachedExec {
  std::vector<QByteArray> text;
  std::vector<char*> argv;
  std::vector<char*> envp;          // none: this process's environment
  tidewick::Descriptor streams[3];  // none: the app's own
  bool mergeErrors = false;
};

// Opened above the standard streams, so that putting one in place never
// overwrites another.
bool openStream(const std::optional<QString>& file, int flags, tidewick::Descriptor& stream) {
  if (!file) return true;
  stream = tidewick::Descriptor(::open(QFile::encodeName(*file).constData(), flags | O_CLOEXEC, 0666));
  if (stream.valid() && stream.get() <= STDERR_FILENO)
    stream = tidewick::Descriptor(::fcntl(stream.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return stream.valid();
}

// The words of text[from, to), ended by a null pointer.
std::vector<char*> pointers(std::vector<QByteArray>& text, std::size_t from, std::size_t to) {
  std::vector<char*> found;
  for (std::size_t at = from; at < to; ++at) found.push_back(text[at].data());
  found.push_back(nullptr);
  return found;
}

// Found on PATH as QProcess finds a program.
bool prepare(const ProcessSetup& setup, DetachedExec& exec) {
  const QString program = setup.program.contains(u'/') ? setup.program : QStandardPaths::findExecutable(setup.program);
  if (program.isEmpty()) return false;
  exec.text.push_back(QFile::encodeName(program));
  for (const QString& argument : setup.arguments) exec.text.push_back(argument.toLocal8Bit());
  const std::size_t arguments = exec.text.size();
  if (setup.environment) {
    for (const QString& variable : setup.environment->toStringList()) exec.text.push_back(variable.toLocal8Bit());
  }
  exec.argv = pointers(exec.text, 0, arguments);
  if (setup.environment) exec.envp = pointers(exec.text, arguments, exec.text.size());
  exec.mergeErrors = setup.mergeErrors;
  const int write = O_WRONLY | O_CREAT | (setup.appendOutput ? O_APPEND : O_TRUNC);
  return openStream(setup.inputFile, O_RDONLY, exec.streams[STDIN_FILENO]) &&
         openStream(setup.outputFile, write, exec.streams[STDOUT_FILENO]) &&
         (setup.mergeErrors || openStream(setup.errorFile, write, exec.streams[STDERR_FILENO]));
}

// Unlike common's helpers these neither throw nor allocate, as a forked child
// of a process with threads must not.
bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, at, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reads until `size` bytes or the end; the count read.
std::size_t readAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = ::read(fd, at + got, size - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

// The program, in the second child: its streams, clean signals, the exec.
// A failed exec reports its error through `report`.
[[noreturn]] void execDetached(const DetachedExec& exec, int report) {
  resetSignals();
  bool placed = true;
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    const int fd = exec.streams[stream].get();
    if (fd >= 0 && ::dup2(fd, stream) != stream) placed = false;
  }
  if (exec.mergeErrors && ::dup2(STDOUT_FILENO, STDERR_FILENO) != STDERR_FILENO) placed = false;
  if (placed) ::execve(exec.argv[0], exec.argv.data(), exec.envp.empty() ? environ : exec.envp.data());
  const int error = errno;
  writeAll(report, &error, sizeof error);
  ::_exit(127);
}

// What the first child tells the app: the program's pid, or why it did not start.
struct DetachedStart {
  pid_t pid = -1;
  int error = 0;
};

// The first child: a session of its own, the program started in a second
// child, which init inherits once this one has ended.
[[noreturn]] void startDetachedChild(const DetachedExec& exec, int report) {
  DetachedStart start;
  int started[2];
  ::setsid();
  if (::pipe2(started, O_CLOEXEC) != 0) {
    start.error = errno;
  } else {
    start.pid = ::fork();
    if (start.pid == 0) {
      ::close(started[0]);
      execDetached(exec, started[1]);
    }
    if (start.pid < 0) start.error = errno;
    ::close(started[1]);
    // Nothing comes once the exec has succeeded.
    if (start.pid > 0 && readAll(started[0], &start.error, sizeof start.error) != sizeof start.error) start.error = 0;
    if (start.error != 0 && start.pid > 0) ::waitpid(start.pid, nullptr, 0);
  }
  writeAll(report, &start, sizeof start);
  ::_exit(0);
}

}  // namespace

void startsWithCleanSignals(QProcess& process) { process.setChildProcessModifier(resetSignals); }

QString nullDevice() { return QProcess::nullDevice(); }

std::unique_ptr<Process> QtProcessLauncher::create(ProcessSetup setup) { return std::make_unique<QtProcess>(setup); }

// QProcess's own detached start (Qt 6.4) runs no child-process modifier, so
// the two forks are done here.
bool QtProcessLauncher::startDetached(const ProcessSetup& setup, qint64* pid) {
  DetachedExec exec;
  if (!prepare(setup, exec)) return false;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const tidewick::Descriptor reading(report[0]);
  tidewick::Descriptor writing(report[1]);
  const pid_t first = ::fork();
  if (first == 0) startDetachedChild(exec, writing.get());
  writing.close();
  if (first < 0) return false;
  DetachedStart start;
  const bool told = readAll(reading.get(), &start, sizeof start) == sizeof start;
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!told || start.pid <= 0 || start.error != 0) return false;
  if (pid != nullptr) *pid = start.pid;
  return true;
}

}  // namespace platform
