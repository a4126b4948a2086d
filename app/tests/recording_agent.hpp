// A stand-in agent in a test bundle: it prints the file "reply" beside it
// and exits with the number in "status" (else 0); each run adds its
// arguments to "calls" as one line, and waits while the file "hold" exists,
// so a test can change the model meanwhile.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/app_model_fixture.hpp"

namespace app_model_test {

class RecordingAgent {
 public:
  explicit RecordingAgent(const std::filesystem::path& bundle) : folder_(bundle / "Contents/MacOS") {
    writeFile(folder_ / "TidewickAgent", R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
while [ -e "$here/hold" ]; do sleep 0.02; done
cat "$here/reply"
exit $(cat "$here/status" 2>/dev/null || echo 0)
)");
    std::filesystem::permissions(folder_ / "TidewickAgent", std::filesystem::perms::owner_all);
  }

  void answer(const std::string& reply, int status = 0) const {
    writeFile(folder_ / "reply", reply);
    writeFile(folder_ / "status", std::to_string(status));
  }
  void hold() const { writeFile(folder_ / "hold", ""); }
  void release() const { std::filesystem::remove(folder_ / "hold"); }

  // The arguments of every run so far, in order, each joined by spaces.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(folder_ / "calls"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace app_model_test
