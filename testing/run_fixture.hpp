// What an end-to-end test of `run` sets up before it starts the agent.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "testing/agent_harness.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/process.hpp"

namespace testkit {

// Scripts the routes every pass of `run` calls (an empty outbox among them),
// writes the app's agent.json and conversation-sync.json (location "loc-1",
// mode "both") and gives the agent `chat_db`, a stand-in scutil and this
// process as its parent.
void prepare_run(AgentHarness& agent, CloudStandIn& cloud, const std::filesystem::path& chat_db);

// True while the running agent waits out the pause between two passes of its
// loop. The pause is the loop's one ppoll (the network and child programs
// are waited for with poll), which /proc shows while it blocks there.
bool pausing(const Background& running);

// Stops a running agent with `signal` once it pauses between passes, so no
// stage is cut short; it must end with status 0 within `limit`.
RunResult stop_run(Background& running, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   int signal = SIGINT);

}  // namespace testkit
