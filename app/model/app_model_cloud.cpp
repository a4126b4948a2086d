// The app model's side of its exchanges with the cloud service: the links it
// routes, and what pairing, the account refresh and the diagnostics report
// need of the rest of the app (the token, the location, the agent, the
// permissions and the Messages setup).
#include <utility>

#include "app/model/app_links.hpp"
#include "app/model/app_model.hpp"

namespace {

// Gives the diagnostics report a fixed token for the Messages Settings read. No result yet gives
// "not_checked", and a read address gives "selected". A permission failure gives "access_denied",
// a settings failure gives "settings_unavailable", and every other failure kind falls to
// "control_unavailable".
QString settingsReadStatus(const SettingsSenderObservation& observation) {
  using Kind = MessagesSettingsSender::Failure::Kind;
  if (!observation.result) return QStringLiteral("not_checked");
  if (std::holds_alternative<QString>(*observation.result)) return QStringLiteral("selected");
  switch (std::get<MessagesSettingsSender::Failure>(*observation.result).kind) {
    case Kind::permission:
      return QStringLiteral("access_denied");
    case Kind::settings:
      return QStringLiteral("settings_unavailable");
    default:
      return QStringLiteral("control_unavailable");
  }
}

}  // namespace

// ---- Pairing ----

QString AppModel::computerName(const platform::ComputerName& source) { return source.read(); }

void AppModel::revealMenuBarExtra() { Q_EMIT menuBarPanelRequested(); }

void AppModel::pair(std::function<void()> done) { pairing_.pair(cloudBase_, std::move(done)); }

// The token is saved before anything else changes. If saving fails, `then(false)` runs at once and
// the walkthrough, account, preferences and agent are all left as they were.
void AppModel::adoptPairing(const QString& token, const std::optional<QString>& locationId,
                            std::function<void(bool)> then) {
  if (!credentials_.saveDeviceToken(token)) return then(false);
  permissionMonitor_.resetWalkthrough();
  account_.forget();
  const auto prefs = defaults();
  setToken(token);
  if (prefs) {
    // Any token kept in the preferences under kDeviceTokenKey is removed, and the cloud base this
    // pairing used is remembered for the next start.
    prefs->remove(kDeviceTokenKey);
    prefs->set_value(kCloudBaseKey, platform::PlistValue{cloudBase_});
  }
  if (locationId && !locationId->isEmpty()) {
    // The old location's review data is cleared only when another location was already known. Last
    // "A" and new "B" clears it; an empty last location or the same "A" keeps it.
    if (!lastLocationId_.isEmpty() && lastLocationId_ != *locationId) clearLocalReviewData();
    assign(lastLocationId_, *locationId, &AppModel::lastLocationIdChanged);
    loadConversationSyncMode();
    if (prefs) prefs->set_value(kLastLocationIdKey, platform::PlistValue{*locationId});
  }
  // The running agent is stopped before its configuration is rewritten, so the agent the
  // permission check starts is the only one that reads the new token.
  supervisor_.stop();
  writeAgentConf();
  // The check ends in the gate, which starts the agent with the new token.
  checkPermissions([this, then = std::move(then)] {
    updateSleepAssertion();
    then(true);
  });
}

void AppModel::handle(const QUrl& url) {
  // The scheme is compared without regard to case, so "TideWick:" is handled too. Any other
  // scheme, or none, is ignored.
  if (url.scheme().isEmpty() || url.scheme().toLower() != QStringLiteral("tidewick")) return;
  if (isReviewLink(url)) {
    openConversationReview();
    return;
  }
  const PairingLink link = PairingLink::read(url);
  // A link without a cloud keeps the current base and only fills in the code. A link whose cloud
  // is not approved sets the error and fills in nothing.
  if (!link.cloud.isEmpty()) {
    const auto approved = approvedCloudBase(link.cloud);
    if (!approved) {
      assign(lastError_, Pairing::kUnapprovedLink, &AppModel::lastErrorChanged);
      return;
    }
    assign(cloudBase_, *approved, &AppModel::cloudBaseChanged);
    if (const auto prefs = defaults()) prefs->set_value(kCloudBaseKey, platform::PlistValue{cloudBase_});
  }
  pairing_.fillFromLink(link.code);
}

// ---- Account refresh ----

QString AppModel::statusByRule(const QString& fallback) const {
  // Sign-in comes first, so when Messages is signed out and the database is also unreadable, the
  // status is "Sign into Messages".
  if (needsIMessageSignIn()) return QStringLiteral("Sign into Messages");
  if (needsFullDiskAccess()) return QStringLiteral("Can't receive messages");
  return fallback;
}

void AppModel::refresh(std::function<void()> done) {
  // Permissions are checked before the setup and the account are refreshed, so the status rules
  // and the refresh see the current permission state.
  checkPermissions([this, done = std::move(done)] {
    messagesSetupTracker_.refreshSetup();
    refreshAccount(done);
  });
}

void AppModel::refreshAccount(std::function<void()> done) {
  // Both uploads are queued to run after this call returns, whether or not a token exists. Their
  // work never delays `done`.
  QMetaObject::invokeMethod(
      this, [this] { reportDiagnosticsIfNeeded(); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      this, [this] { uploadIncidentsIfNeeded(); }, Qt::QueuedConnection);

  // Without a token, nothing is asked of the service. The status comes from the rules with
  // kNotPaired as the fallback, the model goes offline, and `done` runs before this call returns.
  if (!token_) {
    assign(status_, statusByRule(kNotPaired), &AppModel::statusChanged);
    assign(online_, false, &AppModel::onlineChanged);
    if (done) done();
    return;
  }
  account_.refresh(cloudBase_, std::move(done));
}

void AppModel::accountLocationReported(const QString& locationId) {
  // A repeated report of the same location changes nothing. The first location after none is only
  // remembered; a change from a known location also resets the counts and the error history.
  if (locationId == lastLocationId_) return;
  if (!lastLocationId_.isEmpty()) {
    // Another location: the previous one's local data and counts must go.
    clearLocalReviewData();
    assign(pendingReviewCount_, 0, &AppModel::pendingReviewCountChanged);
    assign(unreadableMessageCount_, std::optional<int>(), &AppModel::unreadableMessageCountChanged);
    assign(receiptReportErrorCount_, std::optional<int>(), &AppModel::receiptReportErrorCountChanged);
    setDiagnosticEvents(std::nullopt);
    assign(syncCountsUnavailable_, false, &AppModel::syncCountsUnavailableChanged);
  }
  assign(lastLocationId_, locationId, &AppModel::lastLocationIdChanged);
  loadConversationSyncMode();
  if (const auto prefs = defaults()) prefs->set_value(kLastLocationIdKey, platform::PlistValue{locationId});
}

// The same local forgetting as unpairing, followed by a cleared error, because the service already
// knows the pairing has ended.
void AppModel::unpairedByService() {
  clearLocalPairing();
  assign(status_, kNotPaired, &AppModel::statusChanged);
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  updateSleepAssertion();
}

// ---- Diagnostics report ----

DiagnosticsReport AppModel::assembleDiagnosticsReport(std::int64_t now) const {
  DiagnosticsReport report;
  report.appVersion = appVersion_;
  report.build = build_;
  report.osVersion = osVersion_;
  report.checkedAt = now;
  report.accessibility = platform_.accessibility.process_trusted();
  report.messagesReadable = probeMessagesAccess();
  report.workerRunning = supervisor_.agentRunning();
  // A sender counts as selected when the Settings read still gives an address at `now`, or when a
  // default sender is known. Only an unselected sender carries the read issue code.
  const bool selected = senderObservation().currentAddress(now) || messagesSetup().defaultSender;
  report.senderStatus = selected ? QStringLiteral("selected") : QStringLiteral("unavailable");
  if (!selected) report.senderReadIssue = messagesSetup().defaultSenderDiagnosticCode;
  report.settingsReadStatus = settingsReadStatus(senderObservation());
  if (senderObservation().checkedAt > 0) report.settingsReadAt = senderObservation().checkedAt;
  report.messagesAutomation = to_raw(messagesAutomation());
  report.updater = updater_.diagnostics();
  if (unreadableMessageCount_) report.unreadableCount = *unreadableMessageCount_;
  if (receiptReportErrorCount_) report.receiptErrorCount = *receiptReportErrorCount_;
  report.events = diagnosticEvents_;
  return report;
}
