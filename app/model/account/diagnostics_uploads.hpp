// The two ways the app keeps the service informed about the Mac's health: the
// diagnostics report it sends itself, and the crash and incident reports the
// agent uploads on request. Each keeps a status text and its own spacing.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/common/diagnostic_records.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/https_client.hpp"

class DiagnosticsUploads final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kTimeLimit{10};
  // Least time between two report requests, and between two incident uploads.
  static constexpr std::int64_t kReportSpacingMs = 15'000;
  static constexpr std::int64_t kIncidentSpacingMs = 15'000;
  // An unchanged report is sent again after this long.
  static constexpr std::int64_t kUnchangedReportMs = 900'000;
  static constexpr std::int64_t kDistantPast = INT64_MIN;

  // What the uploads read of the app when they run: the device token in use,
  // the service base, and the report of the app's state at a time (ms since 1970).
  struct Sources {
    std::function<std::optional<QString>()> token;
    std::function<QString()> cloudBase;
    std::function<DiagnosticsReport(std::int64_t now)> report;
  };

  DiagnosticsUploads(platform::Clock& clock, platform::HttpsClient& https, ReviewCommandRunner& runner, Sources sources,
                     QObject* parent = nullptr);

  const QString& reportStatus() const { return reportStatus_; }
  const QString& incidentStatus() const { return incidentStatus_; }

  // Both never fail; `done` runs once the operation is over (at once when a
  // guard stops it), so callers can await them.
  void reportIfNeeded(std::function<void()> done = nullptr);
  void uploadIncidentsIfNeeded(std::function<void()> done = nullptr);
  // The agent's unexpected exit was captured: the report goes out now,
  // whenever the last upload ran.
  void uploadCapturedExit();
  void exitCaptureFailed();
  // Unpairing: both texts read "Not paired", and the spacing and the last
  // report are forgotten. An upload under way finishes unseen.
  void forgetPairing();

 Q_SIGNALS:
  void reportStatusChanged();
  void incidentStatusChanged();

 private:
  friend class AppModelTestAccess;

  void setReportStatus(const QString& status);
  void setIncidentStatus(const QString& status);
  void send(const QString& token, const QByteArray& fingerprint, const DiagnosticsReport& report,
            std::function<void()> done);

  platform::Clock& clock_;
  platform::HttpsClient& https_;
  ReviewCommandRunner& runner_;
  Sources sources_;

  QString reportStatus_ = QStringLiteral("Not sent yet");
  bool reportSending_ = false;
  std::int64_t lastReportAttempt_ = kDistantPast;
  std::int64_t lastReportSent_ = kDistantPast;
  std::optional<QByteArray> lastReportFingerprint_;
  QString incidentStatus_ = QStringLiteral("Not checked yet");
  bool incidentsSending_ = false;
  std::int64_t lastIncidentAttempt_ = kDistantPast;
};
