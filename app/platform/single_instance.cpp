#include "app/platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {

namespace {

Q_LOGGING_CATEGORY(instanceLog, "com.corviworks.tidewick.instance")

constexpr char kAccepted[] = "ok\n";
constexpr char kTooLong[] = "too-long\n";

// A socket address holds the path and its terminating zero.
bool fitsSocketAddress(const QString& path) {
  return path.toLocal8Bit().size() < static_cast<qsizetype>(sizeof(sockaddr_un{}.sun_path));
}

// Both ends check the peer's user id: a socket of someone else is never trusted.
bool sameUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == getuid();
}

// Why a file of `status` is no folder of this user alone, else nothing.
std::optional<QString> notPrivate(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return QStringLiteral("is not a folder");
  if (status.st_uid != getuid()) return QStringLiteral("is not this user's");
  if ((status.st_mode & 077) != 0)
    return QStringLiteral("may be used by others (mode %1)").arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
  return std::nullopt;
}

// Why the folder at `path`, links followed, is no folder of this user alone, else nothing.
std::optional<QString> notPrivateAt(const QString& path) {
  struct stat status {};
  if (stat(QFile::encodeName(path).constData(), &status) != 0) {
    const int cause = errno;
    return cause == ENOENT ? QStringLiteral("does not exist")
                           : QStringLiteral("cannot be used: %1").arg(QString::fromLocal8Bit(strerror(cause)));
  }
  return notPrivate(status);
}

// Made when missing; only a folder of this user that nobody else may enter
// holds the socket and the lock file, so nobody else can bind their names,
// remove or change them. Else why not, a link named with where it leads.
std::optional<QString> notPrivateFolder(const QString& folder) {
  if (mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
    return QStringLiteral("cannot be made: %1").arg(QString::fromLocal8Bit(strerror(errno)));
  const std::optional<QString> why = notPrivateAt(folder);
  const QFileInfo link(folder);
  if (!why || !link.isSymLink()) return why;
  return QStringLiteral("is a link to %1, which %2").arg(link.symLinkTarget(), *why);
}

enum class Reply { accepted, tooLong, unknown, noAnswer, closed, notListening, otherUser, unreachable };

// One hand-over: connects, sends the line and waits for the running app's
// answer until `deadline`.
Reply handOver(const QString& path, const QByteArray& line, const QDeadlineTimer& deadline, QString& error) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
    switch (socket.error()) {
      case QLocalSocket::ConnectionRefusedError:
      case QLocalSocket::ServerNotFoundError:
        return Reply::notListening;
      case QLocalSocket::SocketTimeoutError:  // its queue of connections is full
        return Reply::noAnswer;
      default:
        error = socket.errorString();
        return Reply::unreachable;
    }
  }
  if (!sameUser(socket)) return Reply::otherUser;
  socket.write(line);
  while (!socket.canReadLine()) {
    if (deadline.hasExpired()) return Reply::noAnswer;
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())) &&
        socket.state() != QLocalSocket::ConnectedState && !socket.canReadLine())
      return Reply::closed;
  }
  const QByteArray answer = socket.readLine();
  if (answer == kAccepted) return Reply::accepted;
  return answer == kTooLong ? Reply::tooLong : Reply::unknown;
}

// What the running app wrote into its lock file open as `lock`: its pid on the
// first line and its socket's path on the second, each once its line is whole.
struct Written {
  std::optional<pid_t> pid;
  QString socket;
};
Written writtenIn(int lock) {
  char text[1024];
  const ssize_t size = pread(lock, text, sizeof text, 0);
  Written written;
  if (size <= 0) return written;
  const QList<QByteArray> lines = QByteArray(text, size).split('\n');
  // The last piece follows the last line break: never a whole line.
  const qsizetype whole = lines.size() - 1;
  if (whole < 1 || lines[0].isEmpty() ||
      !std::all_of(lines[0].begin(), lines[0].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return written;
  bool number = false;
  const long pid = lines[0].toLong(&number);
  if (number && pid > 0) written.pid = static_cast<pid_t>(pid);
  if (whole >= 2 && !lines[1].isEmpty()) written.socket = QFile::decodeName(lines[1]);
  return written;
}

// The pid written in the lock file open as `lock`, when the system's table
// of locks shows that process holding the file's flock: a program that is
// not Tidewick may hold it over no pid, or over an ended instance's.
std::optional<pid_t> holderNamedIn(int lock) {
  const std::optional<pid_t> pid = writtenIn(lock).pid;
  struct stat file {};
  if (!pid || fstat(lock, &file) != 0) return std::nullopt;
  QFile table(QStringLiteral("/proc/locks"));
  if (!table.open(QIODevice::ReadOnly)) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter has "->" after the number.
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[4].toLong() != *pid) continue;
    unsigned majorNumber = 0;
    unsigned minorNumber = 0;
    unsigned long inode = 0;
    if (std::sscanf(fields[5].constData(), "%x:%x:%lu", &majorNumber, &minorNumber, &inode) == 3 &&
        makedev(majorNumber, minorNumber) == file.st_dev && inode == file.st_ino)
      return pid;
  }
  return std::nullopt;
}

// Someone holds the lock of the lock file at `path` (and who, when known),
// or no one does. Only looks: the file is neither made nor changed.
struct Holder {
  std::optional<pid_t> pid;
};
std::optional<Holder> holderOf(const QString& path) {
  const int lock = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return std::nullopt;
  std::optional<Holder> holder;
  if (flock(lock, LOCK_SH | LOCK_NB) == 0)
    flock(lock, LOCK_UN);
  else if (errno == EWOULDBLOCK)
    holder = Holder{holderNamedIn(lock)};
  close(lock);
  return holder;
}

enum class Lock { taken, held, unusable };

// Takes the lock of the file at `path` (made when missing, open as `lock`
// from then on), unless someone else holds it.
Lock takeLock(const QString& path, int& lock, QString& error) {
  if (lock < 0) {
    lock = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
      error = QString::fromLocal8Bit(strerror(errno));
      return Lock::unusable;
    }
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::held;
    error = QString::fromLocal8Bit(strerror(errno));
    return Lock::unusable;
  }
  return Lock::taken;
}

// Without its pid the instance still runs: only an update installed
// meanwhile cannot prove its relaunch, and rolls back.
void writeInto(int lock, const QString& path, const QByteArray& text) {
  const ssize_t written = ftruncate(lock, 0) == 0 ? pwrite(lock, text.constData(), text.size(), 0) : -1;
  if (written == text.size()) return;
  const int cause = written < 0 ? errno : ENOSPC;
  // Part of a pid could name another process: the file is emptied again.
  const bool emptied = ftruncate(lock, 0) == 0;
  qCWarning(instanceLog).noquote() << QStringLiteral("The pid is not written into the lock file %1: %2%3")
                                          .arg(path, QString::fromLocal8Bit(strerror(cause)),
                                               emptied ? QString() : QStringLiteral(" (nor could it be emptied)"));
}

QString anotherUsersSocket(const QString& path) { return QStringLiteral("%1 is another user's socket.").arg(path); }

// The home's folder for what only this user may reach, when no runtime folder serves.
QString runFolder(const QString& home) { return QDir::cleanPath(home) + QStringLiteral("/.tidewick-run"); }

QString hashed(const QByteArray& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(12));
}

}  // namespace

QString singleInstanceSocket(const QString& home, QString* passedOver) {
  const QString name = QStringLiteral("/tidewick-%1-%2").arg(getuid()).arg(hashed(QDir::cleanPath(home).toUtf8()));
  const QString fallback = runFolder(home) + name;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return fallback;
  // The XDG rules pass over a relative runtime folder. One the session did
  // not make, or that is not this user's alone (root's, left after su), is
  // passed over too rather than refusing every start; only looked at, never
  // made or changed, so every program of this environment finds the same path.
  const auto passOver = [&](const QString& why) {
    if (passedOver) *passedOver = QStringLiteral("%1 %2").arg(runtime, why);
    return fallback;
  };
  if (!QDir::isAbsolutePath(runtime)) return passOver(QStringLiteral("is not an absolute path"));
  const QString path = QDir::cleanPath(runtime) + name;
  if (!fitsSocketAddress(path)) return passOver(QStringLiteral("is too long for a socket address"));
  if (const auto why = notPrivateAt(runtime)) return passOver(*why);
  return path;
}

QString singleInstanceLock(const QString& home) {
  QByteArray machine = QSysInfo::machineUniqueId();
  if (machine.isEmpty()) machine = QSysInfo::machineHostName().toUtf8();
  return QStringLiteral("%1/tidewick-%2-%3.lock")
      .arg(runFolder(home))
      .arg(getuid())
      .arg(hashed(QDir::cleanPath(home).toUtf8() + '\0' + machine));
}

SingleInstance::SingleInstance(const QString& home, QObject* parent) : QObject(parent) {
  QString passedOver;
  path_ = singleInstanceSocket(home, &passedOver);
  lockPath_ = singleInstanceLock(home);
  if (!passedOver.isEmpty())
    qCWarning(instanceLog).noquote()
        << QStringLiteral("The runtime folder %1; the socket is %2 instead.").arg(passedOver, path_);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  server_.close();
  releaseLock();
}

void SingleInstance::releaseLock() {
  for (int* lock : {&lock_, &besideSocket_}) {
    if (*lock >= 0) close(*lock);
    *lock = -1;
  }
}

SingleInstance::Claim SingleInstance::claim(const QUrl& url) {
  const Claim result = tryClaim(url);
  // A refused start may wait a while on the person: it keeps no lock meanwhile.
  if (result != Claim::first) releaseLock();
  return result;
}

SingleInstance::Claim SingleInstance::cannotStart(const QString& why) {
  failure_ = QStringLiteral("Tidewick cannot start: ") + why;
  return Claim::failed;
}

SingleInstance::Claim SingleInstance::tryClaim(const QUrl& url) {
  // Whoever holds the lock is the one that does not answer; a start never
  // takes the socket from it.
  const auto busy = [this] {
    const std::optional<Holder> holder = holderOf(lockPath_);
    if (!holder)
      failure_ = QStringLiteral("Tidewick is already running but did not answer within %1 s.").arg(kPatienceMs / 1000);
    else if (holder->pid)
      cannotStart(QStringLiteral("the program with pid %1 holds its lock file %2 and does not answer.")
                      .arg(*holder->pid)
                      .arg(lockPath_));
    else
      cannotStart(QStringLiteral("a program that does not answer holds its lock file %1.").arg(lockPath_));
    return Claim::busy;
  };
  failure_.clear();
  if (!fitsSocketAddress(path_))
    return cannotStart(QStringLiteral("the path of its socket %1 is too long.").arg(path_));
  for (const QString& folder : {QFileInfo(lockPath_).path(), QFileInfo(path_).path()}) {
    if (const std::optional<QString> why = notPrivateFolder(folder))
      return cannotStart(
          QStringLiteral("the folder %1 must be a folder of this user that no one else may use (mode 0700). It %2.")
              .arg(folder, *why));
  }
  const QByteArray line = url.toEncoded() + '\n';
  const QDeadlineTimer deadline(kPatienceMs);
  for (;;) {
    QString error;
    // An app started in this start's environment listens where it would;
    // one started in another is found by the socket its lock file names.
    QString socket = path_;
    Reply reply = handOver(socket, line, deadline, error);
    if (reply == Reply::notListening) {
      switch (takeLock(lockPath_, lock_, error)) {
        case Lock::taken:
          if (const std::optional<Claim> taken = takeOver()) return *taken;
          break;
        case Lock::unusable:
          return cannotStart(QStringLiteral("%1: %2").arg(lockPath_, error));
        case Lock::held:
          // Until its socket's path is written there, the app is starting.
          socket = writtenIn(lock_).socket;
          if (!socket.isEmpty()) reply = handOver(socket, line, deadline, error);
          break;
      }
    }
    switch (reply) {
      case Reply::accepted:
        return Claim::handedOver;
      case Reply::tooLong:
        failure_ = QStringLiteral("Tidewick is already running and refused the link: it is longer than %1 bytes.")
                       .arg(kLongestLink);
        return Claim::refused;
      case Reply::unknown:
        failure_ = QStringLiteral("Tidewick is already running and refused the link.");
        return Claim::refused;
      case Reply::otherUser:
        return cannotStart(anotherUsersSocket(socket));
      case Reply::unreachable:
        return cannotStart(QStringLiteral("%1: %2").arg(socket, error));
      case Reply::noAnswer:
        return busy();
      case Reply::closed:  // it was ending, or had no room: ask again
      case Reply::notListening:
        break;
    }
    if (deadline.hasExpired()) return busy();
    QThread::msleep(100);
  }
}

// This start holds the lock file, so no app of this home runs on this
// machine: it listens, unless an earlier build started here is about to
// (none: ask again).
std::optional<SingleInstance::Claim> SingleInstance::takeOver() {
  const QString beside = path_ + QStringLiteral(".lock");
  QString error;
  // Updates installed by earlier builds prove their relaunch by the pid in
  // the lock file beside the socket, so the app holds that one as well.
  switch (takeLock(beside, besideSocket_, error)) {
    case Lock::taken:
      break;
    case Lock::held:
      return std::nullopt;
    case Lock::unusable:
      return cannotStart(QStringLiteral("%1: %2").arg(beside, error));
  }
  // A socket file left there is an ended instance's, unless someone else made it.
  struct stat left {};
  if (lstat(QFile::encodeName(path_).constData(), &left) == 0 && left.st_uid != getuid())
    return cannotStart(anotherUsersSocket(path_));
  QLocalServer::removeServer(path_);
  if (!server_.listen(path_)) return cannotStart(QStringLiteral("%1: %2").arg(path_, server_.errorString()));
  const QByteArray pid = QByteArray::number(getpid()) + '\n';
  writeInto(lock_, lockPath_, pid + QFile::encodeName(path_) + '\n');
  writeInto(besideSocket_, beside, pid);
  return Claim::first;
}

void SingleInstance::accept() {
  while (QLocalSocket* raw = server_.nextPendingConnection()) {
    raw->setParent(this);
    const auto drop = [raw] {
      raw->abort();
      raw->deleteLater();
    };
    // Nobody else's, and never more than a few at once: each holds a descriptor.
    if (!sameUser(*raw) || connections_ >= kMostWaiting) {
      drop();
      continue;
    }
    ++connections_;
    connect(raw, &QObject::destroyed, this, [this] { --connections_; });
    connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
    // After the answer the rest is read and dropped until the later start,
    // having read the answer, goes. Its own patience began before it
    // connected, so once that much time has passed here nobody waits on the
    // connection, answered or not (a coarse timer could end it up to 5% sooner).
    QTimer::singleShot(kPatienceMs, Qt::PreciseTimer, raw, drop);
    auto answered = std::make_shared<bool>(false);
    const auto answer = [raw, answered](const char* word) {
      *answered = true;
      raw->readAll();
      raw->write(word);
    };
    connect(raw, &QLocalSocket::readyRead, this, [this, raw, answered, answer] {
      if (*answered) {
        raw->readAll();
        return;
      }
      if (!raw->canReadLine()) {
        if (raw->bytesAvailable() > kLongestLink) answer(kTooLong);
        return;
      }
      QByteArray line = raw->readLine();
      line.chop(1);
      if (line.size() > kLongestLink) {
        answer(kTooLong);
        return;
      }
      answer(kAccepted);
      Q_EMIT startedAgain(QUrl::fromEncoded(line, QUrl::StrictMode));
    });
  }
}

std::optional<int> claimAtStart(SingleInstance& instance, const QUrl& url, ModalAlert& alert) {
  switch (instance.claim(url)) {
    case SingleInstance::Claim::first:
      return std::nullopt;
    case SingleInstance::Claim::handedOver:
      return 0;
    case SingleInstance::Claim::refused:
    case SingleInstance::Claim::busy:
    case SingleInstance::Claim::failed:
      break;
  }
  // Never a second instance beside one that is busy, refuses or cannot be reached safely.
  std::fprintf(stderr, "%s\n", qPrintable(instance.failure()));
  alert.runModal({instance.failure(), {}, {QStringLiteral("OK")}});
  return 1;
}

}  // namespace platform
