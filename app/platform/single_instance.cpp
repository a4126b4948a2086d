#include "app/platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

constexpr char kAccepted[] = "ok\n";
constexpr char kTooLong[] = "too-long\n";

// A socket address holds the path and its terminating zero.
bool fits_socket_address(const QString& path) {
  return path.toLocal8Bit().size() < static_cast<qsizetype>(sizeof(sockaddr_un{}.sun_path));
}

// Both ends check the peer's user id: a socket of someone else is never trusted.
bool same_user(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == getuid();
}

// Made when missing; only a folder of this user that nobody else may enter
// holds the socket, so nobody else can bind its name or remove it.
bool private_folder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  return stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
         (status.st_mode & 077) == 0;
}

enum class Reply { accepted, too_long, unknown, no_answer, closed, not_listening, other_user, unreachable };

// One hand-over: connects, sends the line and waits for the running app's
// answer until `deadline`.
Reply hand_over(const QString& path, const QByteArray& line, const QDeadlineTimer& deadline, QString& error) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
    switch (socket.error()) {
      case QLocalSocket::ConnectionRefusedError:
      case QLocalSocket::ServerNotFoundError:
        return Reply::not_listening;
      case QLocalSocket::SocketTimeoutError:  // its queue of connections is full
        return Reply::no_answer;
      default:
        error = socket.errorString();
        return Reply::unreachable;
    }
  }
  if (!same_user(socket)) return Reply::other_user;
  socket.write(line);
  while (!socket.canReadLine()) {
    if (deadline.hasExpired()) return Reply::no_answer;
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())) &&
        socket.state() != QLocalSocket::ConnectedState && !socket.canReadLine())
      return Reply::closed;
  }
  const QByteArray answer = socket.readLine();
  if (answer == kAccepted) return Reply::accepted;
  return answer == kTooLong ? Reply::too_long : Reply::unknown;
}

}  // namespace

QString singleInstanceSocket(const QString& home) {
  const QByteArray hash = QCryptographicHash::hash(QDir::cleanPath(home).toUtf8(), QCryptographicHash::Sha256);
  const QString name = QStringLiteral("/tidewick-%1-%2").arg(getuid()).arg(QString::fromLatin1(hash.toHex().left(12)));
  // The XDG rules pass over a relative runtime folder; one too long for a socket address is no use.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (QDir::isAbsolutePath(runtime) && fits_socket_address(QDir::cleanPath(runtime) + name))
    return QDir::cleanPath(runtime) + name;
  return QDir::cleanPath(home) + QStringLiteral("/.tidewick-run") + name;
}

SingleInstance::SingleInstance(const QString& home, QObject* parent)
    : QObject(parent), path_(singleInstanceSocket(home)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_ >= 0) close(lock_);
}

// Every instance holds the lock on the file beside the socket for its whole
// life: only a start that gets it may take the socket's name over.
bool SingleInstance::takeLock() {
  if (lock_ < 0) {
    lock_ = open(QFile::encodeName(path_ + QStringLiteral(".lock")).constData(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) return false;
  }
  return flock(lock_, LOCK_EX | LOCK_NB) == 0;
}

SingleInstance::Claim SingleInstance::claim(const QUrl& url) {
  const auto cannot_start = [this](const QString& why) {
    failure_ = QStringLiteral("Tidewick cannot start: ") + why;
    return Claim::failed;
  };
  const auto busy = [this] {
    failure_ = QStringLiteral("Tidewick is already running but did not answer within %1 s.").arg(kPatienceMs / 1000);
    return Claim::busy;
  };
  const QString someone_elses = QStringLiteral("%1 is another user's socket.").arg(path_);
  failure_.clear();
  const QString folder = QFileInfo(path_).path();
  if (!fits_socket_address(path_))
    return cannot_start(QStringLiteral("the path of its socket %1 is too long.").arg(path_));
  if (!private_folder(folder))
    return cannot_start(
        QStringLiteral("the folder %1 must be a folder of this user that no one else may use (mode 0700).")
            .arg(folder));
  const QByteArray line = url.toEncoded() + '\n';
  const QDeadlineTimer deadline(kPatienceMs);
  for (;;) {
    QString error;
    switch (hand_over(path_, line, deadline, error)) {
      case Reply::accepted:
        return Claim::handed_over;
      case Reply::too_long:
        failure_ = QStringLiteral("Tidewick is already running and refused the link: it is longer than %1 bytes.")
                       .arg(kLongestLink);
        return Claim::refused;
      case Reply::unknown:
        failure_ = QStringLiteral("Tidewick is already running and refused the link.");
        return Claim::refused;
      case Reply::other_user:
        return cannot_start(someone_elses);
      case Reply::unreachable:
        return cannot_start(QStringLiteral("%1: %2").arg(path_, error));
      case Reply::no_answer:
        return busy();
      case Reply::closed:  // it was ending: ask again
        break;
      case Reply::not_listening:
        if (takeLock()) {
          // No instance runs: a socket file left there is an ended one's,
          // unless someone else made it.
          struct stat left {};
          if (lstat(QFile::encodeName(path_).constData(), &left) == 0 && left.st_uid != getuid())
            return cannot_start(someone_elses);
          QLocalServer::removeServer(path_);
          if (server_.listen(path_)) return Claim::first;
          return cannot_start(QStringLiteral("%1: %2").arg(path_, server_.errorString()));
        }
        if (lock_ < 0)
          return cannot_start(QStringLiteral("%1.lock: %2").arg(path_, QString::fromLocal8Bit(strerror(errno))));
        break;  // another start holds the lock and listens in a moment
    }
    if (deadline.hasExpired()) return busy();
    QThread::msleep(100);
  }
}

void SingleInstance::accept() {
  while (QLocalSocket* raw = server_.nextPendingConnection()) {
    raw->setParent(this);
    if (!same_user(*raw)) {
      raw->abort();
      raw->deleteLater();
      continue;
    }
    connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
    // After the answer the rest is read and dropped until the later start,
    // having read the answer, goes (or its time is up).
    auto answered = std::make_shared<bool>(false);
    const auto answer = [raw, answered](const char* word) {
      *answered = true;
      raw->readAll();
      raw->write(word);
      QTimer::singleShot(kPatienceMs, raw, &QLocalSocket::abort);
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

}  // namespace platform
