// The platform layer's Linux back end.
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agent/src/clocks.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/start_up_memory.hpp"
#include "common/computer_name.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

// ---- audio converter ----

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The demuxers of the audio files afconvert reads; pinning them keeps a file
// from choosing a playlist or script format that opens other files or URLs.
constexpr const char* kAudioFormats = "caf,amr,mov,mp3,wav,aiff,aac";

}  // namespace

child::Finished afconvert(const std::vector<std::string>& args, std::chrono::seconds limit) {
#ifdef TIDEWICK_TEST_SEAMS
  if (const char* fake = std::getenv("TIDEWICK_TEST_AFCONVERT"); fake != nullptr && *fake != '\0') {
    return child::command(fake, args, limit);
  }
#endif
  if (args.size() != 6 || args[0] != "-f" || args[1] != "m4af" || args[2] != "-d" || args[3] != "aac") {
    throw tidewick::Error("Helper failed");
  }
  const std::string& source = args[4];
  const std::string& output = args[5];
  return child::command(kFfmpeg,
                        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file",
                         "-format_whitelist", kAudioFormats, "-i", source, "-vn", "-c:a", "aac", "-f", "ipod", output},
                        limit);
}

// ---- computer name ----

std::string computer_name(std::chrono::seconds limit) {
#ifdef TIDEWICK_TEST_SEAMS
  if (const char* stand_in = std::getenv("TIDEWICK_TEST_SCUTIL")) {
    return child::command(stand_in, {"--get", "ComputerName"}, limit).out;
  }
#endif
  (void)limit;  // reading a file and asking the kernel have nothing to wait for
  return tidewick::computer_name();
}

// ---- code signature ----

namespace {

// Linux has no /usr/bin/codesign: the bundle carries the signature stand-in
// in Contents/Helpers.
std::string codesign_program() {
#ifdef TIDEWICK_TEST_SEAMS
  if (const char* fake = std::getenv("TIDEWICK_TEST_CODESIGN"); fake != nullptr && *fake != '\0') return fake;
#endif
  return (executable_path().parent_path().parent_path() / "Helpers" / "tidewick-codesign").string();
}

}  // namespace

std::string code_signature(const std::string& path, std::chrono::seconds limit) {
  const std::string program = codesign_program();
  child::command(program, {"--verify", "--strict", path}, limit);
  return child::command(program, {"-dv", "--verbose=4", path}, limit).err;
}

// ---- the bundle ----

fs::path executable_path() {
  std::error_code failure;
  fs::path executable = fs::read_symlink("/proc/self/exe", failure);
  if (failure) throw tidewick::system_error(failure.value());
  return executable;
}

// ---- the parent watch ----

bool parent_alive(std::int32_t pid) { return ::getppid() == pid && ::kill(pid, 0) == 0; }

// ---- memory ----

namespace {

// Libraries whose code the loader patched hold modified pages among their
// read-only ones; those are left alone.
bool text_relocated(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int release_read_only_pages(dl_phdr_info* object, std::size_t, void*) {
  // The vDSO is the kernel's, not a file's.
  if (object->dlpi_addr == ::getauxval(AT_SYSINFO_EHDR) || text_relocated(*object)) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    // Writable segments hold the relocated and changed data (RELRO included).
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = (object->dlpi_addr + header.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = object->dlpi_addr + header.p_vaddr + header.p_filesz;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void release_start_up_memory() {
  ::malloc_trim(0);
  // Start-up runs code the idle loop never does (the network libraries'
  // set-up, the state store's schema, the first pass), and each page it
  // faulted in brought its neighbours; what the loop needs comes back.
  ::dl_iterate_phdr(release_read_only_pages, nullptr);
}

// ---- the stop ----

namespace {

Interrupt* current_interrupt = nullptr;

}  // namespace

// The stop signals are read from a signalfd while they are blocked.
struct Interrupt::State {
  sigset_t set;
  sigset_t previous;
  int fd = -1;
  bool asked = false;  // a stop signal was taken
};

Interrupt::Interrupt() : state_(std::make_unique<State>()), previous_(current_interrupt) {
  State& s = *state_;
  sigemptyset(&s.set);
  sigaddset(&s.set, SIGINT);
  sigaddset(&s.set, SIGTERM);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &s.set, &s.previous); rc != 0) throw tidewick::system_error(rc);
  // Linux queues a blocked signal even when its action is to ignore it (as
  // a shell's background job inherits SIGINT), so the stop is still seen.
  s.fd = ::signalfd(-1, &s.set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.fd < 0) {
    const int number = errno;
    ::pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
    throw tidewick::system_error(number);
  }
  current_interrupt = this;
}

Interrupt::~Interrupt() {
  current_interrupt = previous_;
  // A stop signal still waiting would kill the process once unblocked,
  // before it could report why the run ended.
  signalfd_siginfo info;
  while (::read(state_->fd, &info, sizeof info) > 0) {
  }
  ::close(state_->fd);
  ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

bool Interrupt::requested() {
  State& s = *state_;
  signalfd_siginfo info;
  if (!s.asked && ::read(s.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) s.asked = true;
  return s.asked;
}

int Interrupt::descriptor() const { return state_->fd; }

bool Interrupt::pause(std::chrono::nanoseconds duration) {
  const clocks::Monotonic deadline = clocks::monotonic() + duration;
  while (!requested()) {
    const auto left = std::max(std::chrono::nanoseconds(0), deadline - clocks::monotonic());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
    pollfd wait{state_->fd, POLLIN, 0};
    const int rc = ::ppoll(&wait, 1, &timeout, nullptr);
    if (rc == 0) return false;
    if (rc < 0 && errno != EINTR) throw tidewick::system_error(errno);
  }
  return true;
}

bool stop_requested() { return current_interrupt != nullptr && current_interrupt->requested(); }

int stop_descriptor() { return current_interrupt != nullptr ? current_interrupt->descriptor() : -1; }

bool pause(std::chrono::nanoseconds duration) {
  if (current_interrupt != nullptr) return current_interrupt->pause(duration);
  std::this_thread::sleep_for(duration);
  return false;
}

// ---- child programs ----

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
bool drain(int fd, Stream stream, const std::function<void(Stream, std::string_view)>& read) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  read(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
  return true;
}

}  // namespace

struct ChildProcess::State {
  // Kills and reaps the child on every way out that did not reap it already.
  // The child leads a process group of its own, so whatever it started goes too.
  ~State() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  Descriptor out;  // read ends, closed at the end of their stream
  Descriptor err;
  Descriptor exited;  // a pidfd lets one poll wait for both the pipes and the exit
  pid_t pid = -1;
  bool done = false;  // the program has exited
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : state_(std::make_unique<State>()) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  state_->out = std::move(out.read);
  state_->err = std::move(err.read);
  state_->pid = spawn(program, args, out.write.get(), err.write.get());
  out.write.close();
  err.write.close();
  state_->exited = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0)));
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::ended() {
  State& s = *state_;
  if (!s.done && !s.exited.valid()) {
    // No pidfd: notice the exit by asking without blocking.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid) {
      s.done = true;
    }
  }
  return s.done && !s.out.valid() && !s.err.valid();
}

void ChildProcess::wait(std::chrono::milliseconds limit, const std::function<void(Stream, std::string_view)>& read) {
  State& s = *state_;
  std::array<pollfd, 3> fds{
      {{s.out.get(), POLLIN, 0}, {s.err.get(), POLLIN, 0}, {s.done ? -1 : s.exited.get(), POLLIN, 0}}};
  const int wait_ms = !s.exited.valid() ? std::min<int>(20, static_cast<int>(limit.count()))
                                        : static_cast<int>(std::min<std::int64_t>(limit.count(), INT32_MAX));
  if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
    if (errno == EINTR) return;
    throw tidewick::system_error(errno);
  }
  Descriptor* outputs[2] = {&s.out, &s.err};
  const Stream streams[2] = {Stream::out, Stream::err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0 && fds[i].revents != 0 && !drain(fds[i].fd, streams[i], read)) outputs[i]->close();
  }
  if (fds[2].fd >= 0 && fds[2].revents != 0) s.done = true;
}

ExitStatus ChildProcess::reap() {
  State& s = *state_;
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0) {
    if (errno != EINTR) throw tidewick::system_error(errno);
  }
  s.pid = -1;
  ExitStatus ended;
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

}  // namespace platform
