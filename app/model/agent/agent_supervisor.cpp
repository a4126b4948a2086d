/*
 * Runs the agent as a child process and keeps one running while a connection is available. start
 * writes the agent's config and checks both executables. It then launches the agent with its
 * output appended to a log and arms a repeating watch that restarts it when it is gone. stop
 * terminates the agent, kills it after a delay if needed, and tracks it as terminatingAgent_ until
 * it ends. Work that must wait for that end, such as deleting the local files, queues through
 * afterAgentEnds.
 */
#include "app/model/agent/agent_supervisor.hpp"

#include <QCoreApplication>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/config_files.hpp"
#include "common/json.hpp"

namespace files = tidewick::config_files;

namespace {

const QString kAgentMissing = QStringLiteral("Tidewick agent is missing from this app.");
const QString kAgentLaunchFailed = QStringLiteral("Could not start the Mac helper.");
const QString kAgentStopped =
    QStringLiteral("Tidewick\u2019s message helper stopped. Check Messages access and reopen Tidewick.");
const QString kAgentConfFailed = QStringLiteral("Tidewick could not save its local connection.");
const QString kLocalDataFailed = QStringLiteral("Couldn\u2019t clear the previous connection\u2019s local data.");

// The agent's files of one location, deleted together.
constexpr std::array<std::string_view, 7> kLocalDataFiles = {
    "review.sqlite",          "review.sqlite-wal", "review.sqlite-shm",   "support.sqlite",
    "support.sqlite-journal", "agent.log",         "support-context.json"};

QString text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Return codes are ignored here; writeConf checks its own.
void ensureConfigFolder(platform::FileSystem& fileSystem, const QString& folder) {
  fileSystem.createFolders(folder);
  fileSystem.setMode(folder, 0700);
}

}  // namespace

AgentSupervisor::AgentSupervisor(platform::Clock& clock, platform::Environment& environment,
                                 platform::ProcessLauncher& launcher, platform::FileSystem& fileSystem,
                                 ReviewCommandRunner& runner, std::filesystem::path configFolder,
                                 std::function<std::optional<AgentConnection>()> startable)
    : clock_(clock),
      environment_(environment),
      launcher_(launcher),
      fileSystem_(fileSystem),
      runner_(runner),
      configFolder_(std::move(configFolder)),
      startable_(std::move(startable)) {}

AgentSupervisor::~AgentSupervisor() {
  // Both timers go first, so neither can call start or kill during teardown.
  watch_.reset();
  killTimer_.reset();
  // Going away ends the agents without running any of the callbacks.
  for (platform::Process* process : {agent_.data(), terminatingAgent_.data()}) {
    if (process == nullptr) continue;
    QObject::disconnect(process, nullptr, this, nullptr);
    if (process->running()) {
      process->kill();
      // Waits at most five seconds for each killed process.
      process->waitForFinished(5000);
    }
  }
}

void AgentSupervisor::start() {
  const std::optional<AgentConnection> connection = startable_();
  // Without a connection, nothing is stopped or started.
  if (!connection) return;
  // Any running agent is sent to termination first; while it has not ended, no second agent is
  // launched.
  stop();
  if (isRunning(terminatingAgent_)) return;
  // A local data reset waits for the old agent to end and then deletes its
  // files; a new agent must not open them before they are gone.
  if (resetsWaiting_ > 0) return;
  // Reaching this point means any earlier terminating process has ended, so its pointer is
  // dropped.
  terminatingAgent_ = nullptr;
  // The config is written before the executables are checked, so it is in place even when the
  // launch stops below.
  writeConf(*connection);

  const QString agentPath = runner_.agentPath();
  const QString helperPath = runner_.sendHelperPath();
  for (const QString& path : {agentPath, helperPath}) {
    if (!fileSystem_.isExecutableFile(path)) {
      Q_EMIT errorOccurred(kAgentMissing);
      return;
    }
  }

  platform::ProcessSetup setup{.program = agentPath, .arguments = {QStringLiteral("run")}};
  platform::ProcessEnvironment environment = environment_.forChild();
  // The agent receives the app's process id and the send helper's path through its environment.
  environment.insert(QStringLiteral("TIDEWICK_AGENT_PARENT_PID"), QString::number(QCoreApplication::applicationPid()));
  environment.insert(QStringLiteral("SENDHELM_BIN"), helperPath);
  environment.insert(QStringLiteral("TIDEWICK_ERROR_STACK"), QStringLiteral("1"));
  setup.environment = std::move(environment);

  const QString output = logOutput();
  setup.outputFile = output;
  setup.errorFile = output;
  setup.appendOutput = true;
  setup.inputFile = platform::nullDevice();

  platform::Process* process = launcher_.create(std::move(setup)).release();
  // Parenting ties the process to the supervisor's lifetime. A process that fails to start is
  // deleted at once instead.
  process->setParent(this);
  process->start();
  if (!process->waitForStarted()) {
    delete process;
    Q_EMIT errorOccurred(kAgentLaunchFailed);
    return;
  }
  agent_ = process;
  // The process is passed along so that ended can tell this agent apart from an older one.
  connect(process, &platform::Process::finished, this,
          [this, process](int exitCode, platform::Process::ExitStatus exitStatus) {
            ended(process, exitCode, exitStatus);
          });
  Q_EMIT started();
  // The watch is armed only when absent; stop resets it, so the next successful start arms it
  // again.
  if (!watch_) {
    watch_ = clock_.repeating(kWatchInterval, [this] {
      if (!isRunning(agent_)) start();
    });
  }
}

QString AgentSupervisor::logOutput() const {
  ensureConfigFolder(fileSystem_, text(configFolder_));
  const QString log = text(files::path(configFolder_, "agent.log"));
  // A link in the log's place goes like an over-long log: the agent's output
  // is never appended through it.
  if (const auto info = fileSystem_.status(log, false);
      info && (info->type == platform::FileType::symlink || info->size > kLogLimit)) {
    // A log larger than kLogLimit is removed and started afresh rather than trimmed.
    fileSystem_.removeFile(log);
  }
  fileSystem_.createFile(log, 0600);
  // When the log cannot be appended to, output goes to the null device instead of stopping the
  // launch.
  return fileSystem_.canAppend(log) ? log : platform::nullDevice();
}

void AgentSupervisor::ended(platform::Process* process, int exitCode, platform::Process::ExitStatus exitStatus) {
  process->deleteLater();
  // A process that is no longer the current agent is only deleted.
  if (agent_ != process) return;
  agent_ = nullptr;
  // A signal end counts as a failure; its status is the signal's number, as
  // the termination status of a process ended by a signal reads.
  if (exitStatus == platform::Process::ExitStatus::normal && exitCode == 0) return;
  // For a nonzero code such as 1, the stopped message is emitted and the agent's diagnostics
  // command captures the exit with that code. exitReportRecorded tells whether the capture worked.
  Q_EMIT exitedAbnormally(kAgentStopped);
  runner_.runNative(
      {QStringLiteral("diagnostics"), QStringLiteral("capture-exit"), QString::number(exitCode)}, std::nullopt, this,
      [this](const ReviewOutcome<QByteArray>& outcome) { Q_EMIT exitReportRecorded(outcome.ok()); },
      ReviewCommandRunner::kModelRunLimit);
}

void AgentSupervisor::stop() {
  // Ending the watch keeps the agent from being relaunched after a deliberate stop.
  watch_.reset();
  if (!agent_) return;
  platform::Process* process = agent_;
  agent_ = nullptr;
  // Detaching ended keeps a deliberate stop from being reported as an abnormal exit.
  QObject::disconnect(process, &platform::Process::finished, this, nullptr);
  if (!isRunning(process)) {
    process->deleteLater();
    return;
  }
  terminatingAgent_ = process;
  connect(process, &platform::Process::finished, this, [this, process] { terminatingEnded(process); });
  process->terminate();
  // The agent ends within seconds on SIGTERM; one that does not is killed.
  killTimer_ = clock_.singleShot(kKillDelay, [process = QPointer<platform::Process>(process)] {
    // If the process is already deleted when the timer fires, the QPointer is null and nothing is
    // killed.
    if (process && process->running()) process->kill();
  });
}

void AgentSupervisor::terminatingEnded(platform::Process* process) {
  process->deleteLater();
  // The kill timer belongs only to the current terminating process.
  if (terminatingAgent_ == process) {
    terminatingAgent_ = nullptr;
    killTimer_.reset();
  }
  // The queue is swapped out before the callbacks run, so a callback that queues more work lands
  // in a fresh list.
  auto waiting = std::exchange(afterAgentEnds_, {});
  for (auto& then : waiting) then();
}

void AgentSupervisor::afterAgentEnds(std::function<void()> then) {
  // With no agent still terminating, the work runs at once.
  if (isRunning(terminatingAgent_)) {
    afterAgentEnds_.push_back(std::move(then));
  } else {
    then();
  }
}

void AgentSupervisor::writeConf(const AgentConnection& connection) {
  const QString folder = text(configFolder_);
  bool written = fileSystem_.createFolders(folder) == 0 && fileSystem_.setMode(folder, 0700) == 0;
  if (written) {
    tidewick::OrderedJson conf;
    conf[std::string(files::kCloudBase)] = connection.cloudBase.toStdString();
    conf[std::string(files::kToken)] = connection.token.toStdString();
    const QString path = text(files::path(configFolder_, files::kAgent));
    // The file holds the two connection fields as JSON indented by two spaces, with a trailing
    // newline, and is readable only by the owner. It counts as written only when replaceFile
    // reports no error and the mode change succeeds.
    written = !fileSystem_.replaceFile(path, QByteArray::fromStdString(conf.dump(2) + "\n"),
                                       QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
              fileSystem_.setMode(path, 0600) == 0;
  }
  if (!written) Q_EMIT errorOccurred(kAgentConfFailed);
}

void AgentSupervisor::removeConf() { fileSystem_.removeFile(text(files::path(configFolder_, files::kAgent))); }

// resetsWaiting_ counts pending resets, so overlapping resets hold start off until the last
// deletion has run.
void AgentSupervisor::clearLocalData() {
  // Deleting a database under an open connection can corrupt it: the agent
  // is stopped and has ended before any file goes, and none starts meanwhile.
  ++resetsWaiting_;
  stop();
  afterAgentEnds([this] {
    deleteLocalData();
    --resetsWaiting_;
  });
}

void AgentSupervisor::deleteLocalData() {
  // A missing file is not an error. Every other failure emits the error again, so one reset can
  // report several times.
  for (const std::string_view name : kLocalDataFiles) {
    if (const int error = fileSystem_.removeFile(text(files::path(configFolder_, name)));
        error != 0 && error != ENOENT) {
      Q_EMIT errorOccurred(kLocalDataFailed);
    }
  }
}
