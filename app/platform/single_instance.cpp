#include "app/platform/single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace platform {

namespace {

constexpr int kWaitMs = 1000;
// A URL of a link; anything longer is nobody's.
constexpr qint64 kLargestMessage = 64 * 1024;

// The socket is in a folder only this user can use; the peer's user id is
// checked all the same, so a socket someone else made there is never trusted.
bool same_user(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == getuid();
}

QString runtime_folder() {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

// Hands `url` over and waits until the listener has read it: it answers
// "ok" and closes. A listener that keeps the connection open without
// answering is busy (starting, or blocked for a moment): the link waits in
// the connection and it reads it when it gets to it, so that counts as
// handed over too. Only a listener that is not there, not this user's, or
// closes without answering counts as nobody.
bool hand_over(const QString& path, const QUrl& url) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kWaitMs) || !same_user(socket)) return false;
  socket.write(url.toEncoded() + '\n');
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  socket.waitForReadyRead(kWaitMs);  // the listener's acknowledgement, or its close
  const QByteArray answer = socket.readAll();
  return answer == "ok\n" || (answer.isEmpty() && socket.state() == QLocalSocket::ConnectedState);
}

}  // namespace

SingleInstance::SingleInstance(const QString& home, QObject* parent) : QObject(parent) {
  const QByteArray hash = QCryptographicHash::hash(QDir::cleanPath(home).toUtf8(), QCryptographicHash::Sha256);
  path_ = runtime_folder() + QStringLiteral("/tidewick-%1-%2").arg(getuid()).arg(QString::fromLatin1(hash.toHex().left(12)));
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::Claim SingleInstance::claim(const QUrl& url) {
  if (hand_over(path_, url)) return Claim::handed_over;
  // Nobody answers: a socket file left there belongs to an instance that ended.
  QLocalServer::removeServer(path_);
  if (server_.listen(path_)) return Claim::first;
  // Another instance started at the same moment and listens now.
  return hand_over(path_, url) ? Claim::handed_over : Claim::failed;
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
    connect(raw, &QLocalSocket::readyRead, this, [this, raw] {
      if (!raw->canReadLine()) {
        if (raw->bytesAvailable() > kLargestMessage) raw->abort();
        return;
      }
      QByteArray line = raw->readLine(kLargestMessage);
      if (!line.endsWith('\n')) {
        raw->abort();
        return;
      }
      line.chop(1);
      raw->write("ok\n");
      raw->disconnectFromServer();
      Q_EMIT started_again(QUrl::fromEncoded(line, QUrl::StrictMode));
    });
  }
}

}  // namespace platform
