/*
 * Sends the app's diagnostics report, and asks the agent to upload crash and incident reports.
 * Each path runs one at a time and at most once per spacing interval. Both capture the device
 * token when they start and compare it when they end, so a result that arrives after the pairing
 * changed touches no status or bookkeeping. The report path skips a report whose fingerprint
 * matches the last accepted one within the unchanged window. The incident path turns the agent's
 * uploaded count into a status text.
 */
#include "app/model/account/diagnostics_uploads.hpp"

#include <utility>

#include "app/model/common/cloud_exchange.hpp"
#include "app/model/common/date_text.hpp"
#include "app/model/pairing/pairing.hpp"

namespace {

const QString kReportFailed = QStringLiteral("Couldn\u2019t send the latest report");
const QString kCaptureFailed = QStringLiteral("Couldn\u2019t save the helper failure report");
const QString kNoCrashReports = QStringLiteral("No pending crash reports");
const QString kCrashReportsSent = QStringLiteral("Crash reports sent");
const QString kCrashReportsWaiting = QStringLiteral("Crash reports unavailable or waiting to send");

void finished(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

DiagnosticsUploads::DiagnosticsUploads(platform::Clock& clock, platform::HttpsClient& https,
                                       ReviewCommandRunner& runner, Sources sources, QObject* parent)
    : QObject(parent), clock_(clock), https_(https), runner_(runner), sources_(std::move(sources)) {}

void DiagnosticsUploads::setReportStatus(const QString& status) {
  if (status == reportStatus_) return;
  reportStatus_ = status;
  Q_EMIT reportStatusChanged();
}

void DiagnosticsUploads::setIncidentStatus(const QString& status) {
  if (status == incidentStatus_) return;
  incidentStatus_ = status;
  Q_EMIT incidentStatusChanged();
}

void DiagnosticsUploads::reportIfNeeded(std::function<void()> done) {
  const std::optional<QString> held = sources_.token();
  // Without a token, or with a report already on its way, done runs at once and nothing changes.
  if (!held || reportSending_) return finished(done);
  // Compared without subtracting from the distant past, which would overflow.
  const std::int64_t now = clock_.wallMs();
  // With the last attempt at 100000, now 110000 gives 100000 > 95000 and stops here; now 115000
  // passes.
  if (lastReportAttempt_ > now - kReportSpacingMs) return finished(done);
  const QString token = *held;
  // The flag is set before the fingerprint is taken, so the failure path below has a flag to
  // clear.
  reportSending_ = true;
  const auto fail = [this, token, done] {
    reportSending_ = false;
    if (sources_.token() == token) setReportStatus(kReportFailed);
    finished(done);
  };

  const DiagnosticsReport report = sources_.report(now);
  QByteArray fingerprint;
  try {
    fingerprint = report.fingerprint();
  } catch (const std::exception&) {
    return fail();
  }
  // An identical report accepted within the last 900000 ms is skipped. This skip does not count as
  // an attempt, so lastReportAttempt_ is left unchanged.
  if (lastReportFingerprint_ == fingerprint && lastReportSent_ > now - kUnchangedReportMs) {
    reportSending_ = false;
    return finished(done);
  }
  lastReportAttempt_ = now;
  send(token, fingerprint, report, std::move(done));
}

void DiagnosticsUploads::send(const QString& token, const QByteArray& fingerprint, const DiagnosticsReport& report,
                              std::function<void()> done) {
  auto request = cloud::bearerRequest("POST", sources_.cloudBase() + QStringLiteral("/v1/devices/diagnostics"), token);
  request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
  request.timeLimit = kTimeLimit;
  try {
    request.body = QByteArray::fromStdString(tidewick::compact(report.toJson()));
  } catch (const std::exception&) {
    // A body that cannot be serialized empties the address. The validity check below then turns
    // that into a failed send, with no request made.
    request.url = QUrl();
  }
  const auto settle = [this, token, fingerprint, done](bool accepted) {
    reportSending_ = false;
    // A reply for an earlier pairing changes nothing.
    if (sources_.token() == token) {
      if (accepted) {
        const std::int64_t now = clock_.wallMs();
        setReportStatus(QStringLiteral("Sent ") + utcDateText(now));
        // Fingerprint and time are kept only for an accepted report, so a failed report is retried
        // after the spacing rather than the unchanged window.
        lastReportFingerprint_ = fingerprint;
        lastReportSent_ = now;
      } else {
        setReportStatus(kReportFailed);
      }
    }
    finished(done);
  };
  if (!request.url.isValid()) return settle(false);
  https_.send(std::move(request), this, [settle](const platform::HttpResult& result) {
    const auto body = result.reply && result.reply->status == 200 ? cloud::jsonBody(result.reply->body) : std::nullopt;
    // Only status 200 with a JSON body whose ok is true counts as accepted.
    settle(body && cloud::isTrue(*body, "ok"));
  });
}

void DiagnosticsUploads::uploadIncidentsIfNeeded(std::function<void()> done) {
  const std::optional<QString> held = sources_.token();
  if (!held || incidentsSending_) return finished(done);
  const std::int64_t now = clock_.wallMs();
  if (lastIncidentAttempt_ > now - kIncidentSpacingMs) return finished(done);
  const QString token = *held;
  incidentsSending_ = true;
  // The attempt time is recorded before the command runs, so a failed upload is spaced as well.
  lastIncidentAttempt_ = now;
  runner_.runNative(
      {QStringLiteral("diagnostics"), QStringLiteral("upload")}, std::nullopt, this,
      [this, token, done = std::move(done)](const ReviewOutcome<QByteArray>& outcome) {
        incidentsSending_ = false;
        if (sources_.token() != token) return finished(done);
        std::optional<std::int64_t> uploaded;
        if (outcome.ok()) {
          const auto body = cloud::jsonBody(outcome.value());
          if (body && cloud::isTrue(*body, "ok") && cloud::member(*body, "uploaded") != nullptr) {
            uploaded = tidewick::as_int64(*cloud::member(*body, "uploaded"));
          }
        }
        // A missing or negative count reads as waiting (a failed command, an unusable body, or ok
        // not true), 0 as nothing pending, and any positive count as sent.
        const QString status = !uploaded || *uploaded < 0 ? kCrashReportsWaiting
                               : *uploaded == 0           ? kNoCrashReports
                                                          : kCrashReportsSent;
        setIncidentStatus(status);
        finished(done);
      },
      ReviewCommandRunner::kModelRunLimit);
}

void DiagnosticsUploads::uploadCapturedExit() {
  // Clearing the last attempt lets the spacing check pass; an upload already running or a missing
  // token still stops it.
  lastIncidentAttempt_ = kDistantPast;
  uploadIncidentsIfNeeded();
}

void DiagnosticsUploads::exitCaptureFailed() { setIncidentStatus(kCaptureFailed); }

void DiagnosticsUploads::forgetPairing() {
  setReportStatus(Pairing::kNotPaired);
  lastReportAttempt_ = kDistantPast;
  lastReportSent_ = kDistantPast;
  lastReportFingerprint_.reset();
  lastIncidentAttempt_ = kDistantPast;
  setIncidentStatus(Pairing::kNotPaired);
}
