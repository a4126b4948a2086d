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
const QString kAgentMissing = QStringLiteral("Tidewick agent is missing from this app.");
const QString kAgentLaunchFailed = QStringLiteral("Could not start the Mac helper.");
const QString kAgentStopped =
    QStringLiteral("Tidewick\u2019s message helper stopped. Check Messages access and reopen Tidewick.");
const QString kAgentConfFailed = QStringLiteral("Tidewick could not save its local connection.");
const QString kLoginItemFailed =
    QStringLiteral("Could not change startup. Keep Tidewick in Applications and try again.");
const QString kSyncSaveFailed = QStringLiteral("Could not save conversation sync. Try again.");
const QString kLocalDataFailed = QStringLiteral("Couldn\u2019t clear the previous connection\u2019s local data.");
const QString kMessagesLaunchFailed =
    QStringLiteral("Couldn\u2019t open Messages. Open it from Applications and check again.");
const QString kSetupSaveFailed = QStringLiteral("Tidewick couldn\u2019t save its Messages setup check.");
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

// The folder the setup files go in: made 0700 when missing, an existing one
// keeps its mode.
bool makeSetupFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const bool created = std::filesystem::create_directories(folder, error);
  if (error) return false;
  if (created && ::chmod(folder.c_str(), 0700) != 0) return false;
  return std::filesystem::is_directory(folder, error);
}

bool writePrivateFile(const std::filesystem::path& path, const std::string& text) {
  return !platform::replace_file(QString::fromStdString(path.string()), QByteArray::fromStdString(text),
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
         ::chmod(path.c_str(), 0600) == 0;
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
      hasAccessibilityAccess_(platform_.accessibility.process_trusted()),
      appVersion_(bundleInfoText(platform_.bundle, QStringLiteral("CFBundleShortVersionString"))),
      build_(bundleInfoText(platform_.bundle, QStringLiteral("CFBundleVersion"))),
      osVersion_(platform::os_version()) {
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
  diskAccess_ = readDiskAccess();
  messagesSetup_ = platform_.probeMessagesSetup();
  accountSenderCheckedAt_ = platform_.clock.wall_ms();
  saveMessagesSetupSnapshot();
  launchAtLogin_ = platform_.loginItem.enabled();
  if (prefs) {
    const auto keepAwake = prefs->value(kKeepAwakeKey);
    keepAwake_ = !(keepAwake && keepAwake->boolean() && !*keepAwake->boolean());
    const auto completed = prefs->value(kCompletedPermissionSetupKey);
    completedPermissionSetup_ = completed && completed->boolean() && *completed->boolean();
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

void AppModel::connectPairingAndAccount() {
  const auto showStatus = [this](const QString& text) { assign(status_, text, &AppModel::statusChanged); };
  connect(&pairing_, &Pairing::codeChanged, this, &AppModel::pairingCodeChanged);
  connect(&pairing_, &Pairing::stateChanged, this, &AppModel::pairingStateChanged);
  connect(&pairing_, &Pairing::errorReported, this,
          [this](const QString& text) { assign(lastError_, text, &AppModel::lastErrorChanged); });
  connect(&pairing_, &Pairing::statusReported, this, showStatus);
  connect(&pairing_, &Pairing::panelRequested, this, &AppModel::revealMenuBarExtra);
  connect(&pairing_, &Pairing::setupPageRequested, this, &AppModel::openSetupPage);
  connect(&pairing_, &Pairing::activationRequested, this, [this] {
    if (activateApplication) activateApplication();
  });
  connect(&pairing_, &Pairing::succeeded, this, [this] {
    if (permissions().ready()) revealMenuBarExtra();
  });
  // The banner's end brings the first account refresh, which writes the real status.
  connect(&pairing_, &Pairing::successEnded, this, [this] { refresh(); });

  connect(&account_, &Account::fromNumberChanged, this, &AppModel::fromNumberChanged);
  connect(&account_, &Account::accountNameChanged, this, &AppModel::accountNameChanged);
  connect(&account_, &Account::companyNameChanged, this, &AppModel::companyNameChanged);
  connect(&account_, &Account::userNameChanged, this, &AppModel::userNameChanged);
  connect(&account_, &Account::userEmailChanged, this, &AppModel::userEmailChanged);
  connect(&account_, &Account::userPhotoURLChanged, this, &AppModel::userPhotoURLChanged);
  connect(&account_, &Account::logoURLChanged, this, &AppModel::logoURLChanged);
  connect(&account_, &Account::conversationsURLChanged, this, &AppModel::conversationsURLChanged);
  connect(&account_, &Account::subscriptionLabelChanged, this, &AppModel::subscriptionLabelChanged);
  connect(&account_, &Account::billingStatusChanged, this, &AppModel::billingStatusChanged);
  connect(&account_, &Account::accountDetailsChanged, this, &AppModel::accountDetailsChanged);
  connect(&account_, &Account::onlineReported, this,
          [this](bool online) { assign(online_, online, &AppModel::onlineChanged); });
  connect(&account_, &Account::locationReported, this, &AppModel::accountLocationReported);
  connect(&account_, &Account::statusReported, this, showStatus);
  connect(&account_, &Account::applied, this, &AppModel::updateSleepAssertion);
  connect(&account_, &Account::unauthorized, this, &AppModel::unpairedByService);

  connect(&diagnostics_, &DiagnosticsUploads::reportStatusChanged, this, &AppModel::diagnosticsStatusChanged);
  connect(&diagnostics_, &DiagnosticsUploads::incidentStatusChanged, this, &AppModel::incidentStatusChanged);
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
  stopAgent();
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
    if (current.ready() && !completedPermissionSetup_) {
      assign(completedPermissionSetup_, true, &AppModel::completedPermissionSetupChanged);
      if (const auto prefs = defaults()) prefs->set_value(kCompletedPermissionSetupKey, platform::PlistValue{true});
    }
  }
  if (showPermissionWalkthrough && permissionPresentation_.shouldPresent(token_.has_value(), current)) {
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
        if (outcome.ok()) {
          diagnostics_.uploadCapturedExit();
        } else {
          diagnostics_.exitCaptureFailed();
        }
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
  stopAgent();
  if (senderObservation_ != SettingsSenderObservation()) {
    senderObservation_ = SettingsSenderObservation();
    Q_EMIT senderObservationChanged();
  }
  token_.reset();
  credentials_.deleteDeviceToken();
  if (prefs) prefs->remove(kDeviceTokenKey);
  removeAgentConf();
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

DiskReadStatus AppModel::readDiskAccess() const {
  const auto database = platform_.home / "Library/Messages/chat.db";
  return checkDiskRead(platform_.diskRead, QString::fromStdString(database.string()));
}

bool AppModel::probeMessagesAccess() const { return readDiskAccess() == DiskReadStatus::readable; }

void AppModel::checkPermissions(std::function<void()> done) {
  assign(diskAccess_, readDiskAccess(), &AppModel::diskAccessChanged);
  assign(hasAccessibilityAccess_, platform_.accessibility.process_trusted(), &AppModel::hasAccessibilityAccessChanged);
  refreshMessagesAutomation([self = QPointer<AppModel>(this), done = std::move(done)] {
    if (!self) return;
    self->reconcilePermissions();
    if (done) done();
  });
}

void AppModel::refreshMessagesAutomation(std::function<void()> done) {
  // Overlapping checks share the one query that runs.
  if (passiveAutomationCheck_) {
    passiveAutomationCheck_->push_back(std::move(done));
    return;
  }
  // A consent request is asking: its answer will do.
  if (checkingMessagesAutomation_) {
    done();
    return;
  }
  assign(checkingMessagesAutomation_, true, &AppModel::checkingMessagesAutomationChanged);
  passiveAutomationCheck_.emplace().push_back(std::move(done));
  checkMessagesAutomation(platform_.automation, false, [self = QPointer<AppModel>(this)](MessagesAutomation state) {
    if (!self) return;
    self->assign(self->messagesAutomation_, state, &AppModel::messagesAutomationChanged);
    auto waiting = std::move(*self->passiveAutomationCheck_);
    self->passiveAutomationCheck_.reset();
    self->assign(self->checkingMessagesAutomation_, false, &AppModel::checkingMessagesAutomationChanged);
    for (auto& then : waiting) {
      if (!self) return;
      then();
    }
  });
}

void AppModel::activateMessages(std::function<void(std::optional<MessagesSettingsSender::Failure>)> done) {
  // The platform tells only whether Messages came up; a Mac without it is the
  // settings failure, as when no Messages app is found.
  platform_.messagesApp.activate([self = QPointer<AppModel>(this), done = std::move(done)](bool ok) {
    if (!self) return;
    if (ok) {
      done(std::nullopt);
    } else {
      done(MessagesSettingsSender::Failure{MessagesSettingsSender::Failure::Kind::settings});
    }
  });
}

void AppModel::performPermissionStep(MacPermission permission, std::function<void()> done) {
  assign(permissionActionError_, std::optional<QString>(), &AppModel::permissionActionErrorChanged);
  auto recheck = [self = QPointer<AppModel>(this), done = std::move(done)] {
    if (self) self->checkPermissions(done);
  };
  auto openMessages = [this, recheck] {
    activateMessages(
        [self = QPointer<AppModel>(this), recheck](std::optional<MessagesSettingsSender::Failure> failure) {
          if (!self) return;
          if (failure) {
            self->assign(self->permissionActionError_, std::optional<QString>(kMessagesLaunchFailed),
                         &AppModel::permissionActionErrorChanged);
          }
          recheck();
        });
  };
  switch (permission) {
    case MacPermission::disk:
      // A database that is missing or damaged is no matter of permission:
      // Messages makes it.
      if (diskAccess_ == DiskReadStatus::unavailable) return openMessages();
      openPermissionSettings(permission);
      return recheck();
    case MacPermission::automation:
      // The system can only answer for a running Messages.
      if (messagesAutomation_ == MessagesAutomation::messagesClosed ||
          messagesAutomation_ == MessagesAutomation::unavailable) {
        return openMessages();
      }
      return requestMessagesAutomation(recheck);
    case MacPermission::accessibility:
      openPermissionSettings(permission);
      return recheck();
  }
}

void AppModel::requestMessagesAutomation(std::function<void()> done) {
  if (checkingMessagesAutomation_) {
    if (done) done();
    return;
  }
  assign(checkingMessagesAutomation_, true, &AppModel::checkingMessagesAutomationChanged);
  auto finish = [self = QPointer<AppModel>(this), done = std::move(done)] {
    if (!self) return;
    self->assign(self->checkingMessagesAutomation_, false, &AppModel::checkingMessagesAutomationChanged);
    if (done) done();
  };
  // Once refused, the system does not ask again: only the settings page can change it.
  if (messagesAutomation_ == MessagesAutomation::denied) {
    openPermissionSettings(MacPermission::automation);
    return finish();
  }
  auto ask = [self = QPointer<AppModel>(this), finish] {
    if (!self) return;
    checkMessagesAutomation(self->platform_.automation, true, [self, finish](MessagesAutomation state) {
      if (!self) return;
      self->assign(self->messagesAutomation_, state, &AppModel::messagesAutomationChanged);
      if (state == MessagesAutomation::denied) self->openPermissionSettings(MacPermission::automation);
      self->reportDiagnosticsIfNeeded(finish);
    });
  };
  if (platform_.messagesApp.running()) return ask();
  activateMessages([self = QPointer<AppModel>(this), ask,
                    finish](std::optional<MessagesSettingsSender::Failure> failure) {
    if (!self) return;
    if (!failure) return ask();
    self->assign(self->messagesAutomation_, MessagesAutomation::messagesClosed, &AppModel::messagesAutomationChanged);
    self->reportDiagnosticsIfNeeded(finish);
  });
}

void AppModel::openPermissionSettings(MacPermission permission) {
  assign(permissionActionError_, std::optional<QString>(), &AppModel::permissionActionErrorChanged);
  QString name;
  switch (permission) {
    case MacPermission::disk:
      name = to_raw(permission);
      break;
    case MacPermission::automation:
      name = QStringLiteral("Automation");
      break;
    case MacPermission::accessibility:
      name = QStringLiteral("Accessibility or Device Control and Data Access");
      break;
  }
  const QString failure = QStringLiteral("Open System Settings \u2192 Privacy & Security \u2192 ") + name +
                          QStringLiteral(", then check again.");
  const QUrl url(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + pane(permission),
                 QUrl::StrictMode);
  if (!url.isValid()) {
    assign(permissionActionError_, std::optional<QString>(failure), &AppModel::permissionActionErrorChanged);
    return;
  }
  platform_.workspace.open(url, [self = QPointer<AppModel>(this), failure](bool opened) {
    if (!self || opened) return;
    self->assign(self->permissionActionError_, std::optional<QString>(failure),
                 &AppModel::permissionActionErrorChanged);
  });
}

void AppModel::openMessagesSettings() {
  using MessagesSettingsSender::Failure;
  if (platform_.accessibility.process_trusted()) {
    platform_.openMessagesSettings([self = QPointer<AppModel>(this)](std::optional<Failure> failure) {
      if (!self) return;
      if (failure) {
        self->assign(self->lastError_, failure->message(), &AppModel::lastErrorChanged);
      } else {
        self->refreshSenderForMenu();
      }
    });
    return;
  }
  // Without Accessibility the window cannot be opened for the user: bring
  // Messages forward and say what is missing.
  activateMessages([self = QPointer<AppModel>(this)](std::optional<Failure> failure) {
    if (!self) return;
    const Failure shown = failure ? *failure : Failure{Failure::Kind::permission};
    self->assign(self->lastError_, shown.message(), &AppModel::lastErrorChanged);
  });
}

// ---- The Messages setup snapshot and the support context ----

void AppModel::refreshSenderForMenu() {
  assign(hasAccessibilityAccess_, platform_.accessibility.process_trusted(), &AppModel::hasAccessibilityAccessChanged);
  readSettingsSender();
  saveMessagesSetupSnapshot();
  // Not awaited: the popover shows what is known now.
  QMetaObject::invokeMethod(
      this, [this] { checkPermissions(); }, Qt::QueuedConnection);
}

void AppModel::readSettingsSender() {
  // A read skipped while the picker drives the window keeps the last result.
  const std::optional<SenderReadResult> read = platform_.readSettingsSender();
  if (!read) return;
  SettingsSenderObservation observation = senderObservation_;
  observation.record(*read, platform_.clock.wall_ms());
  assign(senderObservation_, std::move(observation), &AppModel::senderObservationChanged);
}

void AppModel::availableSenderAddresses(std::function<void(MessagesSettingsSender::OptionsResult)> done) {
  platform_.availableSenderAddresses(std::move(done));
}

void AppModel::selectSender(const QString& address, std::function<void(SenderReadResult)> done) {
  platform_.selectSender(address, std::move(done));
}

void AppModel::saveMessagesSetupSnapshot() {
  if (!writeMessagesSetupFiles()) assign(lastError_, kSetupSaveFailed, &AppModel::lastErrorChanged);
}

bool AppModel::writeMessagesSetupFiles() {
  const std::int64_t now = platform_.clock.wall_ms();
  tidewick::OrderedJson snapshot = tidewick::OrderedJson::object();
  snapshot["checkedAt"] = now;
  snapshot["setup"] = messagesSetup_.toJson();
  // The Settings window's sender while fresh, else the account file's.
  const auto identity = [](const QString& address, const char* source, std::int64_t checkedAt) {
    tidewick::OrderedJson object = tidewick::OrderedJson::object();
    object["address"] = address.toStdString();
    object["source"] = source;
    object["checkedAt"] = checkedAt;
    return object;
  };
  if (const auto address = senderObservation_.currentAddress(now)) {
    snapshot["sendingIdentity"] = identity(*address, "messages-settings", senderObservation_.checkedAt);
  } else if (messagesSetup_.defaultSender && accountSenderCheckedAt_ >= 1) {
    snapshot["sendingIdentity"] = identity(*messagesSetup_.defaultSender, "account-file", accountSenderCheckedAt_);
  }

  tidewick::OrderedJson context = tidewick::OrderedJson::object();
  context["build"] = build_.toStdString();
  context["osVersion"] = osVersion_.toStdString();

  const auto folder = configFolder();
  if (!makeSetupFolder(folder)) return false;
  try {
    if (!writePrivateFile(files::path(folder, files::kMessagesSetup), snapshot.dump())) return false;
    return writePrivateFile(files::path(folder, files::kSupportContext), context.dump());
  } catch (const tidewick::OrderedJson::exception&) {  // text that is no valid UTF-8
    return false;
  }
}
