// The app's road to the agent's one-shot `review` and `diagnostics` commands:
// every call starts a fresh TidewickAgent from the app's own bundle, feeds it
// optional input, drains its standard output and hands back the bytes (or a
// record decoded from them) on the main thread. The agent's own failure text
// never reaches the user: failures are one of two fixed texts.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/common/diagnostic_records.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/process_launcher.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

enum class ReviewCommandError { unavailable, failed };

// The text the user sees for a runner failure.
QString errorDescription(ReviewCommandError error);

// How a call ended: the runner's own error, or a reply that did not fit the
// record asked for (the decoder's message, passed on as it is).
struct ReviewCommandFailure {
  std::optional<ReviewCommandError> command;
  QString decodeError;

  QString description() const { return command ? errorDescription(*command) : decodeError; }
  bool operator==(const ReviewCommandFailure&) const = default;
};

template <class T>
class ReviewOutcome {
 public:
  ReviewOutcome(T value) : value_(std::move(value)) {}                         // NOLINT: an outcome is its value
  ReviewOutcome(ReviewCommandFailure failure) : value_(std::move(failure)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  const ReviewCommandFailure& failure() const { return std::get<ReviewCommandFailure>(value_); }

 private:
  std::variant<T, ReviewCommandFailure> value_;
};

// Every key of every object, snake_case to camelCase: leading and trailing
// underscores kept, a key without an inner underscore unchanged. A key that
// then occurs twice in one object is an error (the reply would be ambiguous).
tidewick::Json camelCaseKeys(const tidewick::Json& value);

class ReviewCommandRunner {
 public:
  template <class T>
  using Done = std::function<void(const ReviewOutcome<T>&)>;

  // The decoded reply of `review count`.
  struct Counts {
    std::int64_t count = 0;
    std::int64_t unreadableCount = 0;
    std::int64_t receiptReportErrors = 0;
    std::vector<DiagnosticEvent> events;

    static Counts fromJson(const tidewick::Json& object);
  };

  // Runs the model starts on its own (counts, failure reports, the incident
  // upload) end after this long, so a stuck agent cannot hold up the rest of
  // the app's run.
  static constexpr std::chrono::seconds kModelRunLimit{120};
  // Reads that only show something (the review list and lookups, groups,
  // group history, reply routes as they are, the last sender, the chat to
  // open, the transcription status) end after this long with `failed`, so a
  // window never waits on an agent that does not answer. Actions that may
  // send wait for the agent's end: cutting one short could leave a send
  // unconfirmed.
  static constexpr std::chrono::seconds kReadRunLimit{60};
  // Standard output kept per run at the most: a larger reply is no reply of
  // the agent's, and the run is ended and fails with `failed`.
  static constexpr qsizetype kOutputLimit = qsizetype{16} << 20;

  using Limit = std::optional<std::chrono::milliseconds>;

  // `bundle`: the app bundle's folder (the one holding Contents/).
  // `environment`: the app's environment as the agent should inherit it.
  ReviewCommandRunner(QString bundle, platform::ProcessEnvironment environment, platform::Clock& clock,
                      platform::ProcessLauncher& launcher);

  QString agentPath() const;
  QString sendHelperPath() const;

  // The agent with exactly `arguments`; `input`, when given (even empty),
  // becomes its standard input. `limit`, when given, kills a run that lasts
  // longer and fails it; so does more output than kOutputLimit. `done` runs
  // once on the main thread, unless `context` is gone by then.
  void runNative(const QStringList& arguments, const std::optional<QByteArray>& input, QObject* context,
                 Done<QByteArray> done, Limit limit = std::nullopt);

  // `review` followed by `arguments`, without input.
  void run(const QStringList& arguments, QObject* context, Done<QByteArray> done, Limit limit = std::nullopt);

  // One record of type T (T::fromJson on the reply with camelCase keys).
  template <class T>
  void decode(const QStringList& arguments, QObject* context, Done<T> done, Limit limit = std::nullopt) {
    run(
        arguments, context,
        [done = std::move(done)](const ReviewOutcome<QByteArray>& reply) {
          if (!reply.ok()) return done(reply.failure());
          done(decodeReply<T>(reply.value()));
        },
        limit);
  }

  // `review count LOCATION`, checked for plausibility, within the model's limit.
  void pendingCounts(const QString& locationId, QObject* context, Done<Counts> done);

  template <class T>
  static ReviewOutcome<T> decodeReply(const QByteArray& reply) {
    try {
      const auto json =
          tidewick::parse_json(std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())));
      return T::fromJson(camelCaseKeys(json));
    } catch (const tidewick::Error& error) {
      return ReviewCommandFailure{std::nullopt, QString::fromStdString(error.message())};
    }
  }

  // The checks of a `review count` reply, in order; the first to fail makes it `failed`.
  static bool plausible(const Counts& counts);

 private:
  QString bundle_;
  platform::ProcessEnvironment environment_;
  platform::Clock& clock_;
  platform::ProcessLauncher& launcher_;
};
