// The agent supervisor and the command runner on a fake process launcher:
// nothing runs, so the test sees exactly what is started, signalled and
// killed, and decides how each program behaves and when it ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/agent/agent_supervisor.hpp"
#include "app/model/agent/review_command_runner.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_environment.hpp"
#include "app/platform/fakes/fake_process_launcher.hpp"
#include "app/platform/file_system.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FakeProcess;
using platform::Process;

// Failures from process trouble: only the error kind is set, and the second member is left empty.
const ReviewCommandFailure kUnavailable{ReviewCommandError::unavailable, {}};
const ReviewCommandFailure kFailed{ReviewCommandError::failed, {}};

// deleteLater posts a DeferredDelete event that processEvents alone does not deliver outside a
// running loop, so it is sent explicitly. QPointers to deleted processes then read null.
void settleEvents() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A bundle whose agent and send helper exist and are executable, though
// nothing ever runs them.
class ProcessSeamTest : public ::testing::Test {
 protected:
  // Nothing runs these files, so only their existence and execute bit matter. PATH is set to check
  // that it passes through, and TIDEWICK_CONFIG_DIR to check that it is removed from the child
  // environment.
  ProcessSeamTest() {
    for (const fs::path& program : {agentPath(), helperPath()}) {
      fs::create_directories(program.parent_path());
      std::ofstream(program) << "#!/bin/sh\n";
      fs::permissions(program, fs::perms::owner_all);
    }
    environment.variables.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.variables.insert(QStringLiteral("TIDEWICK_CONFIG_DIR"), QStringLiteral("/elsewhere"));
  }

  fs::path bundle() const { return root_.path() / "Tidewick.app"; }
  fs::path agentPath() const { return bundle() / "Contents/MacOS/TidewickAgent"; }
  fs::path helperPath() const { return bundle() / "Contents/Resources/sendhelm-runtime/sendhelm"; }
  fs::path configFolder() const { return root_.path() / "home/.tidewick"; }
  static QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

  testkit::TempDir root_;
  platform::FakeClock clock;
  platform::FakeEnvironment environment;
  platform::FakeProcessLauncher launcher;
  platform::LinuxFileSystem fileSystem;
  // Members initialise in declaration order, so the runner is built after the clock and launcher
  // it is given.
  ReviewCommandRunner runner{q(bundle()), environment.forChild(), clock, launcher};
};

// The gate always answers with a connection, so every start goes on to a launch.
class SupervisorOnFakeProcesses : public ProcessSeamTest {
 protected:
  AgentSupervisor supervisor{
      clock, environment, launcher, fileSystem, runner, configFolder(), [] {
        return std::optional(AgentConnection{QStringLiteral("https://cloud.example"), QStringLiteral("tok")});
      }};
};

// One launch of `run`. Standard input comes from the null device, and output and errors both
// append to agent.log in the config folder. The environment keeps PATH, drops the folder override,
// and adds the helper path, the error-stack flag and this process's pid.
TEST_F(SupervisorOnFakeProcesses, TheAgentStartsWithItsLogStreamsAndEnvironment) {
  supervisor.start();
  ASSERT_EQ(launcher.processes.size(), 1u);
  FakeProcess& agent = *launcher.last();
  EXPECT_EQ(supervisor.agent(), &agent);
  EXPECT_TRUE(agent.running());
  const platform::ProcessSetup& setup = agent.setup;
  EXPECT_EQ(setup.program, q(agentPath()));
  EXPECT_EQ(setup.arguments, QStringList{QStringLiteral("run")});
  EXPECT_EQ(setup.inputFile, platform::nullDevice());
  EXPECT_EQ(setup.outputFile, q(configFolder() / "agent.log"));
  EXPECT_EQ(setup.errorFile, setup.outputFile);
  EXPECT_TRUE(setup.appendOutput);
  ASSERT_TRUE(setup.environment);
  EXPECT_FALSE(setup.environment->contains(QStringLiteral("TIDEWICK_CONFIG_DIR")));
  EXPECT_EQ(setup.environment->value(QStringLiteral("SENDHELM_BIN")), q(helperPath()));
  EXPECT_EQ(setup.environment->value(QStringLiteral("TIDEWICK_ERROR_STACK")), QStringLiteral("1"));
  EXPECT_EQ(setup.environment->value(QStringLiteral("TIDEWICK_AGENT_PARENT_PID")),
            QString::number(QCoreApplication::applicationPid()));
  EXPECT_EQ(setup.environment->value(QStringLiteral("PATH")), QStringLiteral("/usr/bin:/bin"));
}

// A stop terminates at once and kills only at exactly kKillDelay. afterAgentEnds waits for the
// process's real end, not for the kill. After the end the supervisor lets the process go, and no
// capture run is launched, since the launcher still holds one entry.
TEST_F(SupervisorOnFakeProcesses, StopTerminatesAndKillsOnlyAfterTheGraceTime) {
  supervisor.start();
  QPointer<FakeProcess> agent = launcher.last();
  ASSERT_NE(agent, nullptr);
  int ended = 0;
  supervisor.stop();
  supervisor.afterAgentEnds([&ended] { ++ended; });
  EXPECT_EQ(agent->terminations, 1);
  EXPECT_EQ(agent->kills, 0);
  EXPECT_EQ(supervisor.terminatingAgent(), agent);

  clock.advance(AgentSupervisor::kKillDelay - 1ms);
  EXPECT_EQ(agent->kills, 0);
  clock.advance(1ms);
  EXPECT_EQ(agent->terminations, 1);
  EXPECT_EQ(agent->kills, 1);
  EXPECT_EQ(ended, 0);  // killed is not yet ended

  agent->end(9, Process::ExitStatus::crashed);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(supervisor.terminatingAgent(), nullptr);
  settleEvents();
  EXPECT_EQ(agent, nullptr);                 // let go once ended
  EXPECT_EQ(launcher.processes.size(), 1u);  // a stop's end is no failure to report
}

// An end before the grace time cancels the kill: no timer is left pending on the clock, and the
// launcher's entry reads null once the process is deleted.
TEST_F(SupervisorOnFakeProcesses, AnAgentThatEndsInTimeIsNeverKilled) {
  supervisor.start();
  FakeProcess* agent = launcher.last();
  supervisor.stop();
  agent->end(0);
  clock.advance(AgentSupervisor::kKillDelay);
  settleEvents();
  EXPECT_EQ(launcher.processes.front(), nullptr);
  EXPECT_EQ(clock.pending(), 0u);
}

// A normal exit 0 is a clean end: no failure and no capture run. Any other code, normal or
// crashed, is reported and followed by `diagnostics capture-exit` with the code as given. Each
// case clears the launcher, ends the capture run, and settles, so the next start is the only
// process.
TEST_F(SupervisorOnFakeProcesses, AnEndOfItsOwnIsReportedWithItsStatus) {
  struct Case {
    int code;
    Process::ExitStatus status;
    std::optional<QString> reported;  // the capture-exit argument
  };
  const Case cases[] = {
      {0, Process::ExitStatus::normal, std::nullopt},
      {3, Process::ExitStatus::normal, QStringLiteral("3")},
      {9, Process::ExitStatus::crashed, QStringLiteral("9")},
      {11, Process::ExitStatus::crashed, QStringLiteral("11")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    launcher.processes.clear();
    QSignalSpy failures(&supervisor, &AgentSupervisor::exitedAbnormally);
    supervisor.start();
    ASSERT_EQ(launcher.processes.size(), 1u);
    launcher.last()->end(c.code, c.status);
    EXPECT_EQ(supervisor.agent(), nullptr);
    EXPECT_EQ(failures.count(), c.reported ? 1 : 0);
    if (c.reported) {
      ASSERT_EQ(launcher.processes.size(), 2u);
      EXPECT_EQ(launcher.last()->setup.arguments,
                (QStringList{QStringLiteral("diagnostics"), QStringLiteral("capture-exit"), *c.reported}));
      launcher.last()->end(0);
    } else {
      EXPECT_EQ(launcher.processes.size(), 1u);
    }
    settleEvents();
  }
}

// With startsFail set, the launch fails. One error is emitted, no agent is kept and no watchdog
// runs.
TEST_F(SupervisorOnFakeProcesses, AnAgentThatDoesNotStartIsReportedAndNotWatched) {
  launcher.startsFail = true;
  QSignalSpy errors(&supervisor, &AgentSupervisor::errorOccurred);
  supervisor.start();
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Could not start the Mac helper."));
  EXPECT_EQ(supervisor.agent(), nullptr);
  EXPECT_FALSE(supervisor.watching());
  settleEvents();
  EXPECT_EQ(launcher.last(), nullptr);  // deleted at once
}

class RunnerOnFakeProcesses : public ProcessSeamTest {
 protected:
  // Starts `review list` (with `input` on standard input when given) and
  // lets `play` act the agent; then runs the event loop, which delivers the
  // outcome to outcome_.
  void call(const std::function<void(FakeProcess&)>& play, std::optional<QByteArray> input = std::nullopt,
            ReviewCommandRunner::Limit limit = std::nullopt) {
    // Cleared so each call is judged on its own outcome; the callback's check catches a second
    // delivery.
    outcome_.reset();
    runner.runNative(
        {QStringLiteral("review"), QStringLiteral("list")}, input, &context_,
        [this](const ReviewOutcome<QByteArray>& result) {
          EXPECT_FALSE(outcome_) << "a second outcome";
          outcome_ = result;
        },
        limit);
    // The fake launches synchronously, so the process exists right after runNative and `play` acts
    // before any event runs.
    if (FakeProcess* process = launcher.last()) play(*process);
    settleEvents();
  }

  QObject context_;
  std::optional<ReviewOutcome<QByteArray>> outcome_;
};

// Only output followed by a normal exit 0 yields the bytes. Start and write errors give
// `unavailable`. A non-zero exit, a crash or empty output gives `failed`, even when a reply was
// printed.
TEST_F(RunnerOnFakeProcesses, HowTheProgramBehavesDecidesTheOutcome) {
  const QByteArray reply = "{\"ok\":true}\n";
  struct Case {
    const char* name;
    std::function<void(FakeProcess&)> play;
    std::optional<ReviewCommandFailure> failure;
  };
  const Case cases[] = {
      {"prints and exits 0",
       [&](FakeProcess& p) {
         // Split at byte 4 to show that output is gathered across reads into one value.
         p.feed(reply.left(4));
         p.feed(reply.mid(4));
         p.end(0);
       },
       std::nullopt},
      {"fails to start", [](FakeProcess& p) { p.fail(Process::Error::failedToStart); }, kUnavailable},
      {"a failed write", [](FakeProcess& p) { p.fail(Process::Error::writeError); }, kUnavailable},
      {"exits 1",
       [&](FakeProcess& p) {
         p.feed(reply);
         p.end(1);
       },
       kFailed},
      {"crashes",
       [&](FakeProcess& p) {
         p.feed(reply);
         p.end(11, Process::ExitStatus::crashed);
       },
       kFailed},
      {"prints nothing", [](FakeProcess& p) { p.end(0); }, kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call(c.play);
    const auto& outcome = outcome_;
    ASSERT_TRUE(outcome);
    if (c.failure) {
      ASSERT_FALSE(outcome->ok());
      EXPECT_EQ(outcome->failure(), *c.failure);
    } else {
      ASSERT_TRUE(outcome->ok());
      EXPECT_EQ(outcome->value(), reply);
    }
    // In some failure cases the process is still running; ending it lets it be deleted before the
    // next case.
    if (FakeProcess* process = launcher.last()) process->end(0);  // one still running ends
    settleEvents();
  }
}

// Four quarter-limit chunks reach kOutputLimit exactly and are still acceptable. One more byte
// fails the run at once and kills the process, with the outcome out before the process ends. Later
// output is dropped, and the process is deleted after its end.
TEST_F(RunnerOnFakeProcesses, OutputPastTheBoundFailsAtOnceAndKillsTheProgram) {
  const QByteArray chunk(ReviewCommandRunner::kOutputLimit / 4, 'x');
  QPointer<FakeProcess> agent;
  call([&](FakeProcess& p) {
    agent = &p;
    for (int i = 0; i < 4; ++i) p.feed(chunk);
    EXPECT_EQ(p.kills, 0);  // exactly at the bound is still a reply
    p.feed("y");
  });
  const auto& outcome = outcome_;
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->failure(), kFailed);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->kills, 1);
  agent->feed("more");  // read and dropped once the outcome is out
  agent->end(9, Process::ExitStatus::crashed);
  settleEvents();
  EXPECT_EQ(agent, nullptr);  // reaped, and the run with it
}

// With a 5 s limit, nothing happens 1 ms short. At 5 s the run fails and the process is killed.
// Late output and a normal exit do not change the outcome, which comes once.
TEST_F(RunnerOnFakeProcesses, ARunPastItsLimitFailsAndKillsTheProgram) {
  QPointer<FakeProcess> agent;
  call([&](FakeProcess& p) { agent = &p; }, std::nullopt, 5s);
  ASSERT_NE(agent, nullptr);
  clock.advance(5s - 1ms);
  settleEvents();
  EXPECT_FALSE(outcome_);
  EXPECT_EQ(agent->kills, 0);
  clock.advance(1ms);
  settleEvents();
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->failure(), kFailed);
  EXPECT_EQ(agent->kills, 1);
  agent->feed("{}");  // late output changes nothing
  agent->end(0);
  settleEvents();
  EXPECT_EQ(outcome_->failure(), kFailed);
  EXPECT_EQ(agent, nullptr);
}

// Given input, standard input is a pipe: the bytes are written and the pipe closed, errors are
// discarded and output is captured. Without input, standard input comes from the null device and
// nothing is written.
TEST_F(RunnerOnFakeProcesses, InputGoesThroughAPipeThatIsThenClosed) {
  QPointer<FakeProcess> agent;
  call([&](FakeProcess& p) { agent = &p; }, QByteArray("{\"text\":\"hi\"}"));
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->setup.inputFile, std::nullopt);
  EXPECT_EQ(agent->input, QByteArray("{\"text\":\"hi\"}"));
  EXPECT_TRUE(agent->inputClosed);
  EXPECT_EQ(agent->setup.errorFile, platform::nullDevice());
  EXPECT_EQ(agent->setup.outputFile, std::nullopt);  // captured
  EXPECT_EQ(agent->setup.program, q(agentPath()));
  EXPECT_FALSE(agent->setup.environment->contains(QStringLiteral("TIDEWICK_CONFIG_DIR")));
  agent->end(0);
  settleEvents();

  call([&](FakeProcess& p) {
    agent = &p;
    EXPECT_EQ(p.setup.inputFile, platform::nullDevice());
    EXPECT_TRUE(p.input.isEmpty());
    p.end(0);
  });
}

}  // namespace
