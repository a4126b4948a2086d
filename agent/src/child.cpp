#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "error.hpp"
#include "file.hpp"

extern char** environ;

namespace child {

using tidewick::Error;

namespace {

using tidewick::Descriptor;

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw tidewick::system_error(errno);
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

// Kills and reaps the child on every way out that did not reap it already. The
// child leads a process group of its own, so whatever it started goes too.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw tidewick::system_error(errno);
    }
    pid = -1;
    return status;
  }
};

pid_t spawn(const std::string& program, const std::vector<std::string>& args, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // The agent may block signals it waits for; the child starts clean.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw tidewick::system_error(rc);
  return pid;
}

// Reads what is ready; false at the end of the stream.
bool drain(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = kOutputCap - std::min(kOutputCap, sink.size());
  sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return true;
}

}  // namespace

Finished run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
             const std::function<void()>& started) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Child child{spawn(program, args, out.write.get(), err.write.get())};
  out.write.close();
  err.write.close();
  if (started) started();
  // A pidfd lets one poll wait for both the pipes and the exit.
  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));

  Finished finished;
  std::array<pollfd, 3> fds{{{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  bool child_done = false;
  for (;;) {
    if (!child_done && !exited.valid()) {
      // No pidfd: notice the exit by asking without blocking.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child.pid) {
        child_done = true;
      }
    }
    if (child_done && fds[0].fd < 0 && fds[1].fd < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Error("Helper timed out", TimedOut{});  // Child's destructor kills it
    const int wait_ms = !exited.valid() ? std::min<int>(20, static_cast<int>(left.count()))
                                      : static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      throw tidewick::system_error(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !drain(fds[i].fd, *sinks[i])) fds[i].fd = -1;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      child_done = true;
      fds[2].fd = -1;
    }
  }
  const int status = child.reap();
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  return finished;
}

Finished command(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  Finished finished = run(program, args, limit);
  if (finished.exit_code != 0) throw Error("Helper failed");
  return finished;
}

}  // namespace child
