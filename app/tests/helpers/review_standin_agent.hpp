// A stand-in agent in an app bundle of its own, for the review window's model
// and views. Each run takes the next number N and records its process id in
// run.N/pid, its standard input in run.N/input and its arguments in
// run.N/args. A file for that run is looked up under the keys N, then
// ACTION.ARGUMENT (the action and its first argument), then ACTION: it waits
// while a hold file exists, then prints the reply and exits with the status
// (else 0). Keys by action let a test hold a run before it knows its number,
// since runs started together take their numbers in any order.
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

  // `key`: a run's number, "ACTION.ARGUMENT" or "ACTION".
  void answer(const std::string& key, const std::string& reply, int status = 0) const {
    write(macos() / ("reply." + key), reply);
    write(macos() / ("status." + key), std::to_string(status));
  }
  void hold(int run) const { hold(std::to_string(run)); }
  void hold(const std::string& key) const { write(macos() / ("hold." + key), ""); }
  void release(int run) const { release(std::to_string(run)); }
  void release(const std::string& key) const { std::filesystem::remove(macos() / ("hold." + key)); }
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

  // The number of the newest started run whose arguments are `words`, else 0.
  int run(const std::string& words) const {
    const std::vector<std::string> all = runs();
    for (auto n = static_cast<int>(all.size()); n > 0; --n) {
      if (all[n - 1] == words && started(n)) return n;
    }
    return 0;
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
  static constexpr const char* kScript = R"sh(#!/bin/sh
here=$(dirname "$0")
n=1
while ! mkdir "$here/run.$n" 2>/dev/null; do n=$((n+1)); done
echo $$ > "$here/run.$n/pid"
cat > "$here/run.$n/input"
printf '%s\n' "$@" > "$here/run.$n/args.tmp" && mv "$here/run.$n/args.tmp" "$here/run.$n/args"
# The first of $1.N, $1.ACTION.ARGUMENT and $1.ACTION that exists.
pick() {
  for key in "$n" "$action.$argument" "$action"; do
    [ -e "$here/$1.$key" ] && { echo "$here/$1.$key"; return; }
  done
  echo "$here/$1.none"
}
action=$2; argument=$3
while [ -e "$here/hold.$n" ] || [ -e "$here/hold.$action.$argument" ] || [ -e "$here/hold.$action" ]; do sleep 0.02; done
reply=$(pick reply)
[ -e "$reply" ] && cat "$reply"
code=$(cat "$(pick status)" 2>/dev/null || echo 0)
touch "$here/run.$n/done"
exit $code
)sh";

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  testkit::TempDir bundle_;
};

}  // namespace review_test
