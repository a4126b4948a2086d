// One running app per user and home folder. The first start listens on a
// local socket; a later start hands its URL (or just its start) to it and
// exits. That hand-over is what a link opened while the app runs becomes.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QUrl>

namespace platform {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Claim {
    first,        // this process is the running instance now
    handed_over,  // another one runs and has the message
    failed,       // neither: no socket could be listened on or reached
  };

  // `home`: the user's home folder; instances with different homes never meet.
  explicit SingleInstance(const QString& home, QObject* parent = nullptr);

  // The socket's path: the user id and a short hash of the home folder's path,
  // in the user's runtime folder (the temporary folder when there is none).
  const QString& socket_path() const { return path_; }

  // Listens, or hands `url` (empty: a plain second start) to the instance
  // that already listens. Waits at most about a second for either.
  Claim claim(const QUrl& url);

 Q_SIGNALS:
  // A later start of the app: the URL it was given, or an empty one.
  void started_again(const QUrl& url);

 private:
  void accept();

  QString path_;
  QLocalServer server_;
};

}  // namespace platform
