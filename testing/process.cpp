/*
 * Starts child programs for the tests and gathers their results. run_program uses pipes for all
 * three standard streams and reaps the child before it returns. Background sends output to files
 * in its own TempDir and reaps the child in wait() or in its destructor. Both build the child's
 * environment from this process's environment plus EnvChanges.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit {

namespace fs = std::filesystem;

namespace {

// Starts from environ, so a removal in changes also drops an inherited variable. The map sorts
// names and keeps one value per name, and an entry without '=' is skipped.
std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      values[name] = *value;
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : values) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into texts, so texts must outlive the result and must not be resized. The
// final nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const EnvChanges& env,
                      const std::string& input, std::chrono::seconds limit) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child except the three duplicated onto its
  // standard streams, because dup2 clears the flag on the copies.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = merged_environment(env);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its copies of the child's ends, so reads on out_pipe[0] and err_pipe[0]
  // reach end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  check(spawned, "posix_spawn");

  // Feed standard input, then close it so the child sees the end.
  signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored, so a child that exits without reading its input makes write fail and end
  // the loop instead of killing the test.
  std::string_view rest(input);
  while (!rest.empty()) {
    const ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are polled together, so neither fills up and stalls the child while the other is
  // drained. sinks[i] collects fds[i]'s bytes.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and reading stops. The waitpid below then yields 128 + 9 =
    // 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe gets fd -1, which also makes poll skip it. At end of file the read returns 0
      // and the pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int run_without_file_override(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only the forked child drops capabilities, and the test process keeps its own.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(200);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // Each data word holds 32 capabilities; for example CAP_DAC_READ_SEARCH (2) is bit 2 of
      // data[0]. The bit is cleared from the effective, permitted and inheritable sets, so it
      // cannot be raised again.
      const std::uint32_t bit = 1u << (capability % 32);
      data[capability / 32].effective &= ~bit;
      data[capability / 32].permitted &= ~bit;
      data[capability / 32].inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(201);
    ::_exit(work());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A failed waitpid or a child ended by a signal gives -1. Only the low 8 bits of work()'s result
  // survive the exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // With a zero limit, condition is called exactly once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is saved so the destructor can restore it, or remove the variable if it was
  // unset.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

// outputs_ is the first member, so its directory exists before the open actions name files in it.
Background::Background(const fs::path& program, const std::vector<std::string>& args, const EnvChanges& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = (outputs_.path() / "out").string();
  const std::string err = (outputs_.path() / "err").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = merged_environment(env);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  check(spawned, "posix_spawn");
}

Background::~Background() {
  // After wait() has reaped the child its pid may be reused, so it is neither killed nor waited
  // for again.
  if (result_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Background::signal(int number) const {
  if (!result_) ::kill(pid_, number);
}

std::string Background::err() const { return file_text(outputs_.path() / "err"); }

std::optional<RunResult> Background::wait(std::chrono::milliseconds limit) {
  if (result_) return result_;
  int status = 0;
  // WNOHANG keeps each check from blocking, and status is filled only by the call that returns
  // pid_.
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  RunResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = file_text(outputs_.path() / "out");
  result.err = err();
  result_ = result;
  return result_;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tidewick-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are restored on the top directory first so remove_all can enter it. Errors
  // are ignored, so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

}  // namespace testkit
