// The agent supervisor on its own: a scripted agent in a bundle of the test's
// own, the clock moved by hand, the gate's answer given by the test.
#include "app/model/agent/agent_supervisor.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_environment.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;

const QString kStopped =
    QStringLiteral("Tidewick\u2019s message helper stopped. Check Messages access and reopen Tidewick.");

// `run` exits with the number in "run-status" when there is one, else runs
// until stopped (ignoring SIGTERM while "ignore-term" exists); any other run
// prints a reply and exits with the number in "capture-status" (else 0). Each run adds its
// arguments to "calls", once its signal handling is set.
constexpr const char* kAgentScript = R"(#!/bin/sh
here=$(dirname "$0")
if [ "$1" = run ] && [ -e "$here/ignore-term" ]; then trap '' TERM; fi
echo "$*" >> "$here/calls"
if [ "$1" = run ]; then
  if [ -e "$here/run-status" ]; then exit $(cat "$here/run-status"); fi
  while :; do sleep 0.05; done
fi
echo '{"ok":true}'
exit $(cat "$here/capture-status" 2>/dev/null || echo 0)
)";

// Fixture that builds a bundle in a temporary folder holding the scripted agent and an executable
// send helper. A supervisor made from it starts real shell processes, while its timers run only on
// the fake clock.
class AgentSupervisorTest : public ::testing::Test {
 protected:
  // Both programs get owner permissions that include execute. The last test removes the helper
  // alone and the start then fails as missing. The environment copies the real one, so the child
  // shell finds dirname, cat and sleep.
  AgentSupervisorTest() {
    const fs::path macOS = bundle() / "Contents/MacOS";
    writeFile(macOS / "TidewickAgent", kAgentScript);
    fs::permissions(macOS / "TidewickAgent", fs::perms::owner_all);
    const fs::path helper = bundle() / "Contents/Resources/sendhelm-runtime/sendhelm";
    writeFile(helper, "#!/bin/sh\n");
    fs::permissions(helper, fs::perms::owner_all);
    environment_.variables = QProcessEnvironment::systemEnvironment();
  }

  fs::path bundle() const { return root_.path() / "Tidewick.app"; }
  fs::path agentFolder() const { return bundle() / "Contents/MacOS"; }
  fs::path configFolder() const { return root_.path() / "home/.tidewick"; }

  // Built on first use, so a test can change the bundle or config folder first (a folder in
  // agent.json's place, a removed helper); later calls return the same instance. The runner is
  // made before the supervisor, which is given it by reference. The gate lambda reads `connection`
  // each time it is called, so a test can change the answer between starts.
  AgentSupervisor& supervisor() {
    if (!supervisor_) {
      runner_ = std::make_unique<ReviewCommandRunner>(QString::fromStdString(bundle().string()),
                                                      environment_.forChild(), clock, processes_);
      supervisor_ = std::make_unique<AgentSupervisor>(clock, environment_, processes_, fileSystem, *runner_,
                                                      configFolder(), [this] { return connection; });
    }
    return *supervisor_;
  }
  // Each line is one run's arguments joined by spaces, in run order, e.g. "run" then "diagnostics
  // capture-exit 3".
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(agentFolder() / "calls"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // Spins the real event loop until no ending agent is held. It dereferences supervisor_, so
  // supervisor() must already have been called.
  bool stoppedAgentEnded() {
    return spinUntil([this] { return supervisor_->terminatingAgent() == nullptr; });
  }

  // Advancing this clock is the only way the watch interval and kill delay pass; the processes are
  // real, so their ends are awaited on the event loop.
  platform::FakeClock clock;
  platform::QtProcessLauncher processes_;
  platform::LinuxFileSystem fileSystem;
  // What the gate answers at each start.
  std::optional<AgentConnection> connection;

 private:
  testkit::TempDir root_;
  platform::FakeEnvironment environment_;
  std::unique_ptr<ReviewCommandRunner> runner_;
  // Declared last, so these are destroyed first, before the folder, clock and launcher they were
  // built from.
  std::unique_ptr<AgentSupervisor> supervisor_;
};

// With no connection, a start does nothing: no agent, no agent.json and no started signal. With
// one, agent.json holds the cloud base and token, the agent runs `run`, and the watchdog is on.
TEST_F(AgentSupervisorTest, StartsOnlyWhenTheGateGivesAConnectionAndHandsItOver) {
  AgentSupervisor& agent = supervisor();
  QSignalSpy started(&agent, &AgentSupervisor::started);
  agent.start();
  EXPECT_EQ(agent.agent(), nullptr);
  EXPECT_FALSE(agent.supervised());
  EXPECT_FALSE(fs::exists(configFolder() / "agent.json"));
  EXPECT_EQ(started.count(), 0);

  connection = AgentConnection{QStringLiteral("https://cloud.example"), QStringLiteral("tok-1")};
  agent.start();
  ASSERT_NE(agent.agent(), nullptr);
  EXPECT_TRUE(agent.agentRunning());
  EXPECT_TRUE(agent.watching());
  EXPECT_EQ(started.count(), 1);
  EXPECT_EQ(tidewick::Json::parse(readFile(configFolder() / "agent.json")),
            tidewick::Json::parse(R"({"cloudBase":"https://cloud.example","token":"tok-1"})"));
  // The script appends to "calls" only after setting its signal handling, so seeing the file also
  // means the process is up.
  ASSERT_TRUE(spinUntil([this] { return !calls().empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{"run"});

  // A stop is no failure, and the watchdog goes with the agent.
  QSignalSpy failures(&agent, &AgentSupervisor::exitedAbnormally);
  // A stopped agent is no longer supervised but is still ending. Processing events after its end
  // lets any exit signal arrive, and none counts as a failure. A full watch interval afterwards
  // starts nothing.
  agent.stop();
  EXPECT_FALSE(agent.supervised());
  ASSERT_TRUE(stoppedAgentEnded());
  QCoreApplication::processEvents();
  EXPECT_EQ(failures.count(), 0);
  clock.advance(AgentSupervisor::kWatchInterval);
  EXPECT_EQ(agent.agent(), nullptr);
}

// In both cases the agent exits 3 at once. The supervisor reports the fixed message, runs a
// capture with that status, and exitReportRecorded carries whether the capture exited 0 (saved) or
// 1 (not). One supervisor serves both cases, so each case ends by stopping the agent the watchdog
// restarted.
TEST_F(AgentSupervisorTest, AFailedEndIsRecordedAndTheWatchdogStartsTheNextOne) {
  const struct {
    int captureStatus;
    bool saved;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captureStatus);
    // Clears the previous case's runs so the expected list starts fresh.
    fs::remove(agentFolder() / "calls");
    writeFile(agentFolder() / "run-status", "3");
    writeFile(agentFolder() / "capture-status", std::to_string(c.captureStatus));
    connection = AgentConnection{QStringLiteral("https://cloud.example"), QStringLiteral("tok")};
    AgentSupervisor& agent = supervisor();
    QSignalSpy failures(&agent, &AgentSupervisor::exitedAbnormally);
    QSignalSpy reports(&agent, &AgentSupervisor::exitReportRecorded);
    agent.start();
    // The report follows the capture run's end, so waiting for it covers both runs.
    ASSERT_TRUE(spinUntil([&] { return reports.count() == 1; }));
    ASSERT_EQ(failures.count(), 1);
    EXPECT_EQ(failures.at(0).at(0).toString(), kStopped);
    EXPECT_EQ(reports.at(0).at(0).toBool(), c.saved);
    EXPECT_EQ(agent.agent(), nullptr);
    // The run's exit status 3 becomes the capture's argument.
    EXPECT_EQ(calls(), (std::vector<std::string>{"run", "diagnostics capture-exit 3"}));

    // The watchdog outlives the agent and starts the next one 8 s on.
    fs::remove(agentFolder() / "run-status");
    // Without run-status the next agent keeps running. One millisecond short of the interval
    // nothing has started, and the last millisecond starts it.
    clock.advance(AgentSupervisor::kWatchInterval - 1ms);
    EXPECT_EQ(agent.agent(), nullptr);
    clock.advance(1ms);
    ASSERT_NE(agent.agent(), nullptr);
    agent.stop();
    ASSERT_TRUE(stoppedAgentEnded());
  }
}

// The agent traps TERM, so only the kill ends it. While it is ending, start() launches nothing and
// an afterAgentEnds callback waits. After the end, a new callback runs at once and a start works
// again.
TEST_F(AgentSupervisorTest, AStoppedAgentThatIgnoresSigtermIsKilledAfterItsGraceTime) {
  writeFile(agentFolder() / "ignore-term", "");
  connection = AgentConnection{QStringLiteral("https://cloud.example"), QStringLiteral("tok")};
  AgentSupervisor& agent = supervisor();
  agent.start();
  ASSERT_NE(agent.agent(), nullptr);
  // Stopping before the trap is set would let TERM end the agent early and void the test.
  ASSERT_TRUE(spinUntil([this] { return !calls().empty(); }));  // its trap is set
  int ended = 0;
  agent.stop();
  agent.afterAgentEnds([&ended] { ++ended; });
  agent.start();  // nothing starts beside the one still ending
  EXPECT_EQ(agent.agent(), nullptr);
  // Real time for a delivered SIGTERM to act; the agent must survive it.
  spinUntil([] { return false; }, 200ms);
  clock.advance(AgentSupervisor::kKillDelay - 1ms);
  spinUntil([] { return false; }, 200ms);
  EXPECT_NE(agent.terminatingAgent(), nullptr);
  EXPECT_EQ(ended, 0);

  // This reaches exactly kKillDelay. The kill ends the process and the queued callback runs once.
  clock.advance(1ms);
  ASSERT_TRUE(stoppedAgentEnded());
  EXPECT_EQ(ended, 1);
  agent.afterAgentEnds([&ended] { ++ended; });  // nothing to wait for now
  EXPECT_EQ(ended, 2);
  agent.start();
  EXPECT_NE(agent.agent(), nullptr);
}

// clearLocalData stops the agent and deletes the config folder's files only after its end; a start
// in between launches nothing. A folder in support.sqlite's place cannot be removed: that gives
// one error, the other files still go, and starting works afterwards.
TEST_F(AgentSupervisorTest, LocalDataGoesOnceTheAgentHasEndedAndAFileThatStaysIsReported) {
  writeFile(agentFolder() / "ignore-term", "");
  connection = AgentConnection{QStringLiteral("https://cloud.example"), QStringLiteral("tok")};
  AgentSupervisor& agent = supervisor();
  QSignalSpy errors(&agent, &AgentSupervisor::errorOccurred);
  agent.start();
  ASSERT_TRUE(spinUntil([this] { return !calls().empty(); }));
  writeFile(configFolder() / "review.sqlite", "store");
  writeFile(configFolder() / "support-context.json", "{}");
  // A folder in a file's place cannot be unlinked.
  writeFile(configFolder() / "support.sqlite" / "inside", "");

  agent.clearLocalData();
  EXPECT_EQ(agent.agent(), nullptr);
  spinUntil([] { return false; }, 200ms);
  // The agent ignores TERM, so it is still alive after 200 ms and nothing may be deleted yet.
  EXPECT_TRUE(fs::exists(configFolder() / "review.sqlite")) << "deleted under the running agent";
  agent.start();
  EXPECT_EQ(agent.agent(), nullptr);

  clock.advance(AgentSupervisor::kKillDelay);
  ASSERT_TRUE(stoppedAgentEnded());
  // agent.log was never written by the test; it exists because the agent's output goes there.
  for (const char* name : {"review.sqlite", "support-context.json", "agent.log"}) {
    EXPECT_FALSE(fs::exists(configFolder() / name)) << name;
  }
  // Only support.sqlite fails, giving a single error.
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(),
            QStringLiteral("Couldn\u2019t clear the previous connection\u2019s local data."));
  agent.start();
  EXPECT_NE(agent.agent(), nullptr);
}

// A failed write of agent.json is reported, but the start goes on to the program check. The
// missing helper then ends the start, so exactly two errors arrive in that order and no watchdog
// runs.
TEST_F(AgentSupervisorTest, MissingProgramsAndAnUnwritableConnectionAreReported) {
  connection = AgentConnection{QStringLiteral("https://cloud.example"), QStringLiteral("tok")};
  // A folder in agent.json's place: the connection cannot be written, the start goes on.
  fs::create_directories(configFolder() / "agent.json" / "inside");
  fs::remove(bundle() / "Contents/Resources/sendhelm-runtime/sendhelm");
  AgentSupervisor& agent = supervisor();
  QSignalSpy errors(&agent, &AgentSupervisor::errorOccurred);
  agent.start();
  EXPECT_EQ(agent.agent(), nullptr);
  EXPECT_FALSE(agent.watching());
  ASSERT_EQ(errors.count(), 2);
  EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Tidewick could not save its local connection."));
  EXPECT_EQ(errors.at(1).at(0).toString(), QStringLiteral("Tidewick agent is missing from this app."));
}

}  // namespace
