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

// Made when missing; only a folder of this user that nobody else may enter
// holds the socket, so nobody else can bind its name or remove it.
bool privateFolder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  return stat(path.constData(), &status) == 0 && !notPrivate(status);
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

// The pid written in the lock file open as `lock`, when the system's table
// of locks shows that process holding the file's flock: a program that is
// not Tidewick may hold it over no pid, or over an ended instance's.
std::optional<pid_t> holderNamedIn(int lock) {
  char text[16];
  const ssize_t size = pread(lock, text, sizeof text, 0);
  if (size < 2 || size == sizeof text || text[size - 1] != '\n' ||
      !std::all_of(text, text + size - 1, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  bool number = false;
  const long pid = QByteArray(text, size - 1).toLong(&number);
  struct stat file {};
  if (!number || pid <= 0 || fstat(lock, &file) != 0) return std::nullopt;
  QFile table(QStringLiteral("/proc/locks"));
  if (!table.open(QIODevice::ReadOnly)) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter has "->" after the number.
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[4].toLong() != pid) continue;
    unsigned majorNumber = 0;
    unsigned minorNumber = 0;
    unsigned long inode = 0;
    if (std::sscanf(fields[5].constData(), "%x:%x:%lu", &majorNumber, &minorNumber, &inode) == 3 &&
        makedev(majorNumber, minorNumber) == file.st_dev && inode == file.st_ino)
      return static_cast<pid_t>(pid);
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

}  // namespace

QString singleInstanceSocket(const QString& home, QString* passedOver) {
  const QByteArray hash = QCryptographicHash::hash(QDir::cleanPath(home).toUtf8(), QCryptographicHash::Sha256);
  const QString name = QStringLiteral("/tidewick-%1-%2").arg(getuid()).arg(QString::fromLatin1(hash.toHex().left(12)));
  const QString fallback = QDir::cleanPath(home) + QStringLiteral("/.tidewick-run") + name;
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
  struct stat status {};
  if (stat(QFile::encodeName(runtime).constData(), &status) != 0) {
    const int cause = errno;
    return passOver(cause == ENOENT
                        ? QStringLiteral("does not exist")
                        : QStringLiteral("cannot be used: %1").arg(QString::fromLocal8Bit(strerror(cause))));
  }
  if (const auto why = notPrivate(status)) return passOver(*why);
  return path;
}

QString singleInstanceLock(const QString& home) { return singleInstanceSocket(home) + QStringLiteral(".lock"); }

SingleInstance::SingleInstance(const QString& home, QObject* parent) : QObject(parent) {
  QString passedOver;
  path_ = singleInstanceSocket(home, &passedOver);
  if (!passedOver.isEmpty())
    qCWarning(instanceLog).noquote()
        << QStringLiteral("The runtime folder %1; the socket is %2 instead.").arg(passedOver, path_);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  server_.close();
  releaseLock();
}

// Every instance holds the lock on the file beside the socket for its whole
// life: only a start that gets it may take the socket's name over. It writes
// its pid there for the updater's install script, which compares it with the
// pid of the build it started.
SingleInstance::Lock SingleInstance::takeLock(QString& error) {
  if (lock_ < 0) {
    lock_ = open(QFile::encodeName(path_ + QStringLiteral(".lock")).constData(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
      error = QString::fromLocal8Bit(strerror(errno));
      return Lock::unusable;
    }
  }
  if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::held;
    error = QString::fromLocal8Bit(strerror(errno));
    return Lock::unusable;
  }
  // Without its pid the instance still runs: only an update installed
  // meanwhile cannot prove its relaunch, and rolls back.
  const QByteArray pid = QByteArray::number(getpid()) + '\n';
  const ssize_t written = ftruncate(lock_, 0) == 0 ? pwrite(lock_, pid.constData(), pid.size(), 0) : -1;
  if (written != pid.size()) {
    const int cause = written < 0 ? errno : ENOSPC;
    // Part of a pid could name another process: the file is emptied again.
    const bool emptied = ftruncate(lock_, 0) == 0;
    qCWarning(instanceLog).noquote() << QStringLiteral("The pid is not written into the lock file %1: %2%3")
                                            .arg(path_ + QStringLiteral(".lock"),
                                                 QString::fromLocal8Bit(strerror(cause)),
                                                 emptied ? QString() : QStringLiteral(" (nor could it be emptied)"));
  }
  return Lock::taken;
}

void SingleInstance::releaseLock() {
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
}

SingleInstance::Claim SingleInstance::claim(const QUrl& url) {
  const Claim result = tryClaim(url);
  // A refused start may wait a while on the person: it keeps no lock meanwhile.
  if (result != Claim::first) releaseLock();
  return result;
}

SingleInstance::Claim SingleInstance::tryClaim(const QUrl& url) {
  const QString lockFile = path_ + QStringLiteral(".lock");
  const auto cannotStart = [this](const QString& why) {
    failure_ = QStringLiteral("Tidewick cannot start: ") + why;
    return Claim::failed;
  };
  // Whoever holds the lock is the one that does not answer; a start never
  // takes the socket from it.
  const auto busy = [this, &lockFile] {
    const std::optional<Holder> holder = holderOf(lockFile);
    if (!holder)
      failure_ = QStringLiteral("Tidewick is already running but did not answer within %1 s.").arg(kPatienceMs / 1000);
    else if (holder->pid)
      failure_ = QStringLiteral(
                     "Tidewick cannot start: the program with pid %1 holds its lock file %2 and does not "
                     "answer.")
                     .arg(*holder->pid)
                     .arg(lockFile);
    else
      failure_ =
          QStringLiteral("Tidewick cannot start: a program that does not answer holds its lock file %1.").arg(lockFile);
    return Claim::busy;
  };
  const QString someoneElses = QStringLiteral("%1 is another user's socket.").arg(path_);
  failure_.clear();
  const QString folder = QFileInfo(path_).path();
  if (!fitsSocketAddress(path_))
    return cannotStart(QStringLiteral("the path of its socket %1 is too long.").arg(path_));
  if (!privateFolder(folder))
    return cannotStart(
        QStringLiteral("the folder %1 must be a folder of this user that no one else may use (mode 0700).")
            .arg(folder));
  const QByteArray line = url.toEncoded() + '\n';
  const QDeadlineTimer deadline(kPatienceMs);
  for (;;) {
    QString error;
    switch (handOver(path_, line, deadline, error)) {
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
        return cannotStart(someoneElses);
      case Reply::unreachable:
        return cannotStart(QStringLiteral("%1: %2").arg(path_, error));
      case Reply::noAnswer:
        return busy();
      case Reply::closed:  // it was ending, or had no room: ask again
        break;
      case Reply::notListening:
        switch (takeLock(error)) {
          case Lock::taken: {
            // No instance runs: a socket file left there is an ended one's,
            // unless someone else made it.
            struct stat left {};
            if (lstat(QFile::encodeName(path_).constData(), &left) == 0 && left.st_uid != getuid())
              return cannotStart(someoneElses);
            QLocalServer::removeServer(path_);
            if (server_.listen(path_)) return Claim::first;
            return cannotStart(QStringLiteral("%1: %2").arg(path_, server_.errorString()));
          }
          case Lock::unusable:
            return cannotStart(QStringLiteral("%1: %2").arg(lockFile, error));
          case Lock::held:  // another start holds it and listens in a moment
            break;
        }
        break;
    }
    if (deadline.hasExpired()) return busy();
    QThread::msleep(100);
  }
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
