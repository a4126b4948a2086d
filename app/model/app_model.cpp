#include "app/model/app_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

#include "app/model/cloud_exchange.hpp"
#include "app/platform/os_version.hpp"
#include "app/platform/property_list.hpp"
#include "app/platform/replace_file.hpp"
#include "common/config_files.hpp"
#include "common/error.hpp"

namespace files = tidewick::config_files;

const QString AppModel::canonicalCloudBase = QStringLiteral(TIDEWICK_CLOUD_BASE);
const QString AppModel::legacyCloudBase = QStringLiteral(TIDEWICK_LEGACY_CLOUD_BASE);

namespace {

const QString kSleepReason = QStringLiteral("Tidewick is connected to CRM Conversations");
const QString kLoginItemFailed =
    QStringLiteral("Could not change startup. Keep Tidewick in Applications and try again.");
const QString kSyncSaveFailed = QStringLiteral("Could not save conversation sync. Try again.");
const QString kUnknownBuild = QStringLiteral("Unknown");
// Info.plist is a few hundred bytes; anything near this is not ours.
constexpr std::size_t kInfoPlistLimit = 1'048'576;

// The keys carried over from earlier builds, in order.
const std::array<QString, 5> kLegacyKeys = {QStringLiteral("cloudBase"), QStringLiteral("deviceToken"),
                                            QStringLiteral("lastLocationId"), QStringLiteral("lastAccountName"),
                                            QStringLiteral("keepAwake")};

std::optional<QString> stringValue(const platform::PreferencesDomain* domain, const QString& key) {
  if (domain == nullptr) return std::nullopt;
  const auto value = domain->value(key);
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

QString hostOf(const QString& base) { return QUrl(base, QUrl::StrictMode).host().toLower(); }

// Extra hosts approved on any port in test builds, so tests and the local run
// can use the cloud stand-in.
QStringList testCloudHosts() {
#ifdef TIDEWICK_TEST_CLOUD_HOSTS
  return QStringLiteral(TIDEWICK_TEST_CLOUD_HOSTS)
      .toLower()
      .split(QRegularExpression(QStringLiteral("[,; ]+")), Qt::SkipEmptyParts);
#else
  return {};
#endif
}

// A string of the bundle's Info.plist, such as CFBundleVersion, else "Unknown".
QString bundleInfoText(const QString& bundle, const QString& key) {
  try {
    const platform::PlistValue info = platform::read_property_list_file(bundle + QStringLiteral("/Contents/Info.plist"),
                                                                        platform::PlistLimits{kInfoPlistLimit});
    const platform::PlistValue* version = info.member(key);
    if (version != nullptr && version->string() != nullptr) return *version->string();
  } catch (const tidewick::Error&) {  // unreadable or damaged: no build to report
  }
  return kUnknownBuild;
}

}  // namespace

AppModel::AppModel(AppPlatform platform, AutoUpdate& updater, QObject* parent)
    : QObject(parent),
      platform_(std::move(platform)),
      updater_(updater),
      credentials_(platform_.keychain, platform_.home),
      runner_(platform_.bundle, platform_.environment.for_child(), platform_.clock),
      pairing_(platform_.clock, platform_.https, platform_.computerName,
               [this](const QString& token, const std::optional<QString>& locationId, std::function<void(bool)> then) {
                 adoptPairing(token, locationId, std::move(then));
               }),
      account_(
          platform_.https, platform_.preferences, [this] { return token_; },
          [this](const QString& fallback) { return statusByRule(fallback); }),
      diagnostics_(platform_.clock, platform_.https, runner_,
                   {.token = [this] { return token_; },
                    .cloudBase = [this] { return cloudBase_; },
                    .report = [this](std::int64_t now) { return assembleDiagnosticsReport(now); }}),
      appVersion_(bundleInfoText(platform_.bundle, QStringLiteral("CFBundleShortVersionString"))),
      build_(bundleInfoText(platform_.bundle, QStringLiteral("CFBundleVersion"))),
      osVersion_(platform::os_version()),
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
                                                  .build = build_,
                                                  .osVersion = osVersion_,
                                                  .probeMessagesSetup = platform_.probeMessagesSetup,
                                                  .readSettingsSender = platform_.readSettingsSender,
                                                  .availableSenderAddresses = platform_.availableSenderAddresses,
                                                  .selectSender = platform_.selectSender}),
      support_(platform_.workspace, platform_.mail, platform_.clock, platform_.fileSystem,
               [this] { return supportFacts(); }),
      supervisor_(platform_.clock, platform_.environment, platform_.fileSystem, runner_, configFolder(),
                  [this] { return agentConnection(); }) {
  connectPermissions();
  wireAgentSupervisor();
  // The updater holds off while a pairing is under way.
  updater_.setPairingProbe([model = QPointer<AppModel>(this)] { return model && model->isPairing(); });
  connectPairingAndAccount();
  migrateLegacyPreferencesIfNeeded();
  resolveCloudBase();
  recoverDeviceToken();
  const auto prefs = defaults();
  lastLocationId_ = stringValue(prefs.get(), kLastLocationIdKey).value_or(QString());
  loadConversationSyncMode();
  account_.loadSavedName();
  messagesSetupTracker_.start();
  launchAtLogin_ = platform_.loginItem.enabled();
  if (prefs) {
    const auto keepAwake = prefs->value(kKeepAwakeKey);
    keepAwake_ = !(keepAwake && keepAwake->boolean() && !*keepAwake->boolean());
  }
  if (token_) writeAgentConf();
  support_.removeStaleReportFolders();
  startPoll();
  updateSleepAssertion();
}

AppModel::~AppModel() { poll_.reset(); }

std::filesystem::path AppModel::configFolder() const { return files::default_folder(platform_.home); }

std::filesystem::path AppModel::syncSettingsURL() const { return conversationSyncSettingsPath(platform_.home); }

std::unique_ptr<platform::PreferencesDomain> AppModel::defaults() const {
  return platform_.preferences.domain(preferencesDomain);
}

// ---- Start-up ----

void AppModel::migrateLegacyPreferencesIfNeeded() {
  if (legacyPreferencesDomain == preferencesDomain) return;
  const auto standard = defaults();
  const auto legacy = platform_.preferences.domain(legacyPreferencesDomain);
  if (!standard || !legacy) return;
  if (standard->has_value(kLegacyPreferencesMigratedKey)) return;
  for (const QString& key : kLegacyKeys) {
    if (standard->has_value(key)) continue;
    if (const auto value = legacy->value(key)) standard->set_value(key, *value);
  }
  standard->set_value(kLegacyPreferencesMigratedKey, platform::PlistValue{true});
}

void AppModel::resolveCloudBase() {
  const auto prefs = defaults();
  cloudBase_ = approvedCloudBase(stringValue(prefs.get(), kCloudBaseKey)).value_or(canonicalCloudBase);
  if (prefs) prefs->set_value(kCloudBaseKey, platform::PlistValue{cloudBase_});
}

void AppModel::recoverDeviceToken() {
  token_ = credentials_.readDeviceToken();
  if (!token_) {
    const auto found = credentials_.readAgentDeviceToken();
    if (found && credentials_.saveDeviceToken(*found)) token_ = found;
  }
  if (!token_) {
    const auto found = credentials_.readDeviceToken(legacyKeychainService);
    if (found && credentials_.saveDeviceToken(*found)) {
      token_ = found;
      credentials_.deleteDeviceToken(legacyKeychainService);
    }
  }
  const auto prefs = defaults();
  if (!token_) {
    const auto found = stringValue(prefs.get(), kDeviceTokenKey);
    if (found && DeviceCredentials::isUsableToken(*found) && credentials_.saveDeviceToken(*found)) token_ = found;
  }
  if (prefs) prefs->remove(kDeviceTokenKey);
}

std::optional<QString> AppModel::approvedCloudBase(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QUrl url(*text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().toLower() != QStringLiteral("https")) return std::nullopt;
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() || url.hasFragment()) {
    return std::nullopt;
  }
  // QUrl drops an empty user name ("https://@host"), so look at the authority as written.
  if (text->section(QStringLiteral("://"), 1).section(QLatin1Char('/'), 0, 0).contains(QLatin1Char('@'))) {
    return std::nullopt;
  }
  const QString host = url.host().toLower();
  if (host.isEmpty()) return std::nullopt;
  QString path = url.path();
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (!path.isEmpty()) return std::nullopt;

  QStringList builtIn;
  for (const QString& base : {canonicalCloudBase, legacyCloudBase}) {
    if (const QString known = hostOf(base); !known.isEmpty()) builtIn << known;
  }
  if (builtIn.contains(host) && url.port() == -1) return QStringLiteral("https://") + host;
  if (testCloudHosts().contains(host)) {
    return QStringLiteral("https://") + host +
           (url.port() == -1 ? QString() : QStringLiteral(":") + QString::number(url.port()));
  }
  return std::nullopt;
}

void AppModel::startPoll() {
  poll_ = platform_.clock.repeating(kPollInterval, [this] {
    refreshPendingReviewCount();
    refresh();
  });
  refreshPendingReviewCount();
  // A task of its own, as on every tick: the start-up finishes first.
  QMetaObject::invokeMethod(
      this, [this] { refresh(); }, Qt::QueuedConnection);
}

// ---- Counts and derived flags ----

void AppModel::refreshPendingReviewCount() {
  if (!token_ || lastLocationId_.isEmpty() || reviewCountRefreshing_) return;
  const QString token = *token_;
  const QString location = lastLocationId_;
  reviewCountRefreshing_ = true;
  runner_.pendingCounts(
      location, this, [this, token, location](const ReviewOutcome<ReviewCommandRunner::Counts>& outcome) {
        reviewCountRefreshing_ = false;
        // An unpairing or a location change meanwhile makes the answer stale.
        if (token_ != token || lastLocationId_ != location) return;
        if (outcome.ok()) {
          const auto& counts = outcome.value();
          assign(pendingReviewCount_, static_cast<int>(counts.count), &AppModel::pendingReviewCountChanged);
          assign(unreadableMessageCount_, std::optional<int>(static_cast<int>(counts.unreadableCount)),
                 &AppModel::unreadableMessageCountChanged);
          assign(receiptReportErrorCount_, std::optional<int>(static_cast<int>(counts.receiptReportErrors)),
                 &AppModel::receiptReportErrorCountChanged);
          setDiagnosticEvents(counts.events);
          assign(syncCountsUnavailable_, false, &AppModel::syncCountsUnavailableChanged);
        } else {
          assign(unreadableMessageCount_, std::optional<int>(), &AppModel::unreadableMessageCountChanged);
          assign(receiptReportErrorCount_, std::optional<int>(), &AppModel::receiptReportErrorCountChanged);
          setDiagnosticEvents(std::nullopt);
          assign(syncCountsUnavailable_, true, &AppModel::syncCountsUnavailableChanged);
        }
      });
}

void AppModel::setDiagnosticEvents(std::optional<std::vector<DiagnosticEvent>> events) {
  if (events == diagnosticEvents_) return;
  diagnosticEvents_ = std::move(events);
  Q_EMIT diagnosticEventsChanged();
}

bool AppModel::hasRecentSendIssue() const {
  if (!diagnosticEvents_) return false;
  return std::any_of(diagnosticEvents_->begin(), diagnosticEvents_->end(), [](const DiagnosticEvent& event) {
    return event.code == QStringLiteral("send_unconfirmed") && event.active;
  });
}

bool AppModel::hasConversationSyncIssue() const {
  return hasRecentSendIssue() || syncCountsUnavailable_ || unreadableMessageCount_.value_or(0) > 0 ||
         receiptReportErrorCount_.value_or(0) > 0;
}

bool AppModel::needsAttention() const {
  if (!permissions().ready()) return true;
  if (needsIMessageSignIn()) return true;
  if (hasConversationSyncIssue()) return true;
  if (billingStatus() == QStringLiteral("past_due") || billingStatus() == QStringLiteral("pending")) return true;
  return !lastError_.isEmpty();
}

// ---- Simple writers ----

void AppModel::setPairingCode(const QString& code) { pairing_.setCode(code); }

void AppModel::setSettingsSection(MacSettingsSection section) {
  assign(settingsSection_, section, &AppModel::settingsSectionChanged);
}

void AppModel::setPendingReviewCount(int count) {
  assign(pendingReviewCount_, count, &AppModel::pendingReviewCountChanged);
}

// ---- Preferences, keep-awake, login item, shutdown ----

void AppModel::setLaunchAtLogin(bool enabled) {
  auto& item = platform_.loginItem;
  if (enabled) {
    assign(lastError_, item.register_item() ? QString() : kLoginItemFailed, &AppModel::lastErrorChanged);
  } else if (item.enabled()) {
    assign(lastError_, item.unregister_item() ? QString() : kLoginItemFailed, &AppModel::lastErrorChanged);
  } else {
    assign(lastError_, QString(), &AppModel::lastErrorChanged);
  }
  assign(launchAtLogin_, item.enabled(), &AppModel::launchAtLoginChanged);
}

void AppModel::setKeepAwake(bool enabled) {
  assign(keepAwake_, enabled, &AppModel::keepAwakeChanged);
  if (const auto prefs = defaults()) prefs->set_value(kKeepAwakeKey, platform::PlistValue{enabled});
  updateSleepAssertion();
}

void AppModel::updateSleepAssertion() {
  const bool wanted = keepAwake_ && token_.has_value();
  if (wanted && !sleepActivity_) {
    sleepActivity_ = platform_.keepAwake.begin(kSleepReason);
  } else if (!wanted && sleepActivity_) {
    sleepActivity_.reset();
  }
}

void AppModel::shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  poll_.reset();
  sleepActivity_.reset();
  supervisor_.stop();
}

void AppModel::quit() {
  shutdown();
  QCoreApplication::quit();
}

void AppModel::openConversations() {
  const QUrl url(conversationsURL(), QUrl::StrictMode);
  // Only a web page: the URL comes from the service, and another scheme could start any handler.
  if (conversationsURL().isEmpty() || !url.isValid() || url.scheme() != QStringLiteral("https")) return;
  platform_.workspace.open(url, [](bool) {});
}

void AppModel::openConversationReview() { Q_EMIT conversationReviewRequested(); }

void AppModel::openSenderPicker() { Q_EMIT senderPickerRequested(); }

// ---- Agent supervision ----

std::optional<AgentConnection> AppModel::agentConnection() const {
  if (!token_ || !permissions().ready() || shuttingDown_) return std::nullopt;
  return AgentConnection{cloudBase_, *token_};
}

void AppModel::reconcilePermissions() {
  if (shuttingDown_) return;
  const MacPermissions current = permissions();
  if (token_) {
    current.updateTransport(
        supervisor_.supervised(), [this] { supervisor_.start(); }, [this] { supervisor_.stop(); });
    if (current.ready()) permissionMonitor_.recordSetupCompleted();
  }
  // Shown at most once per gap, so a request nobody can show yet is not spent.
  if (isSignalConnected(QMetaMethod::fromSignal(&AppModel::permissionWalkthroughRequested)) &&
      permissionMonitor_.shouldPresentWalkthrough(token_.has_value())) {
    Q_EMIT permissionWalkthroughRequested();
  }
}

void AppModel::afterAgentEnds(std::function<void()> then) { supervisor_.afterAgentEnds(std::move(then)); }

void AppModel::writeAgentConf() {
  if (token_) supervisor_.writeConf({cloudBase_, *token_});
}

// ---- Help & Support ----

void AppModel::openSupportPage(const std::optional<QString>& section) { support_.openSupportPage(cloudBase_, section); }

void AppModel::openChangelog() { support_.openChangelog(cloudBase_); }

void AppModel::composeSupportEmail(std::function<void(std::optional<QString> error)> done) {
  support_.composeSupportEmail(std::move(done));
}

SupportFacts AppModel::supportFacts() const {
  UpdaterDiagnostics updates = updater_.diagnostics();
  return {.appVersion = appVersion_,
          .build = build_,
          .messagesReadable = probeMessagesAccess(),
          .accessibility = platform_.accessibility.process_trusted(),
          .messagesAutomation = messagesAutomation(),
          .paired = paired(),
          .accountName = accountName(),
          .userName = userName(),
          .userEmail = userEmail(),
          .senderObservation = senderObservation(),
          .messagesSetup = messagesSetup(),
          .syncMode = conversationSyncMode(),
          .createsMissingContacts = createsMissingContacts(),
          .unreadableMessageCount = unreadableMessageCount_,
          .receiptReportErrorCount = receiptReportErrorCount_,
          .syncCountsUnavailable = syncCountsUnavailable_,
          .launchAtLogin = launchAtLogin_,
          .keepAwake = keepAwake_,
          .updates = std::move(updates),
          .diagnosticsStatus = diagnosticsStatus(),
          .incidentStatus = incidentStatus(),
          .diagnosticEvents = diagnosticEvents_};
}

// ---- Credentials and the local data reset ----

void AppModel::setToken(std::optional<QString> token) {
  const bool wasPaired = paired();
  token_ = std::move(token);
  if (paired() != wasPaired) Q_EMIT pairedChanged();
}

void AppModel::disconnect() {
  if (token_) {
    platform::HttpRequest request =
        cloud::bearerRequest("POST", cloudBase_ + QStringLiteral("/v1/devices/unpair"), *token_);
    request.time_limit = std::chrono::seconds(60);
    if (request.url.isValid()) platform_.https.send(std::move(request), nullptr, [](const platform::HttpResult&) {});
  }
  clearLocalPairing();
  assign(status_, kNotPaired, &AppModel::statusChanged);
  pairing_.clearCode();
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  updateSleepAssertion();
}

void AppModel::clearLocalPairing() {
  account_.forget();
  const auto prefs = defaults();
  if (settingsSection_ == MacSettingsSection::account) setSettingsSection(MacSettingsSection::connection);
  supervisor_.stop();
  messagesSetupTracker_.clearSenderObservation();
  setToken(std::nullopt);
  credentials_.deleteDeviceToken();
  if (prefs) prefs->remove(kDeviceTokenKey);
  supervisor_.removeConf();
  assign(online_, false, &AppModel::onlineChanged);
  account_.clearSendingNumber();
  assign(pendingReviewCount_, 0, &AppModel::pendingReviewCountChanged);
  assign(unreadableMessageCount_, std::optional<int>(), &AppModel::unreadableMessageCountChanged);
  assign(receiptReportErrorCount_, std::optional<int>(), &AppModel::receiptReportErrorCountChanged);
  setDiagnosticEvents(std::nullopt);
  diagnostics_.forgetPairing();
  assign(syncCountsUnavailable_, false, &AppModel::syncCountsUnavailableChanged);
  assign(syncSettings_, std::optional<ConversationSyncSettings>(), &AppModel::conversationSyncChanged);
  ::unlink(syncSettingsURL().c_str());
  clearLocalReviewData();
}

void AppModel::clearLocalReviewData() {
  updater_.clearDiagnostics();
  supervisor_.clearLocalData();
}

void AppModel::openSetupPage() {
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  const QUrl url(cloudBase_ + QStringLiteral("/setup"), QUrl::StrictMode);
  if (url.isValid()) platform_.workspace.open(url, [](bool) {});
}

// ---- Conversation sync settings ----

QString AppModel::appVersion() const { return appVersion_ == kUnknownBuild ? QString() : appVersion_; }

ConversationSyncMode AppModel::conversationSyncMode() const {
  return syncSettings_ ? syncSettings_->mode : ConversationSyncMode::review;
}

bool AppModel::createsMissingContacts() const { return syncSettings_ && syncSettings_->createContactsSince; }

void AppModel::loadConversationSyncMode() {
  auto settings = readConversationSyncSettings(syncSettingsURL());
  if (!settings || settings->locationId != lastLocationId_) settings.reset();
  assign(syncSettings_, std::move(settings), &AppModel::conversationSyncChanged);
}

void AppModel::setConversationSyncMode(ConversationSyncMode mode) {
  if (!token_ || lastLocationId_.isEmpty() || mode == conversationSyncMode()) return;
  ConversationSyncSettings settings{lastLocationId_, mode, platform_.clock.wall_ms(), std::nullopt};
  if (mode != ConversationSyncMode::review && syncSettings_) {
    settings.createContactsSince = syncSettings_->createContactsSince;
  }
  saveConversationSyncSettings(settings);
}

void AppModel::setCreatesMissingContacts(bool enabled) {
  if (!token_ || !syncSettings_ || syncSettings_->locationId != lastLocationId_ ||
      syncSettings_->mode == ConversationSyncMode::review || createsMissingContacts() == enabled) {
    return;
  }
  ConversationSyncSettings settings = *syncSettings_;
  settings.createContactsSince = enabled ? std::optional<std::int64_t>(platform_.clock.wall_ms()) : std::nullopt;
  saveConversationSyncSettings(settings);
}

void AppModel::saveConversationSyncSettings(const ConversationSyncSettings& settings) {
  try {
    writeConversationSyncSettings(syncSettingsURL(), settings);
  } catch (const std::exception&) {
    assign(lastError_, kSyncSaveFailed, &AppModel::lastErrorChanged);
    return;
  }
  assign(syncSettings_, std::optional(settings), &AppModel::conversationSyncChanged);
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
}

// ---- Permissions and Messages access ----

bool AppModel::probeMessagesAccess() const { return permissionMonitor_.probeMessagesAccess(); }

void AppModel::checkPermissions(std::function<void()> done) { permissionMonitor_.checkPermissions(std::move(done)); }

void AppModel::performPermissionStep(MacPermission permission, std::function<void()> done) {
  permissionMonitor_.performPermissionStep(permission, std::move(done));
}

void AppModel::requestMessagesAutomation(std::function<void()> done) {
  permissionMonitor_.requestMessagesAutomation(std::move(done));
}

void AppModel::openPermissionSettings(MacPermission permission) {
  permissionMonitor_.openPermissionSettings(permission);
}

void AppModel::openMessagesSettings() {
  permissionMonitor_.openMessagesSettings([this](std::optional<MessagesSettingsSender::Failure> failure) {
    if (failure) {
      assign(lastError_, failure->message(), &AppModel::lastErrorChanged);
    } else {
      refreshSenderForMenu();
    }
  });
}

// ---- The Messages setup snapshot and the support context ----

void AppModel::refreshSenderForMenu() {
  permissionMonitor_.refreshAccessibility();
  messagesSetupTracker_.refreshSender();
  // Not awaited: the popover shows what is known now.
  QMetaObject::invokeMethod(
      this, [this] { checkPermissions(); }, Qt::QueuedConnection);
}

void AppModel::availableSenderAddresses(std::function<void(MessagesSettingsSender::OptionsResult)> done) {
  messagesSetupTracker_.availableSenderAddresses(std::move(done));
}

void AppModel::selectSender(const QString& address, std::function<void(SenderReadResult)> done) {
  messagesSetupTracker_.selectSender(address, std::move(done));
}
