/*
 * Watches a process through a pidfd that open() obtains. A notifier turns the descriptor's
 * readiness at the process's end into one ended(), and running() and terminate() use the same
 * descriptor until the destructor closes it.
 */
#include "app/platform/watched_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<WatchedProcess> WatchedProcess::open(qint64 pid) {
  if (pid <= 0) return nullptr;
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (descriptor < 0) return nullptr;
  return std::unique_ptr<WatchedProcess>(new WatchedProcess(descriptor));
}

WatchedProcess::WatchedProcess(int descriptor) : descriptor_(descriptor), notifier_(descriptor, QSocketNotifier::Read) {
  // A pidfd reads as ready once its process has ended.
  connect(&notifier_, &QSocketNotifier::activated, this, [this] {
    // The readiness stays once the process has ended, so the notifier is turned off to keep
    // ended() from firing again.
    notifier_.setEnabled(false);
    Q_EMIT ended();
  });
}

WatchedProcess::~WatchedProcess() {
  notifier_.setEnabled(false);
  ::close(descriptor_);
}

bool WatchedProcess::running() const {
  pollfd ready{descriptor_, POLLIN, 0};
  // A zero-timeout poll returns 0 only while the pidfd is not yet readable; an error also counts
  // as not running.
  return ::poll(&ready, 1, 0) == 0;
}

bool WatchedProcess::terminate() { return ::syscall(SYS_pidfd_send_signal, descriptor_, SIGTERM, nullptr, 0) == 0; }

}  // namespace platform
