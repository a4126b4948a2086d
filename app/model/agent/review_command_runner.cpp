#include "app/model/agent/review_command_runner.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>

#include <memory>

#include "app/model/common/json_fields.hpp"

namespace {

using tidewick::Json;

QString camelCase(const QString& key) {
  qsizetype start = 0;
  qsizetype end = key.size();
  while (start < end && key[start] == u'_') ++start;
  while (end > start && key[end - 1] == u'_') --end;
  const QString core = key.mid(start, end - start);
  if (!core.contains(u'_')) return key;
  QString joined;
  bool first = true;
  for (const QString& word : core.split(u'_', Qt::SkipEmptyParts)) {
    if (first) {
      joined += word.toLower();
      first = false;
    } else {
      joined += word.left(1).toUpper() + word.mid(1).toLower();
    }
  }
  return key.left(start) + joined + key.mid(end);
}

// Delivers `outcome` to `done` on the event loop, unless `context` is gone.
template <class T>
void deliver(QObject* context, ReviewCommandRunner::Done<T> done, ReviewOutcome<T> outcome) {
  QPointer<QObject> guard(context);
  QMetaObject::invokeMethod(
      context,
      [guard, done = std::move(done), outcome = std::move(outcome)] {
        if (guard) done(outcome);
      },
      Qt::QueuedConnection);
}

ReviewCommandFailure failure(ReviewCommandError error) { return ReviewCommandFailure{error, {}}; }

// One agent process from launch to its end. It owns itself and goes once the
// outcome has been handed over.
class AgentRun final : public QObject {
 public:
  // Owned by the application, so a run still ending when the app quits is
  // ended and reaped with it.
  AgentRun(QObject* context, ReviewCommandRunner::Done<QByteArray> done)
      : QObject(QCoreApplication::instance()), context_(context), done_(std::move(done)) {}
  // A run still going when the app quits: the agent is ended and reaped here,
  // and what its ending signals must not reach members already gone.
  ~AgentRun() override {
    if (!process_) return;
    QObject::disconnect(process_.get(), nullptr, this, nullptr);
    if (!process_->running()) return;
    process_->kill();
    process_->waitForFinished();
  }

  void start(platform::ProcessLauncher& launcher, platform::ProcessSetup setup, const std::optional<QByteArray>& input,
             platform::Clock& clock, ReviewCommandRunner::Limit limit) {
    setup.errorFile = platform::nullDevice();
    if (!input) setup.inputFile = platform::nullDevice();
    process_ = launcher.create(std::move(setup));
    platform::Process* process = process_.get();
    QObject::connect(process, &platform::Process::errorOccurred, this, [this](platform::Process::Error error) {
      if (error == platform::Process::Error::failedToStart) finish(failure(ReviewCommandError::unavailable));
      // A failed write to a reader that went away: the run is over for us,
      // but the process still ends on its own and is reaped in finished().
      if (error == platform::Process::Error::writeError) settle(failure(ReviewCommandError::unavailable));
    });
    QObject::connect(process, &platform::Process::readyReadStandardOutput, this, [this] { collect(); });
    QObject::connect(process, &platform::Process::finished, this,
                     [this](int code, platform::Process::ExitStatus status) {
                       collect();
                       // Input the agent never took is a failed write, whatever it printed.
                       if (process_->bytesToWrite() > 0) {
                         finish(failure(ReviewCommandError::unavailable));
                       } else if (status != platform::Process::ExitStatus::normal || code != 0 || output_.isEmpty()) {
                         finish(failure(ReviewCommandError::failed));
                       } else {
                         finish(std::move(output_));
                       }
                     });
    if (limit) timer_ = clock.singleShot(*limit, [this] { end(); });
    process->start();
    if (input && process->running()) {
      process->write(*input);
      process->closeWriteChannel();
    }
  }

 private:
  // Hands the outcome over once; the process may still be ending.
  void settle(ReviewOutcome<QByteArray> outcome) {
    if (settled_) return;
    settled_ = true;
    timer_.reset();
    if (context_) deliver(context_.data(), std::move(done_), std::move(outcome));
  }
  // The process has ended (or never started): nothing more will come.
  void finish(ReviewOutcome<QByteArray> outcome) {
    settle(std::move(outcome));
    deleteLater();
  }
  // Past its time or its output limit: the run fails now and the process is
  // killed; finished() reaps it.
  void end() {
    output_.clear();
    settle(failure(ReviewCommandError::failed));
    process_->kill();
  }
  // Takes what the agent printed as it comes, so no more than the limit is
  // ever held; after the outcome it is read and dropped.
  void collect() {
    const QByteArray chunk = process_->readAllStandardOutput();
    if (settled_) return;
    if (chunk.size() > ReviewCommandRunner::kOutputLimit - output_.size()) return end();
    output_ += chunk;
  }

  QPointer<QObject> context_;
  ReviewCommandRunner::Done<QByteArray> done_;
  std::unique_ptr<platform::Process> process_;
  QByteArray output_;
  std::unique_ptr<platform::Timer> timer_;
  bool settled_ = false;
};

}  // namespace

QString errorDescription(ReviewCommandError error) {
  switch (error) {
    case ReviewCommandError::unavailable:
      return QStringLiteral("The Tidewick helper is not available. Reinstall Tidewick and try again.");
    case ReviewCommandError::failed:
      return QStringLiteral("Tidewick couldn\u2019t finish that request. Check the connection and try again.");
  }
  return {};
}

Json camelCaseKeys(const Json& value) {
  if (value.is_array()) {
    Json converted = Json::array();
    for (const Json& element : value) converted.push_back(camelCaseKeys(element));
    return converted;
  }
  if (!value.is_object()) return value;
  Json converted = Json::object();
  for (const auto& [key, member] : value.items()) {
    const std::string name = camelCase(QString::fromStdString(key)).toStdString();
    if (converted.contains(name)) throw tidewick::Error("duplicate key \"" + name + "\" after key conversion");
    converted[name] = camelCaseKeys(member);
  }
  return converted;
}

ReviewCommandRunner::Counts ReviewCommandRunner::Counts::fromJson(const Json& object) {
  json_fields::requireObject(object, "Counts");
  Counts counts;
  counts.count = json_fields::requiredInt64(object, "count");
  counts.unreadableCount = json_fields::requiredInt64(object, "unreadableCount");
  counts.receiptReportErrors = json_fields::requiredInt64(object, "receiptReportErrors");
  const Json& events = tidewick::required_member(object, "events");
  if (!events.is_array()) throw tidewick::Error("invalid type: expected a list for `events`");
  for (const Json& event : events) counts.events.push_back(DiagnosticEvent::fromJson(event));
  return counts;
}

ReviewCommandRunner::ReviewCommandRunner(QString bundle, platform::ProcessEnvironment environment,
                                         platform::Clock& clock, platform::ProcessLauncher& launcher)
    : bundle_(std::move(bundle)), environment_(std::move(environment)), clock_(clock), launcher_(launcher) {
  // The agent's folder is the app's own, always.
  environment_.remove(QStringLiteral("TIDEWICK_CONFIG_DIR"));
  environment_.insert(QStringLiteral("SENDHELM_BIN"), sendHelperPath());
}

QString ReviewCommandRunner::agentPath() const { return bundle_ + QStringLiteral("/Contents/MacOS/TidewickAgent"); }

QString ReviewCommandRunner::sendHelperPath() const {
  return bundle_ + QStringLiteral("/Contents/Resources/sendhelm-runtime/sendhelm");
}

void ReviewCommandRunner::runNative(const QStringList& arguments, const std::optional<QByteArray>& input,
                                    QObject* context, Done<QByteArray> done, Limit limit) {
  const QFileInfo agent(agentPath());
  if (!agent.isFile() || !agent.isExecutable()) {
    deliver<QByteArray>(context, std::move(done), failure(ReviewCommandError::unavailable));
    return;
  }
  auto* run = new AgentRun(context, std::move(done));
  run->start(launcher_, {.program = agent.filePath(), .arguments = arguments, .environment = environment_}, input,
             clock_, limit);
}

void ReviewCommandRunner::run(const QStringList& arguments, QObject* context, Done<QByteArray> done, Limit limit) {
  runNative(QStringList{QStringLiteral("review")} + arguments, std::nullopt, context, std::move(done), limit);
}

bool ReviewCommandRunner::plausible(const Counts& counts) {
  if (counts.count < 0 || counts.unreadableCount < 0 || counts.receiptReportErrors < 0) return false;
  if (counts.events.size() > 8) return false;
  for (const DiagnosticEvent& event : counts.events) {
    if (event.count <= 0 || event.firstAt <= 0 || event.lastAt < event.firstAt) return false;
  }
  return true;
}

void ReviewCommandRunner::pendingCounts(const QString& locationId, QObject* context, Done<Counts> done) {
  runNative(
      {QStringLiteral("review"), QStringLiteral("count"), locationId}, std::nullopt, context,
      [done = std::move(done)](const ReviewOutcome<QByteArray>& reply) {
        if (!reply.ok()) return done(reply.failure());
        ReviewOutcome<Counts> counts = decodeReply<Counts>(reply.value());
        if (counts.ok() && !plausible(counts.value())) return done(failure(ReviewCommandError::failed));
        done(counts);
      },
      kModelRunLimit);
}
