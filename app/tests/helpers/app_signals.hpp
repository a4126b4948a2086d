// Signals as the app holds them, its quit signals blocked (read through a
// signalfd) and SIGPIPE and SIGXFSZ ignored, to show what a program it starts
// inherits of them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

namespace app_signals {

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }
constexpr std::uint64_t kQuitSignals = bit(SIGHUP) | bit(SIGINT) | bit(SIGTERM);
constexpr std::uint64_t kIgnoredByTheApp = bit(SIGPIPE) | bit(SIGXFSZ);

// The app's signal state in this thread and process until the end of the scope.
class AsTheApp {
 public:
  AsTheApp() {
    sigset_t quit;
    sigemptyset(&quit);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&quit, signal);
    pthread_sigmask(SIG_BLOCK, &quit, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipe_);
    sigaction(SIGXFSZ, &ignore, &fileSize_);
  }
  ~AsTheApp() {
    sigaction(SIGXFSZ, &fileSize_, nullptr);
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  AsTheApp(const AsTheApp&) = delete;
  AsTheApp& operator=(const AsTheApp&) = delete;

 private:
  sigset_t mask_;
  struct sigaction pipe_ {};
  struct sigaction fileSize_ {};
};

// The blocked and ignored signals of a /proc/<pid>/status text; `read` is
// false when either line is missing.
struct SignalState {
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
  bool read = false;
};

inline SignalState signalState(const std::string& status) {
  SignalState state;
  int found = 0;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    for (auto [name, value] : {std::pair{"SigBlk:", &state.blocked}, std::pair{"SigIgn:", &state.ignored}}) {
      if (line.rfind(name, 0) != 0) continue;
      *value = std::stoull(line.substr(std::string(name).size()), nullptr, 16);
      ++found;
    }
  }
  state.read = found == 2;
  return state;
}

}  // namespace app_signals
