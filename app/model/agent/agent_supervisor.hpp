// Keeps the app's one long-running agent alive while the app lets it run:
// its connection file and log, the start, an 8 s watchdog, the stop (SIGTERM,
// then SIGKILL after a grace time), the report of an abnormal end, and the
// deletion of the agent's local data once no agent can hold it open.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/environment.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/process_launcher.hpp"

// What the agent connects with, as agent.json carries it.
struct AgentConnection {
  QString cloudBase;
  QString token;
};

class AgentSupervisor final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kWatchInterval{8000};
  // An agent told to stop that is still running this much later is killed.
  static constexpr std::chrono::milliseconds kKillDelay{30'000};
  // agent.log is replaced before a start once it is larger than this.
  static constexpr std::int64_t kLogLimit = 2'097'152;

  // `startable` answers, at each start, the connection an agent may start
  // with now, or none while no agent may run (unpaired, a permission
  // missing, the app shutting down). `configFolder` is ~/.tidewick.
  AgentSupervisor(platform::Clock& clock, platform::Environment& environment, platform::ProcessLauncher& launcher,
                  platform::FileSystem& fileSystem, ReviewCommandRunner& runner, std::filesystem::path configFolder,
                  std::function<std::optional<AgentConnection>()> startable);
  // Ends its agents without any failure handling.
  ~AgentSupervisor() override;

  // Starts a fresh agent when one may run, the one stopped before has ended
  // and no local data reset waits; otherwise leaves things as they are.
  void start();
  // Stops the agent (SIGTERM, no failure handling) and the watchdog.
  void stop();
  // An agent is held or the watchdog ticks.
  bool supervised() const { return agent_ != nullptr || watch_ != nullptr; }
  bool agentRunning() const { return isRunning(agent_); }
  // Runs `then` once no stopped agent runs any more: at once, or when it has
  // ended (or was killed after its grace time).
  void afterAgentEnds(std::function<void()> then);

  // agent.json with `connection`, replacing any earlier one whole.
  void writeConf(const AgentConnection& connection);
  // Deletes agent.json, ignoring every failure.
  void removeConf();
  // Deletes the agent's files of one location: the agent is stopped, and
  // the files go once it has ended; no agent starts before they are gone.
  void clearLocalData();

  // The processes and the watchdog, for tests.
  platform::Process* agent() const { return agent_; }
  platform::Process* terminatingAgent() const { return terminatingAgent_; }
  bool watching() const { return watch_ != nullptr; }

 Q_SIGNALS:
  // Something the user should see as the app's last error.
  void errorOccurred(const QString& message);
  // A launch succeeded: an earlier error no longer holds.
  void started();
  // The agent ended with a failure; its report is being recorded.
  void exitedAbnormally(const QString& message);
  // The recording of that report ended: saved (ready to upload) or not.
  void exitReportRecorded(bool saved);

 private:
  static bool isRunning(const platform::Process* process) { return process != nullptr && process->running(); }
  // agent.log, ready for appending, or the null device when it cannot be used.
  QString logOutput() const;
  void ended(platform::Process* process, int exitCode, platform::Process::ExitStatus exitStatus);
  void terminatingEnded(platform::Process* process);
  void deleteLocalData();

  platform::Clock& clock_;
  platform::Environment& environment_;
  platform::ProcessLauncher& launcher_;
  platform::FileSystem& fileSystem_;
  ReviewCommandRunner& runner_;
  std::filesystem::path configFolder_;
  std::function<std::optional<AgentConnection>()> startable_;

  QPointer<platform::Process> agent_;
  QPointer<platform::Process> terminatingAgent_;
  std::unique_ptr<platform::Timer> watch_;
  // SIGKILL for the stopped agent that outlives its grace period.
  std::unique_ptr<platform::Timer> killTimer_;
  std::vector<std::function<void()>> afterAgentEnds_;
  // Local data resets waiting for the agent to end; no agent starts meanwhile.
  int resetsWaiting_ = 0;
};
