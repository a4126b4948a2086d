// The records through which the app carries diagnostic state: the agent's
// diagnostic events, the self-updater's history, and the diagnostics report
// sent to the service. Plain values; all times are ms since 1970 (UTC).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.hpp"

// The app's copy of one diagnostic code summary that the agent keeps.
struct DiagnosticEvent {
  QString code;  // the agent's snake_case code name
  std::int64_t firstAt = 0;
  std::int64_t lastAt = 0;
  std::int64_t count = 0;
  bool active = false;
  std::optional<std::int64_t> recoveredAt;

  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;

  tidewick::OrderedJson toJson() const;
  // From camelCase keys; throws tidewick::Error naming the faulty member.
  static DiagnosticEvent fromJson(const tidewick::Json& object);
};

// One update check with its latest outcome.
struct UpdaterCheck {
  std::int64_t at = 0;  // when the check started
  QString trigger;
  QString outcome;  // an outcome code; unknown codes are no fault
  std::optional<QString> targetBuild;

  // The outcome for the user; "Unrecognized update result" for a code not listed.
  QString summary() const;
  // `at` in the user's locale and time zone: numeric date and short time.
  QString displayDate() const;

  tidewick::OrderedJson toJson() const;
  static UpdaterCheck fromJson(const tidewick::Json& object);
};

// The self-updater's history.
struct UpdaterDiagnostics {
  bool automatic = false;
  std::optional<UpdaterCheck> lastCheck;
  std::optional<UpdaterCheck> lastBlock;  // copy of lastCheck when an outcome was last a block
  std::optional<std::int64_t> lastFeedRequestAt;
  std::optional<bool> historyUnavailable;

  tidewick::OrderedJson toJson() const;
  static UpdaterDiagnostics fromJson(const tidewick::Json& object);
};

// The document POSTed to /v1/devices/diagnostics; only ever encoded. Built
// with all sixteen values in member order.
struct DiagnosticsReport {
  QString appVersion;
  QString build;
  QString osVersion;
  std::int64_t checkedAt = 0;
  bool accessibility = false;
  bool messagesReadable = false;
  bool workerRunning = false;
  QString senderStatus;  // "selected" or "unavailable"
  std::optional<QString> senderReadIssue;
  std::optional<QString> settingsReadStatus;
  std::optional<std::int64_t> settingsReadAt;
  std::optional<QString> messagesAutomation;
  std::optional<UpdaterDiagnostics> updater;
  std::optional<std::int64_t> unreadableCount;
  std::optional<std::int64_t> receiptErrorCount;
  std::optional<std::vector<DiagnosticEvent>> events;

  // The first eight members always, the others only when present.
  tidewick::OrderedJson toJson() const;
  // Canonical bytes of what a resend would change: the report without its
  // times, each event reduced to code and active, events in code order, keys
  // sorted. Throws tidewick::Error when the report cannot be serialised.
  QByteArray fingerprint() const;
};
