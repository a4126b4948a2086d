#include "app/model/app_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <utility>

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
const QString kAgentMissing = QStringLiteral("Tidewick agent is missing from this app.");
const QString kAgentLaunchFailed = QStringLiteral("Could not start the Mac helper.");
const QString kAgentStopped =
    QStringLiteral("Tidewick\u2019s message helper stopped. Check Messages access and reopen Tidewick.");
const QString kAgentConfFailed = QStringLiteral("Tidewick could not save its local connection.");
const QString kReportFailed = QStringLiteral("Couldn\u2019t save the helper failure report");
const QString kLoginItemFailed =
    QStringLiteral("Could not change startup. Keep Tidewick in Applications and try again.");
const QString kSyncSaveFailed = QStringLiteral("Could not save conversation sync. Try again.");
const QString kLocalDataFailed = QStringLiteral("Couldn\u2019t clear the previous connection\u2019s local data.");
const QString kUnknownBuild = QStringLiteral("Unknown");
// Info.plist is a few hundred bytes; anything near this is not ours.
constexpr std::size_t kInfoPlistLimit = 1'048'576;

// The keys carried over from earlier builds, in order.
const std::array<QString, 5> kLegacyKeys = {QStringLiteral("cloudBase"), QStringLiteral("deviceToken"),
                                            QStringLiteral("lastLocationId"), QStringLiteral("lastAccountName"),
                                            QStringLiteral("keepAwake")};

// The agent's files of one location, deleted together.
constexpr std::array<std::string_view, 7> kLocalDataFiles = {
    "review.sqlite",          "review.sqlite-wal", "review.sqlite-shm",   "support.sqlite",
    "support.sqlite-journal", "agent.log",         "support-context.json"};

std::optional<QString> stringValue(const platform::PreferencesDomain* domain, const QString& key) {
  if (domain == nullptr) return std::nullopt;
  const auto value = domain->value(key);
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

std::optional<QString> jsonString(const tidewick::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->get<std::string>());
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

void ensureConfigFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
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

CRMAccountDetails::CRMAccountDetails(const tidewick::Json& reply) {
  if (!reply.is_object()) return;
  agencyName = jsonString(reply, "agency_name");
  agencyLogoURL = jsonString(reply, "agency_logo_url");
  locationName = jsonString(reply, "location_name");
  planName = jsonString(reply, "marketplace_plan_name");
  marketplaceStatus = jsonString(reply, "marketplace_status_label");
  hasLocationNameField = reply.contains("location_name");

  const auto locationId = jsonString(reply, "location_id");
  const auto conversations = jsonString(reply, "conversations_url");
  static const QRegularExpression kLocationId(QStringLiteral("\\A[A-Za-z0-9]{20}\\z"));
  if (!locationId || !conversations || !kLocationId.match(*locationId).hasMatch()) return;
  const QUrl url(*conversations, QUrl::StrictMode);
  // QUrl lower-cases the scheme, which must be written exactly so.
  if (!url.isValid() || !conversations->startsWith(QStringLiteral("https:"))) return;
  if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.port() != -1 || url.hasQuery() || url.hasFragment()) {
    return;
  }
  const QString prefix = QStringLiteral("/v2/location/") + *locationId;
  if (url.path(QUrl::FullyEncoded) != prefix + QStringLiteral("/conversations/conversations")) return;
  QUrl integration;
  integration.setScheme(QStringLiteral("https"));
  integration.setHost(url.host());
  integration.setPath(prefix + QStringLiteral("/integration"));
  marketplaceURL = integration;
}

AppModel::AppModel(AppPlatform platform, AutoUpdate& updater, QObject* parent)
    : QObject(parent),
      platform_(std::move(platform)),
      updater_(updater),
      credentials_(platform_.keychain, platform_.home),
      runner_(platform_.bundle, platform_.environment.for_child(), platform_.clock),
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
                                                  .home = platform_.home,
                                                  .build = build_,
                                                  .osVersion = osVersion_,
                                                  .probeMessagesSetup = platform_.probeMessagesSetup,
                                                  .readSettingsSender = platform_.readSettingsSender,
                                                  .availableSenderAddresses = platform_.availableSenderAddresses,
                                                  .selectSender = platform_.selectSender}) {
  connectPermissions();
  // The updater holds off while a pairing is under way.
  updater_.setPairingProbe([model = QPointer<AppModel>(this)] { return model && model->isPairing(); });
  migrateLegacyPreferencesIfNeeded();
  resolveCloudBase();
  recoverDeviceToken();
  const auto prefs = defaults();
  lastLocationId_ = stringValue(prefs.get(), kLastLocationIdKey).value_or(QString());
  loadConversationSyncMode();
  if (accountName_.isEmpty()) accountName_ = stringValue(prefs.get(), kLastAccountNameKey).value_or(QString());
  messagesSetupTracker_.start();
  launchAtLogin_ = platform_.loginItem.enabled();
  if (prefs) {
    const auto keepAwake = prefs->value(kKeepAwakeKey);
    keepAwake_ = !(keepAwake && keepAwake->boolean() && !*keepAwake->boolean());
  }
  if (token_) writeAgentConf();
  removeStaleReportFolders();
  startPoll();
  updateSleepAssertion();
}

AppModel::~AppModel() {
  poll_.reset();
  agentWatch_.reset();
  killTimer_.reset();
  // A model going away ends its agents without running any of its callbacks.
  for (QProcess* process : {agent_.data(), terminatingAgent_.data()}) {
    if (process == nullptr) continue;
    QObject::disconnect(process, nullptr, this, nullptr);
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
}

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
  if (billingStatus_ == QStringLiteral("past_due") || billingStatus_ == QStringLiteral("pending")) return true;
  return !lastError_.isEmpty();
}

// ---- Simple writers ----

void AppModel::setPairingCode(const QString& code) {
  // A code the user changed is no longer the one a link brought.
  if (code != pairingCode_) assign(pairingCodeFromLink_, false, &AppModel::pairingCodeFromLinkChanged);
  assign(pairingCode_, code, &AppModel::pairingCodeChanged);
}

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
  stopAgent();
}

void AppModel::quit() {
  shutdown();
  QCoreApplication::quit();
}

void AppModel::openConversations() {
  const QUrl url(conversationsURL_, QUrl::StrictMode);
  // Only a web page: the URL comes from the service, and another scheme could start any handler.
  if (conversationsURL_.isEmpty() || !url.isValid() || url.scheme() != QStringLiteral("https")) return;
  platform_.workspace.open(url, [](bool) {});
}

void AppModel::openConversationReview() {
  if (showConversationReview) showConversationReview();
}

// ---- Agent supervision ----

bool AppModel::agentRunning(const QProcess* process) const {
  return process != nullptr && process->state() != QProcess::NotRunning;
}

void AppModel::reconcilePermissions() {
  if (shuttingDown_) return;
  const MacPermissions current = permissions();
  if (token_) {
    const bool supervised = agent_ != nullptr || agentWatch_ != nullptr;
    current.updateTransport(
        supervised, [this] { startAgentIfPaired(); }, [this] { stopAgent(); });
    if (current.ready()) permissionMonitor_.recordSetupCompleted();
  }
  if (showPermissionWalkthrough && permissionMonitor_.shouldPresentWalkthrough(token_.has_value())) {
    showPermissionWalkthrough();
  }
}

void AppModel::startAgentIfPaired() {
  if (!token_ || !permissions().ready() || shuttingDown_) return;
  stopAgent();
  if (agentRunning(terminatingAgent_)) return;
  // A local data reset waits for the old agent to end and then deletes its
  // files; a new agent must not open them before they are gone.
  if (resetsWaiting_ > 0) return;
  terminatingAgent_ = nullptr;
  writeAgentConf();

  const QString agentPath = runner_.agentPath();
  const QString helperPath = runner_.sendHelperPath();
  for (const QString& path : {agentPath, helperPath}) {
    const QFileInfo info(path);
    if (!info.isFile() || !info.isExecutable()) {
      assign(lastError_, kAgentMissing, &AppModel::lastErrorChanged);
      return;
    }
  }

  auto* process = new QProcess(this);
  process->setProgram(agentPath);
  process->setArguments({QStringLiteral("run")});
  QProcessEnvironment environment = platform_.environment.for_child();
  environment.insert(QStringLiteral("TIDEWICK_AGENT_PARENT_PID"), QString::number(QCoreApplication::applicationPid()));
  environment.insert(QStringLiteral("SENDHELM_BIN"), helperPath);
  environment.insert(QStringLiteral("TIDEWICK_ERROR_STACK"), QStringLiteral("1"));
  process->setProcessEnvironment(environment);

  const auto folder = configFolder();
  ensureConfigFolder(folder);
  const auto log = files::path(folder, "agent.log");
  struct stat info {};
  // A link in the log's place goes like an over-long log: the agent's output
  // is never appended through it.
  if (::lstat(log.c_str(), &info) == 0 && (S_ISLNK(info.st_mode) || info.st_size > kAgentLogLimit)) {
    ::unlink(log.c_str());
  }
  bool logUsable = false;
  if (const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  if (const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    logUsable = true;
    ::close(fd);
  }
  const QString output = logUsable ? QString::fromStdString(log.string()) : QProcess::nullDevice();
  process->setStandardOutputFile(output, QIODevice::Append);
  process->setStandardErrorFile(output, QIODevice::Append);
  process->setStandardInputFile(QProcess::nullDevice());

  process->start();
  if (!process->waitForStarted()) {
    delete process;
    assign(lastError_, kAgentLaunchFailed, &AppModel::lastErrorChanged);
    return;
  }
  agent_ = process;
  connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus exitStatus) {
    agentEnded(process, exitCode, exitStatus);
  });
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  if (!agentWatch_) {
    agentWatch_ = platform_.clock.repeating(kAgentWatchInterval, [this] {
      if (token_ && !agentRunning(agent_)) startAgentIfPaired();
    });
  }
}

void AppModel::agentEnded(QProcess* process, int exitCode, QProcess::ExitStatus exitStatus) {
  process->deleteLater();
  if (agent_ != process) return;
  agent_ = nullptr;
  // A signal end counts as a failure and is reported as the negated signal number.
  const int status = exitStatus == QProcess::CrashExit ? -exitCode : exitCode;
  if (exitStatus == QProcess::NormalExit && exitCode == 0) return;
  assign(lastError_, kAgentStopped, &AppModel::lastErrorChanged);
  assign(online_, false, &AppModel::onlineChanged);
  runner_.runNative(
      {QStringLiteral("diagnostics"), QStringLiteral("capture-exit"), QString::number(status)}, std::nullopt, this,
      [this](const ReviewOutcome<QByteArray>& outcome) {
        if (!outcome.ok()) {
          assign(incidentStatus_, kReportFailed, &AppModel::incidentStatusChanged);
          return;
        }
        // The captured report goes out now, whenever the last upload ran.
        lastIncidentAttempt_ = kDistantPast;
        uploadIncidentsIfNeeded();
      },
      ReviewCommandRunner::kModelRunLimit);
}

void AppModel::stopAgent() {
  agentWatch_.reset();
  if (!agent_) return;
  QProcess* process = agent_;
  agent_ = nullptr;
  QObject::disconnect(process, &QProcess::finished, this, nullptr);
  if (!agentRunning(process)) {
    process->deleteLater();
    return;
  }
  terminatingAgent_ = process;
  connect(process, &QProcess::finished, this, [this, process] { terminatingAgentEnded(process); });
  process->terminate();
  // The agent ends within seconds on SIGTERM; one that does not is killed.
  killTimer_ = platform_.clock.single_shot(kAgentKillDelay, [process = QPointer<QProcess>(process)] {
    if (process && process->state() != QProcess::NotRunning) process->kill();
  });
}

void AppModel::terminatingAgentEnded(QProcess* process) {
  process->deleteLater();
  if (terminatingAgent_ == process) {
    terminatingAgent_ = nullptr;
    killTimer_.reset();
  }
  auto waiting = std::exchange(afterAgentEnds_, {});
  for (auto& then : waiting) then();
}

void AppModel::afterAgentEnds(std::function<void()> then) {
  if (agentRunning(terminatingAgent_)) {
    afterAgentEnds_.push_back(std::move(then));
  } else {
    then();
  }
}

void AppModel::writeAgentConf() {
  if (!token_) return;
  const auto folder = configFolder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  bool written = !error && ::chmod(folder.c_str(), 0700) == 0;
  if (written) {
    tidewick::OrderedJson conf;
    conf[std::string(files::kCloudBase)] = cloudBase_.toStdString();
    conf[std::string(files::kToken)] = token_->toStdString();
    const auto path = files::path(folder, files::kAgent);
    written =
        !platform::replace_file(QString::fromStdString(path.string()), QByteArray::fromStdString(conf.dump(2) + "\n"),
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        ::chmod(path.c_str(), 0600) == 0;
  }
  if (!written) assign(lastError_, kAgentConfFailed, &AppModel::lastErrorChanged);
}

void AppModel::removeAgentConf() { ::unlink(files::path(configFolder(), files::kAgent).c_str()); }

// ---- Credentials and the local data reset ----

platform::HttpRequest AppModel::bearerRequest(QByteArray method, const QString& url, const QString& token) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = QUrl(url, QUrl::StrictMode);
  request.headers.append({"Authorization", "Bearer " + token.toUtf8()});
  request.follow_redirects = false;  // the token goes to the service only
  return request;
}

void AppModel::disconnect() {
  if (token_) {
    platform::HttpRequest request = bearerRequest("POST", cloudBase_ + QStringLiteral("/v1/devices/unpair"), *token_);
    request.time_limit = std::chrono::seconds(60);
    if (request.url.isValid()) platform_.https.send(std::move(request), nullptr, [](const platform::HttpResult&) {});
  }
  clearLocalPairing();
  assign(status_, kNotPaired, &AppModel::statusChanged);
  assign(pairingCode_, QString(), &AppModel::pairingCodeChanged);
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  updateSleepAssertion();
}

void AppModel::clearAccountDetails() {
  assign(accountDetails_, std::optional<CRMAccountDetails>(), &AppModel::accountDetailsChanged);
  assign(accountName_, QString(), &AppModel::accountNameChanged);
  assign(companyName_, QString(), &AppModel::companyNameChanged);
  assign(userName_, QString(), &AppModel::userNameChanged);
  assign(userEmail_, QString(), &AppModel::userEmailChanged);
  assign(userPhotoURL_, QString(), &AppModel::userPhotoURLChanged);
  assign(logoURL_, QString(), &AppModel::logoURLChanged);
  assign(conversationsURL_, QString(), &AppModel::conversationsURLChanged);
  assign(subscriptionLabel_, QString(), &AppModel::subscriptionLabelChanged);
  assign(billingStatus_, QString(), &AppModel::billingStatusChanged);
}

void AppModel::clearLocalPairing() {
  clearAccountDetails();
  const auto prefs = defaults();
  if (prefs) prefs->remove(kLastAccountNameKey);
  if (settingsSection_ == MacSettingsSection::account) setSettingsSection(MacSettingsSection::connection);
  stopAgent();
  messagesSetupTracker_.clearSenderObservation();
  token_.reset();
  credentials_.deleteDeviceToken();
  if (prefs) prefs->remove(kDeviceTokenKey);
  removeAgentConf();
  assign(online_, false, &AppModel::onlineChanged);
  assign(fromNumber_, QStringLiteral("—"), &AppModel::fromNumberChanged);
  assign(pendingReviewCount_, 0, &AppModel::pendingReviewCountChanged);
  assign(unreadableMessageCount_, std::optional<int>(), &AppModel::unreadableMessageCountChanged);
  assign(receiptReportErrorCount_, std::optional<int>(), &AppModel::receiptReportErrorCountChanged);
  setDiagnosticEvents(std::nullopt);
  assign(diagnosticsStatus_, kNotPaired, &AppModel::diagnosticsStatusChanged);
  lastDiagnosticsAttempt_ = kDistantPast;
  lastDiagnosticsSent_ = kDistantPast;
  lastDiagnosticsFingerprint_.reset();
  lastIncidentAttempt_ = kDistantPast;
  assign(incidentStatus_, kNotPaired, &AppModel::incidentStatusChanged);
  assign(syncCountsUnavailable_, false, &AppModel::syncCountsUnavailableChanged);
  assign(syncSettings_, std::optional<ConversationSyncSettings>(), &AppModel::conversationSyncChanged);
  ::unlink(syncSettingsURL().c_str());
  clearLocalReviewData();
}

void AppModel::clearLocalReviewData() {
  updater_.clearDiagnostics();
  // Deleting a database under an open connection can corrupt it: the agent
  // is stopped and has ended before any file goes, and none starts meanwhile.
  ++resetsWaiting_;
  stopAgent();
  afterAgentEnds([this] {
    deleteLocalReviewFiles();
    --resetsWaiting_;
  });
}

void AppModel::deleteLocalReviewFiles() {
  const auto folder = configFolder();
  for (const std::string_view name : kLocalDataFiles) {
    if (::unlink(files::path(folder, name).c_str()) != 0 && errno != ENOENT) {
      assign(lastError_, kLocalDataFailed, &AppModel::lastErrorChanged);
    }
  }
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

void AppModel::connectPermissions() {
  auto& monitor = permissionMonitor_;
  connect(&monitor, &PermissionMonitor::checked, this, &AppModel::reconcilePermissions);
  connect(&monitor, &PermissionMonitor::diskAccessChanged, this, &AppModel::diskAccessChanged);
  connect(&monitor, &PermissionMonitor::hasAccessibilityAccessChanged, this, &AppModel::hasAccessibilityAccessChanged);
  connect(&monitor, &PermissionMonitor::messagesAutomationChanged, this, &AppModel::messagesAutomationChanged);
  connect(&monitor, &PermissionMonitor::checkingMessagesAutomationChanged, this,
          &AppModel::checkingMessagesAutomationChanged);
  connect(&monitor, &PermissionMonitor::permissionActionErrorChanged, this, &AppModel::permissionActionErrorChanged);
  connect(&monitor, &PermissionMonitor::completedPermissionSetupChanged, this,
          &AppModel::completedPermissionSetupChanged);
  auto& tracker = messagesSetupTracker_;
  connect(&tracker, &MessagesSetupTracker::senderObservationChanged, this, &AppModel::senderObservationChanged);
  connect(&tracker, &MessagesSetupTracker::messagesSetupChanged, this, &AppModel::messagesSetupChanged);
  connect(&tracker, &MessagesSetupTracker::failed, this,
          [this](const QString& message) { assign(lastError_, message, &AppModel::lastErrorChanged); });
}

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
