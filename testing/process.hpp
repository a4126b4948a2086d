// Runs a program as the tests' subject: arguments, environment, captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct RunResult {
  int exit_status = -1;  // the exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// Environment changes on top of the test's own environment: a value sets the
// variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const EnvChanges& env = {}, const std::string& input = {},
                      std::chrono::seconds limit = std::chrono::seconds(120));

// Sets (a value) or removes (none) an environment variable of this process
// until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `work` in a forked child that has given up the capabilities that let
// root read and search any file and act as the owner of any file (tests run
// as root in CI, where chmod 000 and the sticky bit deny nothing), and returns the child's exit status (`work`'s
// result), or -1 when it did not end normally. The child keeps its user and groups.
int run_without_file_override(const std::function<int()>& work);

// Polls `condition` every 10 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program left running in the background, standard input the null device,
// its outputs going to files. A program still running at destruction is killed.
class Background {
 public:
  Background(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Standard error written so far.
  std::string err() const;
  // The result once the program has ended; none when it still runs after `limit`.
  std::optional<RunResult> wait(std::chrono::milliseconds limit);

 private:
  TempDir outputs_;
  pid_t pid_ = -1;
  std::optional<RunResult> result_;
};

}  // namespace testkit
