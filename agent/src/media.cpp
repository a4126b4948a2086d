#include "media.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "config.hpp"
#include "error.hpp"
#include "file.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "sqlite.hpp"
#include "text.hpp"
#include "unicode.hpp"

extern char** environ;

namespace media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tidewick::Error;
using tidewick::TemporaryFile;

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

Finished run_child(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, const std::function<void()>& started) {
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
  Finished finished = run_child(program, args, limit);
  if (finished.exit_code != 0) throw Error("Helper failed");
  return finished;
}

// ---- staging ----

namespace {

constexpr messages::FixedSql kAttachmentQuery =
    "SELECT a.filename,a.mime_type,a.transfer_name,a.is_sticker FROM message m JOIN message_attachment_join j "
    "ON j.message_id=m.ROWID JOIN attachment a ON a.ROWID=j.attachment_id WHERE m.guid=? LIMIT 5";

struct Row {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> transfer_name;
  std::int64_t is_sticker = 0;
};

std::vector<Row> attachment_rows(messages::Messages& reader, const std::string& guid) {
  sqlite::Use query(reader.statement(kAttachmentQuery));
  query->bind(1, guid);
  std::vector<Row> rows;
  while (query->step()) {
    rows.push_back({query->read_optional_text(0), query->read_optional_text(1), query->read_optional_text(2),
                    query->read_int64(3)});
  }
  return rows;
}

// Messages stores paths in the user's library as "~/..." or "/Library/Messages/...".
fs::path resolve(const std::string& stored, const fs::path& home) {
  if (stored.starts_with("~/")) return home / stored.substr(2);
  if (stored.size() > 17 && stored.starts_with("/Library/Messages/")) return home / stored.substr(1);
  return stored;
}

struct TypeName {
  std::string_view name;
  std::string_view staged;
};

constexpr TypeName kStoredTypes[] = {
    {"image/jpeg", "image/jpeg"},   {"image/png", "image/png"},     {"image/gif", "image/gif"},
    {"image/webp", "image/webp"},   {"image/heic", "image/heic"},   {"image/heif", "image/heic"},
    {"video/mp4", "video/mp4"},     {"video/x-m4v", "video/mp4"},   {"video/quicktime", "video/quicktime"},
    {"audio/mp4", "audio/mp4"},     {"audio/aac", "audio/mp4"},     {"audio/mpeg", "audio/mpeg"},
    {"audio/wav", "audio/wav"},     {"audio/x-caf", "audio/x-caf"},
};

constexpr TypeName kExtensions[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"png", "image/png"},   {"gif", "image/gif"},
    {"webp", "image/webp"}, {"heic", "image/heic"},    {"heif", "image/heic"}, {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},  {"mov", "video/quicktime"}, {"m4a", "audio/mp4"},   {"aac", "audio/mp4"},
    {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},       {"caf", "audio/x-caf"}, {"amr", "audio/x-caf"},
};

std::optional<std::string> lookup(const auto& table, std::string_view name) {
  for (const TypeName& entry : table) {
    if (entry.name == name) return std::string(entry.staged);
  }
  return std::nullopt;
}

// By the stored MIME type (parameters dropped, case kept), else by the file
// name's extension in lower case.
std::optional<std::string> staged_type(const std::optional<std::string>& mime_type, const std::string& filename) {
  std::string_view stored = mime_type ? std::string_view(*mime_type) : std::string_view();
  stored = unicode::trim(stored.substr(0, stored.find(';')));
  if (auto staged = lookup(kStoredTypes, stored)) return staged;
  const auto dot = filename.rfind('.');
  const std::string extension = unicode::lower(dot == std::string::npos ? filename : filename.substr(dot + 1));
  return lookup(kExtensions, extension);
}

}  // namespace

std::uintmax_t size_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw tidewick::system_error(errno);
  return static_cast<std::uintmax_t>(info.st_size);
}

namespace {

// Converters get absolute paths, so no file name can read as an option or a protocol.
std::string converter_path(const fs::path& path, const char* invalid) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) throw tidewick::system_error(error.value());
  if (!tidewick::valid_utf8(absolute.native())) throw Error(invalid);
  return absolute.native();
}

TemporaryFile convert_audio(const fs::path& source) {
  TemporaryFile output = TemporaryFile::create(".tmp", ".m4a");
  output.close();
  const std::string input = converter_path(source, "Invalid attachment path");
  const std::string result = converter_path(output.path(), "Invalid conversion path");
  platform::afconvert({"-f", "m4af", "-d", "aac", input, result}, 20s);
  return output;
}

TemporaryFile convert_video(const fs::path& source) {
  const char* program = std::getenv("TIDEWICK_FFMPEG");
  if (program == nullptr || !tidewick::valid_utf8(program)) throw Error("Video conversion is unavailable");
  TemporaryFile output = TemporaryFile::create(".tmp", ".mp4");
  output.close();
  const std::string input = converter_path(source, "Invalid attachment path");
  const std::string result = converter_path(output.path(), "Invalid conversion path");
  // The input format is pinned to QuickTime/MPEG-4: left to probing, a file
  // could pass for a playlist or script that makes ffmpeg read other files.
  media::command(program,
                 {"-y", "-f", "mov", "-i", input, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-vf",
                  "scale='min(1280,iw)':-2", "-crf", "28", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart",
                  result},
                 90s);
  return output;
}

// The final name of the path as text; empty for "/", "." and "..".
std::string last_name(const fs::path& path) {
  std::string name;
  for (const fs::path& element : path.relative_path()) {
    const std::string& text = element.native();
    if (!text.empty() && text != ".") name = text;
  }
  return name == ".." ? std::string() : unicode::lossy_utf8(name);
}

Attachment stage(const Row& row) {
  if (!row.filename) throw Error("Attachment path unavailable");
  const fs::path home = config::home();
  const fs::path source = resolve(*row.filename, home);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) throw Error("Attachment unavailable", tidewick::SystemError{errno});
  const auto source_size = static_cast<std::uintmax_t>(info.st_size);
  if (source_size < kSmallestSource || source_size > kLargestSource) throw Error("Attachment exceeds source limit");
  std::optional<std::string> mime = staged_type(row.mime_type, *row.filename);
  if (!mime) throw Error("Unsupported Messages attachment type");

  std::optional<TemporaryFile> converted;
  if (*mime == "audio/x-caf") {
    converted = convert_audio(source);
    mime = "audio/mp4";
  } else if (*mime == "video/quicktime" || (mime->starts_with("video/") && source_size > kLargestStaged)) {
    converted = convert_video(source);
    mime = "video/mp4";
  }
  const fs::path staged = converted ? converted->path() : source;
  if (size_of(staged) > kLargestStaged) throw Error("Attachment exceeds CRM limit");

  std::string filename;
  if (converted) {
    filename = converted->path().filename().native();
  } else if (row.transfer_name) {
    filename = *row.transfer_name;
  } else {
    filename = last_name(source);
  }
  return Attachment{staged, std::move(filename), std::move(*mime), std::move(converted)};
}

}  // namespace

std::vector<Attachment> attachments(messages::Messages& reader, const std::string& guid) {
  const std::vector<Row> rows = attachment_rows(reader, guid);
  std::vector<Attachment> staged;
  for (const Row& row : rows) {
    if (row.is_sticker == 1) continue;
    staged.push_back(stage(row));
  }
  return staged;
}

}  // namespace media
