// Stand-ins for the macOS facilities the agent calls on and Linux lacks, and
// everything else the operating system does for the agent beyond files and
// sockets. The portable parts live in platform.cpp, the back end of each
// system in a file of its own (platform_linux.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/child.hpp"

namespace platform {

// ---- audio converter ----

// Runs the system's audio converter (/usr/bin/afconvert on a Mac) with
// afconvert's arguments, through child::command and with its errors. Linux
// has no afconvert: the form the agent uses, "-f m4af -d aac SOURCE OUTPUT",
// is carried out by /usr/bin/ffmpeg; any other form fails as "Helper failed".
// Test builds run the program named by TIDEWICK_TEST_AFCONVERT instead, with
// afconvert's own arguments.
child::Finished afconvert(const std::vector<std::string>& args, std::chrono::seconds limit);

// ---- computer name ----

// The computer name as `scutil --get ComputerName` prints it. Linux has no
// scutil: tidewick::computer_name is read in the process, its failure the
// call's error. Test builds run the program named by TIDEWICK_TEST_SCUTIL
// instead, with scutil's arguments and `limit`, through child::command and
// with its errors.
std::string computer_name(std::chrono::seconds limit);

// ---- code signature ----

// Runs codesign on `path`, each run through child::command with `limit` and
// its errors: first `--verify --strict`, then `-dv --verbose=4`, whose
// standard error (the signature's details, one "Key=value" a line) is
// returned. Linux has no /usr/bin/codesign: the signature stand-in
// tidewick-codesign in the bundle's Contents/Helpers takes its place. Test
// builds run the program named by TIDEWICK_TEST_CODESIGN instead, so a test
// can make the check fail in ways the stand-in never does.
std::string code_signature(const std::string& path, std::chrono::seconds limit);

// ---- the bundle ----

// The running program's own path (Contents/MacOS/NAME inside its bundle);
// a failed lookup throws the system error.
std::filesystem::path executable_path();

// ---- the parent watch ----

// True while `pid` is still this process's parent.
bool parent_alive(std::int32_t pid);

// ---- the stop ----

// SIGINT and SIGTERM (the app's stop) held back from the process for the life
// of this object, which is the current one meanwhile. A stop is never taken in
// the middle of a step: the agent asks for it where it waits (the pause, the
// network) and between steps, so a running send helper or store transaction
// is always finished. Once asked for, a stop stays asked for.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Waits `duration` on the agent's monotonic clock; true as soon as a stop
  // is asked for (or was already).
  bool pause(std::chrono::nanoseconds duration);
  // Whether a stop has been asked for; never waits.
  bool requested();
  // Readable while a stop signal waits to be taken, for waits that poll
  // descriptors of their own.
  int descriptor() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  Interrupt* previous_;
};

// The current Interrupt's answers. Without one (every command but `run`)
// nothing ever asks for a stop and `pause` only sleeps.
bool stop_requested();
int stop_descriptor();  // -1 without an Interrupt
bool pause(std::chrono::nanoseconds duration);

// ---- child programs ----

// The two outputs of a child program.
enum class Stream { out, err };

// How a reaped child program ended: one of the two is set.
struct ExitStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// The operating system's part of child::run: one child program, started
// directly (no shell) with the agent's environment, standard input from the
// null device, both outputs on pipes, a clean signal mask and a process group
// of its own. Dropped before it is reaped, its process group is killed and the
// child reaped.
class ChildProcess {
 public:
  // A program that cannot be started gives the system error.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the program has exited and both outputs have ended.
  bool ended();
  // Waits at most `limit` for output or the exit, handing `read` what each
  // output has ready.
  void wait(std::chrono::milliseconds limit, const std::function<void(Stream, std::string_view)>& read);
  // Reaps the program once it has ended.
  ExitStatus reap();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- crash tests ----

// Test builds end the process abruptly (SIGKILL, as a power cut or a crash
// would) when TIDEWICK_TEST_FAULT names `point`; release builds do nothing.
void fault_point(std::string_view point);

}  // namespace platform
