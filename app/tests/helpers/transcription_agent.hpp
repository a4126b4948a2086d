// A stand-in agent for the `transcription` commands in a test bundle: it
// prints reply.SUBCOMMAND and exits with status.SUBCOMMAND (else 0), and
// waits while the file `hold` exists, so a view can be caught while busy.
#pragma once

#include <filesystem>
#include <string>

#include "app/tests/helpers/app_model_fixture.hpp"

namespace app_model_test {

class TranscriptionAgent : public ScriptedAgent {
 public:
  explicit TranscriptionAgent(const std::filesystem::path& bundle)
      : ScriptedAgent(bundle, R"(#!/bin/sh
here=$(dirname "$0")
while [ -e "$here/hold" ]; do sleep 0.02; done
[ -e "$here/reply.$2" ] && cat "$here/reply.$2"
exit $(cat "$here/status.$2" 2>/dev/null || echo 0)
)") {}

  void answer(const std::string& command, const std::string& reply, int status = 0) const {
    writeFile(folder() / ("reply." + command), reply);
    writeFile(folder() / ("status." + command), std::to_string(status));
  }
};

}  // namespace app_model_test
