// One running app per user and home folder. The first start listens on a
// local socket; a later start hands its URL (or just its start) to it and
// exits. That hand-over is what a link opened while the app runs becomes.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

#include "app/platform/modal_alert.hpp"

namespace platform {

// The socket the running app of `home` listens on: a name made from the user
// id and a short hash of the home folder's path, in the user's runtime folder
// ($XDG_RUNTIME_DIR, when it is an existing folder of this user's alone),
// else in the folder ".tidewick-run" of the home. Other programs (the
// updater's relaunch check) wait for it to tell the app is up. The running
// app also holds a lock on the file of the same path plus ".lock", with its
// pid written in it. `passedOver`, when given, is set to why a runtime folder
// that was set is not used, as the folder's path and the reason.
QString singleInstanceSocket(const QString& home, QString* passedOver = nullptr);
// The lock file that makes the running app of `home` the only one, whatever
// runtime folder each start sees: in the home's ".tidewick-run", named from
// the user id and a short hash of the home's path and this machine's
// identity, so a home shared by several machines has one app on each. The
// running app holds its lock and has written its pid (decimal, then a line
// break) and then its socket's path (a line) into it, unless that write failed.
QString singleInstanceLock(const QString& home);

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Claim {
    first,       // this process is the running instance now
    handedOver,  // another one runs and has the message
    refused,     // another one runs and refused the message (see failure())
    busy,        // another one runs but did not answer in time
    failed,      // neither: the socket's folder or socket cannot be used safely
  };

  // The longest link, in encoded bytes, the running app takes from a later
  // start; a link needs a few hundred at most.
  static constexpr qsizetype kLongestLink = 8 * 1024;
  // How long a later start waits for a running app that does not answer; a
  // connection to the running app that has sent no line by then is closed.
  static constexpr int kPatienceMs = 10'000;
  // The most connections the running app keeps open at once; more are closed.
  static constexpr int kMostWaiting = 16;

  // `home`: the user's home folder; instances with different homes never meet.
  explicit SingleInstance(const QString& home, QObject* parent = nullptr);
  ~SingleInstance() override;

  const QString& socketPath() const { return path_; }
  const QString& lockPath() const { return lockPath_; }

  // Listens, or hands `url` (empty: a plain second start) to the instance
  // that already runs, found by the socket its lock file names, waiting at
  // most kPatienceMs for its answer. The socket is taken over only while no
  // instance runs and nothing listens on it.
  Claim claim(const QUrl& url);

  // Why the last claim was neither first nor handed over, as a line for the user.
  const QString& failure() const { return failure_; }

 Q_SIGNALS:
  // A later start of the app: the URL it was given, or an empty one.
  void startedAgain(const QUrl& url);

 private:
  Claim tryClaim(const QUrl& url);
  std::optional<Claim> takeOver();
  Claim cannotStart(const QString& why);
  void accept();
  void releaseLock();

  QString path_;
  QString lockPath_;
  QString failure_;
  // Both held for the instance's whole life: the lock file, and the one beside the socket.
  int lock_ = -1;
  int besideSocket_ = -1;
  int connections_ = 0;
  QLocalServer server_;
};

// A start of the app: none while it goes on as the running instance, else the
// status it ends with: 0 once the running one has taken it over, 1 when it
// was refused, which is told on standard error and in `alert` (a start from
// the menu or at login has no terminal to show the line).
std::optional<int> claimAtStart(SingleInstance& instance, const QUrl& url, ModalAlert& alert);

}  // namespace platform
