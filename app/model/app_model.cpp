/*
 * Builds the app's model from the platform services and wires its parts together, handing them
 * callbacks that read the session's token, location and pairing state when they run, not when they
 * are built. The constructor loads the saved state and starts the poll. Pairing, unpairing and
 * location changes follow fixed sequences: stop the agent, write or remove its connection file,
 * and clear local review data when the location differs. Incoming links, the setup and
 * conversations pages and permission changes are also routed through here. Shutdown stops the
 * poll, the sleep assertion and the agent.
 */
#include "app/model/app_model.hpp"

#include <QMetaMethod>
#include <QPointer>

#include <utility>

#include "app/model/shell/app_links.hpp"
#include "common/config_files.hpp"

namespace files = tidewick::config_files;

// The supervisor is given agentConnection() as its start gate, so any start it attempts checks
// pairing, permissions and shutdown at that moment.
AppModel::AppModel(AppPlatform platform, AutoUpdate& updater, QObject* parent)
    : QObject(parent),
      platform_(std::move(platform)),
      updater_(updater),
      session_(platform_.preferences, platform_.keychain, platform_.https, platform_.home),
      runner_(platform_.bundle, platform_.environment.forChild(), platform_.clock, platform_.processes),
      pairing_(platform_.clock, platform_.https, platform_.computerName,
               [this](const QString& token, const std::optional<QString>& locationId, std::function<void(bool)> then) {
                 adoptPairing(token, locationId, std::move(then));
               }),
      account_(
          platform_.https, platform_.preferences, [this] { return session_.token(); },
          [this](const QString& fallback) { return statusByRule(fallback); }),
      diagnostics_(platform_.clock, platform_.https, runner_,
                   {.token = [this] { return session_.token(); },
                    .cloudBase = [this] { return session_.cloudBase(); },
                    .report = [this](std::int64_t now) { return diagnosticsReport(parts(), now); }}),
      counts_(
          platform_.clock, runner_, [this] { return session_.token(); }, [this] { return lastLocationId(); }),
      sync_(platform_.clock, platform_.fileSystem, conversationSyncSettingsPath(platform_.home),
            [this] { return paired() ? std::optional(lastLocationId()) : std::nullopt; }),
      loginAndSleep_(platform_.loginItem, platform_.keepAwake, platform_.preferences, [this] { return paired(); }),
      build_(BuildInfo::read(platform_.fileSystem, platform_.bundle)),
      permissionMonitor_(PermissionPlatform{
          .accessibility = platform_.accessibility,
          .diskRead = platform_.diskRead,
          .automation = platform_.automation,
          .messagesApp = platform_.messagesApp,
          .workspace = platform_.workspace,
          .preferences = platform_.preferences,
          .home = platform_.home,
          .openMessagesSettings = platform_.openMessagesSettings,
          .reportDiagnostics = [this](std::function<void()> done) { reportDiagnosticsIfNeeded(std::move(done)); }}),
      messagesSetupTracker_(MessagesSetupPlatform{.clock = platform_.clock,
                                                  .fileSystem = platform_.fileSystem,
                                                  .home = platform_.home,
                                                  .build = build_.build,
                                                  .osVersion = build_.osVersion,
                                                  .probeMessagesSetup = platform_.probeMessagesSetup,
                                                  .readSettingsSender = platform_.readSettingsSender,
                                                  .availableSenderAddresses = platform_.availableSenderAddresses,
                                                  .selectSender = platform_.selectSender}),
      support_(platform_.workspace, platform_.mail, platform_.clock, platform_.fileSystem,
               [this] { return supportFacts(parts()); }),
      supervisor_(platform_.clock, platform_.environment, platform_.processes, platform_.fileSystem, runner_,
                  files::default_folder(platform_.home), [this] { return agentConnection(); }) {
  relayChanges();
  wireParts();
  // The updater holds off while a pairing is under way.
  updater_.setPairingProbe([model = QPointer<AppModel>(this)] { return model && model->isPairing(); });
  session_.start();
  sync_.load(lastLocationId());
  account_.loadSavedName();
  messagesSetupTracker_.start();
  loginAndSleep_.load();
  // Only a paired app rewrites agent.json here, from the stored token; an unpaired one leaves the
  // file as it is.
  if (paired()) writeAgentConf();
  // Each poll tick runs a full refresh: the permission check, then the setup and account refresh.
  counts_.startPoll([this] { refresh(); });
  updateSleepAssertion();
}

// Stopping the poll here keeps a tick from calling refresh() on a model being destroyed.
AppModel::~AppModel() { counts_.stopPoll(); }

// Any one of these asks for attention; with all of them clear, the answer rests on whether an
// error is shown.
bool AppModel::needsAttention() const {
  if (!permissions().ready()) return true;
  if (needsIMessageSignIn()) return true;
  if (hasConversationSyncIssue()) return true;
  if (billingStatus() == QStringLiteral("past_due") || billingStatus() == QStringLiteral("pending")) return true;
  return !lastError_.isEmpty();
}

void AppModel::setSettingsSection(MacSettingsSection section) {
  assign(settingsSection_, section, &AppModel::settingsSectionChanged);
}

// Runs once. The flag also makes agentConnection() answer none, so no later start launches an
// agent, and reconcilePermissions() returns at once.
void AppModel::shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  counts_.stopPoll();
  loginAndSleep_.releaseSleepAssertion();
  supervisor_.stop();
}

void AppModel::quit() { platform_.quit(); }

void AppModel::openConversations() {
  const QUrl url(conversationsURL(), QUrl::StrictMode);
  // Only a web page: the URL comes from the service, and another scheme could start any handler.
  if (conversationsURL().isEmpty() || !url.isValid() || url.scheme() != QStringLiteral("https")) return;
  platform_.workspace.open(url, [](bool) {});
}

// The shown error is cleared first; the page is the cloud base followed by /setup, and an invalid
// result opens nothing.
void AppModel::openSetupPage() {
  showError(QString());
  const QUrl url(cloudBase() + QStringLiteral("/setup"), QUrl::StrictMode);
  if (url.isValid()) platform_.workspace.open(url, [](bool) {});
}

// The agent may run only while paired, with every permission ready and before shutdown; it
// connects with the cloud base and the session's token.
std::optional<AgentConnection> AppModel::agentConnection() const {
  if (!paired() || !permissions().ready() || shuttingDown_) return std::nullopt;
  return AgentConnection{cloudBase(), *session_.token()};
}

void AppModel::reconcilePermissions() {
  if (shuttingDown_) return;
  const MacPermissions current = permissions();
  if (paired()) {
    // The permission set receives the supervisor's current state along with its start and stop,
    // and switches the agent through them.
    current.updateTransport(
        supervisor_.supervised(), [this] { supervisor_.start(); }, [this] { supervisor_.stop(); });
    if (current.ready()) permissionMonitor_.recordSetupCompleted();
  }
  // Shown at most once per gap, so a request nobody can show yet is not spent.
  if (isSignalConnected(QMetaMethod::fromSignal(&AppModel::permissionWalkthroughRequested)) &&
      permissionMonitor_.shouldPresentWalkthrough(paired())) {
    Q_EMIT permissionWalkthroughRequested();
  }
}

// Does nothing while unpaired.
void AppModel::writeAgentConf() {
  if (paired()) supervisor_.writeConf({cloudBase(), *session_.token()});
}

// The service is told first; the local unpairing then also empties the pairing form.
void AppModel::disconnect() {
  session_.sendUnpair();
  unpairHere(true);
}

void AppModel::unpairHere(bool emptyTheForm) {
  account_.forget();
  if (settingsSection_ == MacSettingsSection::account) setSettingsSection(MacSettingsSection::connection);
  // The agent is stopped before its token and agent.json go. The supervisor deletes the local data
  // only once that agent has ended, and starts none before then.
  supervisor_.stop();
  messagesSetupTracker_.clearSenderObservation();
  session_.forgetToken();
  supervisor_.removeConf();
  assign(online_, false, &AppModel::onlineChanged);
  account_.clearSendingNumber();
  counts_.clear();
  diagnostics_.forgetPairing();
  sync_.forget();
  clearLocalReviewData();
  assign(status_, Pairing::kNotPaired, &AppModel::statusChanged);
  // The typed pairing code stays when emptyTheForm is false.
  if (emptyTheForm) pairing_.clearCode();
  showError(QString());
  updateSleepAssertion();
}

// Clears the updater's diagnostics and the agent's local data for the location being left.
void AppModel::clearLocalReviewData() {
  updater_.clearDiagnostics();
  supervisor_.clearLocalData();
}

void AppModel::moveToLocation(const QString& locationId) {
  // The session's location changes first, so callbacks reading lastLocationId() already see the
  // new one. The sync settings of that location load next, and the choice is saved last.
  session_.setLastLocationId(locationId);
  sync_.load(locationId);
  session_.saveLastLocationId(locationId);
}

// A snapshot of the parts plus the current pairing state, read by the diagnostics report and the
// support facts.
ModelParts AppModel::parts() const {
  return {build_, platform_.accessibility, permissionMonitor_, messagesSetupTracker_, account_, counts_,
          sync_,  loginAndSleep_,          diagnostics_,       supervisor_,           updater_, paired()};
}

void AppModel::openMessagesSettings() {
  permissionMonitor_.openMessagesSettings([this](std::optional<MessagesSettingsSender::Failure> failure) {
    // A failure only shows its message; success refreshes the sender and permissions shown in the
    // menu.
    if (failure) return showError(failure->message());
    refreshSenderForMenu();
  });
}

void AppModel::refreshSenderForMenu() {
  permissionMonitor_.refreshAccessibility();
  messagesSetupTracker_.refreshSender();
  // Not awaited: the popover shows what is known now.
  QMetaObject::invokeMethod(
      this, [this] { checkPermissions(); }, Qt::QueuedConnection);
}

void AppModel::adoptPairing(const QString& token, const std::optional<QString>& locationId,
                            std::function<void(bool)> then) {
  // If the token cannot be stored, the pairing fails and nothing else changes.
  if (!session_.storeToken(token)) return then(false);
  permissionMonitor_.resetWalkthrough();
  account_.forget();
  session_.adoptToken(token);
  if (locationId && !locationId->isEmpty()) {
    // Local data is cleared only when a different location was already set: last location A and
    // new location B clears it, while an empty or equal last location keeps it.
    if (!lastLocationId().isEmpty() && lastLocationId() != *locationId) clearLocalReviewData();
    moveToLocation(*locationId);
  }
  // Stopping the agent ends the one running with the old token; the new agent.json is written
  // before the gate starts another.
  supervisor_.stop();
  writeAgentConf();
  // The check ends in the gate, which starts the agent with the new token.
  checkPermissions([this, then = std::move(then)] {
    updateSleepAssertion();
    then(true);
  });
}

void AppModel::handle(const QUrl& url) {
  // Links of any other scheme are ignored.
  if (url.scheme().isEmpty() || url.scheme().toLower() != QStringLiteral("tidewick")) return;
  if (isReviewLink(url)) return openConversationReview();
  const PairingLink link = PairingLink::read(url);
  // A cloud base the session refuses shows the error and leaves the pairing form unfilled.
  if (!link.cloud.isEmpty() && !session_.switchCloudBase(link.cloud)) return showError(Pairing::kUnapprovedLink);
  pairing_.fillFromLink(link.code);
}

QString AppModel::statusByRule(const QString& fallback) const {
  // Sign-in is checked before disk access, so when both are missing the status asks for sign-in.
  if (needsIMessageSignIn()) return QStringLiteral("Sign into Messages");
  if (needsFullDiskAccess()) return QStringLiteral("Can't receive messages");
  return fallback;
}

void AppModel::refresh(Done done) {
  // Permissions are checked first, so the setup and account refresh see the current permission
  // state.
  checkPermissions([this, done = std::move(done)] {
    messagesSetupTracker_.refreshSetup();
    refreshAccount(done);
  });
}

void AppModel::refreshAccount(Done done) {
  // Queued so that diagnostics reporting and incident upload run after this call returns, whether
  // or not the app is paired.
  QMetaObject::invokeMethod(
      this, [this] { reportDiagnosticsIfNeeded(); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      this, [this] { uploadIncidentsIfNeeded(); }, Qt::QueuedConnection);
  // While paired, the account refresh calls done; otherwise the status and online state are set
  // here and done is called directly.
  if (paired()) return account_.refresh(cloudBase(), std::move(done));
  assign(status_, statusByRule(Pairing::kNotPaired), &AppModel::statusChanged);
  assign(online_, false, &AppModel::onlineChanged);
  if (done) done();
}

void AppModel::accountLocationReported(const QString& locationId) {
  // A report of the current location changes nothing. A first location, with none set before, is
  // adopted without clearing anything.
  if (locationId == lastLocationId()) return;
  if (!lastLocationId().isEmpty()) {
    // Another location: the previous one's local data and counts must go.
    clearLocalReviewData();
    counts_.clear();
  }
  moveToLocation(locationId);
}
