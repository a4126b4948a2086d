// A process the app started detached (the updater's install script): not its
// child, so it is watched and signalled through a pidfd, which keeps naming
// that process even once its pid is used again.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace platform {

class WatchedProcess final : public QObject {
  Q_OBJECT

 public:
  // None when the process has already gone or cannot be watched.
  static std::unique_ptr<WatchedProcess> open(qint64 pid);
  ~WatchedProcess() override;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  bool running() const;
  // SIGTERM; false when it could not be sent (the process has gone).
  bool terminate();

 Q_SIGNALS:
  // Once, on the main thread's event loop, when the process has ended.
  void ended();

 private:
  explicit WatchedProcess(int descriptor);

  int descriptor_;
  QSocketNotifier notifier_;
};

}  // namespace platform
