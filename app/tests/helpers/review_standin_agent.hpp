// A stand-in agent in an app bundle of its own, for the review window's model
// and views. Each run takes the next number N and records its process id in
// run.N/pid, its standard input in run.N/input and its arguments in
// run.N/args; it waits while hold.N exists, then prints reply.N (else
// reply.ACTION) and exits with status.N (else status.ACTION, else 0).
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace review_test {

class StandInAgent {
 public:
  StandInAgent() {
    std::filesystem::create_directories(macos());
    write(macos() / "TidewickAgent", kScript);
    std::filesystem::permissions(macos() / "TidewickAgent", std::filesystem::perms::owner_all);
  }

  std::filesystem::path bundle() const { return bundle_.path(); }
  std::filesystem::path macos() const { return bundle_.path() / "Contents/MacOS"; }

  // `key`: an action, or a run's number for that run alone.
  void answer(const std::string& key, const std::string& reply, int status = 0) const {
    write(macos() / ("reply." + key), reply);
    write(macos() / ("status." + key), std::to_string(status));
  }
  void hold(int run) const { write(macos() / ("hold." + std::to_string(run)), ""); }
  void release(int run) const { std::filesystem::remove(macos() / ("hold." + std::to_string(run))); }
  bool started(int run) const { return std::filesystem::exists(macos() / ("run." + std::to_string(run)) / "args"); }
  bool ended(int run) const { return std::filesystem::exists(macos() / ("run." + std::to_string(run)) / "done"); }
  // Whether run `run`'s process is still there: a killed run never ends on its own.
  bool alive(int run) const {
    std::ifstream in(macos() / ("run." + std::to_string(run)) / "pid");
    pid_t pid = 0;
    return in >> pid && pid > 0 && ::kill(pid, 0) == 0;
  }

  // What run `run` read on its standard input (empty for none).
  std::string input(int run) const {
    std::ifstream in(macos() / ("run." + std::to_string(run)) / "input", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The arguments of every run so far, in order, each joined by spaces.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (int n = 1; std::filesystem::exists(macos() / ("run." + std::to_string(n))); ++n) {
      std::ifstream in(macos() / ("run." + std::to_string(n)) / "args");
      std::string joined;
      for (std::string word; std::getline(in, word);) joined += (joined.empty() ? "" : " ") + word;
      out.push_back(joined);
    }
    return out;
  }

 private:
  static constexpr const char* kScript = R"(#!/bin/sh
here=$(dirname "$0")
n=1
while ! mkdir "$here/run.$n" 2>/dev/null; do n=$((n+1)); done
echo $$ > "$here/run.$n/pid"
cat > "$here/run.$n/input"
printf '%s\n' "$@" > "$here/run.$n/args.tmp" && mv "$here/run.$n/args.tmp" "$here/run.$n/args"
while [ -e "$here/hold.$n" ]; do sleep 0.02; done
reply="$here/reply.$n"; [ -e "$reply" ] || reply="$here/reply.$2"
[ -e "$reply" ] && cat "$reply"
status="$here/status.$n"; [ -e "$status" ] || status="$here/status.$2"
code=$(cat "$status" 2>/dev/null || echo 0)
touch "$here/run.$n/done"
exit $code
)";

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  testkit::TempDir bundle_;
};

}  // namespace review_test
