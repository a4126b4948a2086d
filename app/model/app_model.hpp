// The app's one model: connection and account state, permissions, review
// counts, preferences, the device token, and the supervision of the agent.
// Views observe its properties; every change happens on the main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/model/account/account.hpp"
#include "app/model/account/diagnostics_uploads.hpp"
#include "app/model/agent/agent_supervisor.hpp"
#include "app/model/auto_update.hpp"
#include "app/model/conversation_sync_settings.hpp"
#include "app/model/device_credentials.hpp"
#include "app/model/diagnostic_records.hpp"
#include "app/model/mac_permissions.hpp"
#include "app/model/messages_automation.hpp"
#include "app/model/messages_setup/messages_setup_tracker.hpp"
#include "app/model/messages_setup_status.hpp"
#include "app/model/pairing/pairing.hpp"
#include "app/model/permissions/permission_monitor.hpp"
#include "app/model/raw_values.hpp"
#include "app/model/review_command_runner.hpp"
#include "app/model/settings_sender.hpp"
#include "app/model/support/help_and_support.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/automation.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/computer_name.hpp"
#include "app/platform/disk_read_probe.hpp"
#include "app/platform/environment.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/https_client.hpp"
#include "app/platform/keep_awake.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/login_item.hpp"
#include "app/platform/mail_composer.hpp"
#include "app/platform/messages_app.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/workspace.hpp"
#include "common/json.hpp"

// The sections of the settings window; the raw values are their titles.
enum class MacSettingsSection { connection, account, preferences, support };

template <>
struct RawValues<MacSettingsSection> {
  static constexpr std::array<std::string_view, 4> texts = {"Connection", "Account", "Preferences", "Help & Support"};
};

inline constexpr std::array<MacSettingsSection, 4> kMacSettingsSections = {
    MacSettingsSection::connection, MacSettingsSection::account, MacSettingsSection::preferences,
    MacSettingsSection::support};

// What the model needs of the desktop; tests hand in fakes.
struct AppPlatform {
  platform::Clock& clock;
  platform::Preferences& preferences;
  platform::Keychain& keychain;
  platform::KeepAwake& keepAwake;
  platform::LoginItem& loginItem;
  platform::Workspace& workspace;
  platform::MailComposer& mail;
  platform::HttpsClient& https;
  platform::Environment& environment;
  platform::AccessibilityTrust& accessibility;
  platform::DiskReadProbe& diskRead;
  platform::MessagesApp& messagesApp;
  platform::AutomationPermission& automation;
  platform::ComputerName& computerName;
  platform::FileSystem& fileSystem;
  std::filesystem::path home;  // the user's home folder; ~/.tidewick lives there
  QString bundle;              // the app bundle's folder (the one holding Contents/)
  // The readiness probe of the Messages setup, the passive read of the sender
  // selected in Messages Settings (none: skipped while the app drives that
  // window), and the opening of that window (none: it opened; otherwise why
  // not).
  std::function<MessagesSetupStatus()> probeMessagesSetup;
  std::function<std::optional<SenderReadResult>()> readSettingsSender;
  std::function<void(std::function<void(std::optional<MessagesSettingsSender::Failure>)>)> openMessagesSettings;
  // The sender picker's runs in that window: the offered addresses, and
  // choosing one (the address once Messages shows it).
  std::function<void(std::function<void(MessagesSettingsSender::OptionsResult)>)> availableSenderAddresses;
  std::function<void(const QString&, std::function<void(SenderReadResult)>)> selectSender;
};

class AppModel final : public QObject {
  Q_OBJECT

  Q_PROPERTY(QString cloudBase READ cloudBase NOTIFY cloudBaseChanged)
  Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY pairingCodeChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
  Q_PROPERTY(QString fromNumber READ fromNumber NOTIFY fromNumberChanged)
  Q_PROPERTY(QString accountName READ accountName NOTIFY accountNameChanged)
  Q_PROPERTY(QString companyName READ companyName NOTIFY companyNameChanged)
  Q_PROPERTY(QString userName READ userName NOTIFY userNameChanged)
  Q_PROPERTY(QString userEmail READ userEmail NOTIFY userEmailChanged)
  Q_PROPERTY(QString userPhotoURL READ userPhotoURL NOTIFY userPhotoURLChanged)
  Q_PROPERTY(QString logoURL READ logoURL NOTIFY logoURLChanged)
  Q_PROPERTY(QString conversationsURL READ conversationsURL NOTIFY conversationsURLChanged)
  Q_PROPERTY(QString subscriptionLabel READ subscriptionLabel NOTIFY subscriptionLabelChanged)
  Q_PROPERTY(QString billingStatus READ billingStatus NOTIFY billingStatusChanged)
  Q_PROPERTY(std::optional<CRMAccountDetails> accountDetails READ accountDetails NOTIFY accountDetailsChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(QString lastLocationId READ lastLocationId NOTIFY lastLocationIdChanged)
  Q_PROPERTY(bool showPairSuccess READ showPairSuccess NOTIFY pairingStateChanged)
  Q_PROPERTY(int pairSuccessTick READ pairSuccessTick NOTIFY pairingStateChanged)
  Q_PROPERTY(int pendingReviewCount READ pendingReviewCount NOTIFY pendingReviewCountChanged)
  Q_PROPERTY(std::optional<int> unreadableMessageCount READ unreadableMessageCount NOTIFY unreadableMessageCountChanged)
  Q_PROPERTY(
      std::optional<int> receiptReportErrorCount READ receiptReportErrorCount NOTIFY receiptReportErrorCountChanged)
  Q_PROPERTY(QString diagnosticsStatus READ diagnosticsStatus NOTIFY diagnosticsStatusChanged)
  Q_PROPERTY(QString incidentStatus READ incidentStatus NOTIFY incidentStatusChanged)
  Q_PROPERTY(bool syncCountsUnavailable READ syncCountsUnavailable NOTIFY syncCountsUnavailableChanged)
  Q_PROPERTY(MacSettingsSection settingsSection READ settingsSection NOTIFY settingsSectionChanged)
  Q_PROPERTY(bool isPairing READ isPairing NOTIFY pairingStateChanged)
  Q_PROPERTY(DiskReadStatus diskAccess READ diskAccess NOTIFY diskAccessChanged)
  Q_PROPERTY(bool completedPermissionSetup READ completedPermissionSetup NOTIFY completedPermissionSetupChanged)
  Q_PROPERTY(
      std::optional<QString> permissionActionError READ permissionActionError NOTIFY permissionActionErrorChanged)
  Q_PROPERTY(bool hasAccessibilityAccess READ hasAccessibilityAccess NOTIFY hasAccessibilityAccessChanged)
  Q_PROPERTY(MessagesAutomation messagesAutomation READ messagesAutomation NOTIFY messagesAutomationChanged)
  Q_PROPERTY(bool checkingMessagesAutomation READ checkingMessagesAutomation NOTIFY checkingMessagesAutomationChanged)
  Q_PROPERTY(SettingsSenderObservation senderObservation READ senderObservation NOTIFY senderObservationChanged)
  Q_PROPERTY(MessagesSetupStatus messagesSetup READ messagesSetup NOTIFY messagesSetupChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
  Q_PROPERTY(bool keepAwake READ keepAwake NOTIFY keepAwakeChanged)
  Q_PROPERTY(bool pairingCodeFromLink READ pairingCodeFromLink NOTIFY pairingStateChanged)
  Q_PROPERTY(bool paired READ paired NOTIFY pairedChanged)
 public:
  // The service's built-in base and the one of its former host.
  static const QString canonicalCloudBase;
  static const QString legacyCloudBase;
  static inline const QString& preferencesDomain = platform::kPreferencesDomain;
  static inline const QString& legacyPreferencesDomain = platform::kLegacyPreferencesDomain;
  static inline const QString& keychainService = DeviceCredentials::keychainService;
  static inline const QString& legacyKeychainService = DeviceCredentials::legacyKeychainService;
  static inline const QString& keychainAccount = DeviceCredentials::keychainAccount;

  // Keys of the app's preferences domain.
  static inline const QString kCloudBaseKey = QStringLiteral("cloudBase");
  static inline const QString kDeviceTokenKey = QStringLiteral("deviceToken");
  static inline const QString kLastLocationIdKey = QStringLiteral("lastLocationId");
  static inline const QString& kLastAccountNameKey = Account::kLastAccountNameKey;
  static inline const QString kKeepAwakeKey = QStringLiteral("keepAwake");
  static inline const QString& kCompletedPermissionSetupKey = PermissionMonitor::kCompletedSetupKey;
  // Set in the app's domain once the legacy keys were carried over, so a key
  // removed later (the token after an unpairing) never comes back.
  static inline const QString kLegacyPreferencesMigratedKey = QStringLiteral("legacyPreferencesMigrated");

  static constexpr std::chrono::milliseconds kPollInterval{3000};
  static constexpr std::int64_t kDistantPast = INT64_MIN;

  // Runs the start-up: preferences, cloud base, token recovery, files, the
  // poll and the keep-awake activity. The agent starts from the permission gate.
  AppModel(AppPlatform platform, AutoUpdate& updater, QObject* parent = nullptr);
  ~AppModel() override;

  const QString& cloudBase() const { return cloudBase_; }
  const QString& pairingCode() const { return pairing_.code(); }
  const QString& status() const { return status_; }
  bool online() const { return online_; }
  const QString& fromNumber() const { return account_.fromNumber(); }
  const QString& accountName() const { return account_.accountName(); }
  const QString& companyName() const { return account_.companyName(); }
  const QString& userName() const { return account_.userName(); }
  const QString& userEmail() const { return account_.userEmail(); }
  const QString& userPhotoURL() const { return account_.userPhotoURL(); }
  const QString& logoURL() const { return account_.logoURL(); }
  const QString& conversationsURL() const { return account_.conversationsURL(); }
  const QString& subscriptionLabel() const { return account_.subscriptionLabel(); }
  const QString& billingStatus() const { return account_.billingStatus(); }
  const std::optional<CRMAccountDetails>& accountDetails() const { return account_.accountDetails(); }
  const QString& lastError() const { return lastError_; }
  const QString& lastLocationId() const { return lastLocationId_; }
  // For the views that open links of their own (a chat in Messages).
  platform::Workspace& workspace() const { return platform_.workspace; }
  bool showPairSuccess() const { return pairing_.state().successShown; }
  int pairSuccessTick() const { return pairing_.state().successCount; }
  int pendingReviewCount() const { return pendingReviewCount_; }
  const std::optional<int>& unreadableMessageCount() const { return unreadableMessageCount_; }
  const std::optional<int>& receiptReportErrorCount() const { return receiptReportErrorCount_; }
  const QString& diagnosticsStatus() const { return diagnostics_.reportStatus(); }
  const QString& incidentStatus() const { return diagnostics_.incidentStatus(); }
  bool syncCountsUnavailable() const { return syncCountsUnavailable_; }
  MacSettingsSection settingsSection() const { return settingsSection_; }
  bool isPairing() const { return pairing_.state().underWay; }
  DiskReadStatus diskAccess() const { return permissionMonitor_.diskAccess(); }
  bool completedPermissionSetup() const { return permissionMonitor_.completedPermissionSetup(); }
  const std::optional<QString>& permissionActionError() const { return permissionMonitor_.permissionActionError(); }
  bool hasAccessibilityAccess() const { return permissionMonitor_.hasAccessibilityAccess(); }
  MessagesAutomation messagesAutomation() const { return permissionMonitor_.messagesAutomation(); }
  bool checkingMessagesAutomation() const { return permissionMonitor_.checkingMessagesAutomation(); }
  const SettingsSenderObservation& senderObservation() const { return messagesSetupTracker_.senderObservation(); }
  const MessagesSetupStatus& messagesSetup() const { return messagesSetupTracker_.messagesSetup(); }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool keepAwake() const { return keepAwake_; }
  bool paired() const { return token_.has_value(); }
  MacPermissions permissions() const { return permissionMonitor_.current(); }
  bool canReceiveMessages() const { return diskAccess() == DiskReadStatus::readable; }
  bool needsFullDiskAccess() const { return !canReceiveMessages(); }
  // Only a probe that found Messages signed out counts; an unknown state does not.
  bool needsIMessageSignIn() const { return messagesSetup().signedIn == false; }
  bool hasRecentSendIssue() const;
  bool hasConversationSyncIssue() const;
  bool needsAttention() const;

  // Written by views.
  void setPairingCode(const QString& code);
  void setSettingsSection(MacSettingsSection section);
  void setPendingReviewCount(int count);

  void setLaunchAtLogin(bool enabled);
  void setKeepAwake(bool enabled);
  // Holds off idle sleep exactly while keep-awake is on and the Mac is paired.
  void updateSleepAssertion();
  // Stops the poll, the keep-awake activity and the agent, once.
  void shutdown();
  void quit();
  // Runs `then` once no agent runs any more: at once, or when the one told
  // to stop has ended (or was killed after its grace time).
  void afterAgentEnds(std::function<void()> then);

  void openConversations();
  // Asks the app shell to open the review window, and the sender window.
  void openConversationReview();
  void openSenderPicker();

  ConversationSyncMode conversationSyncMode() const;
  bool createsMissingContacts() const;
  void setConversationSyncMode(ConversationSyncMode mode);
  void setCreatesMissingContacts(bool enabled);
  // The bundle's short version, empty when unknown.
  QString appVersion() const;

  // Unpairs: tells the service (nothing waits for its answer) and forgets the
  // pairing and the location's local data here.
  void disconnect();
  void openSetupPage();

  // Measures Full Disk Access, Accessibility and the Automation permission,
  // then starts or stops the agent. `done` runs once all that happened.
  void checkPermissions(std::function<void()> done = nullptr);
  // The fix-it action of one permission, then a full check; `done` after it.
  void performPermissionStep(MacPermission permission, std::function<void()> done = nullptr);
  // Asks for the Automation permission; this may show the system's prompt.
  void requestMessagesAutomation(std::function<void()> done = nullptr);
  // Opens the permission's page of the privacy settings; a failure leaves
  // the user the way there in permissionActionError.
  void openPermissionSettings(MacPermission permission);
  // Opens Messages Settings (or, without Accessibility, Messages itself),
  // then reads the sender again.
  void openMessagesSettings();
  // Whether the Messages database can be read now; changes no field.
  bool probeMessagesAccess() const;
  // Reads the sender selected in Messages Settings now, rewrites the files
  // the agent reads, and checks the permissions again.
  void refreshSenderForMenu();
  // The sender picker's runs in Messages Settings; `done` comes later, once.
  void availableSenderAddresses(std::function<void(MessagesSettingsSender::OptionsResult)> done);
  void selectSender(const QString& address, std::function<void(SenderReadResult)> done);

  // ---- Pairing, the account refresh and the diagnostics report (app_model_cloud.cpp) ----

  static constexpr std::chrono::milliseconds kPairSuccessShown = Pairing::kSuccessShown;

  // The code in the pairing form came from a link and waits for the user's Pair.
  bool pairingCodeFromLink() const { return pairing_.state().codeFromLink; }

  // The user's Pair: exchanges the pairing code for a device token. `done`
  // runs on the main thread when this call has finished its work.
  void pair(std::function<void()> done = nullptr);
  // A tidewick: link. A pairing link only fills in the code (and an approved
  // service base) and shows the panel; pairing waits for the user.
  void handle(const QUrl& url);
  // Both never fail; `done` runs once the operation is over (at once when a
  // guard stops it), so callers can await them.
  void reportDiagnosticsIfNeeded(std::function<void()> done = nullptr) { diagnostics_.reportIfNeeded(std::move(done)); }
  void uploadIncidentsIfNeeded(std::function<void()> done = nullptr) {
    diagnostics_.uploadIncidentsIfNeeded(std::move(done));
  }
  // A sending address for display: "+1 (555) 010-2000" for a US number.
  static QString prettyFrom(const std::optional<QString>& text) { return Account::prettyFrom(text); }
  static QString computerName(const platform::ComputerName& source);
  // Asks the app shell to show the menu-bar panel.
  void revealMenuBarExtra();

  // ---- Help & Support (HelpAndSupport) ----

  // The maker's support address, a build setting.
  static inline const QString& supportEmailAddress = HelpAndSupport::emailAddress;
  static inline const QString& kSupportReportName = HelpAndSupport::kReportName;

  // The help page, at a guide section such as "sending-channel" when one is
  // given, and the change log, in the browser; nothing opens when the cloud
  // base forms no URL.
  void openSupportPage(const std::optional<QString>& section = std::nullopt);
  void openChangelog();
  // Writes the support report into a new folder of the temporary directory
  // (removing the folders of earlier reports) and opens a new e-mail to
  // support with it attached. `done` gets none once the mail program has the
  // draft, else the error text to show.
  void composeSupportEmail(std::function<void(std::optional<QString> error)> done);

 Q_SIGNALS:
  void cloudBaseChanged();
  void pairingCodeChanged();
  void statusChanged();
  void onlineChanged();
  void fromNumberChanged();
  void accountNameChanged();
  void companyNameChanged();
  void userNameChanged();
  void userEmailChanged();
  void userPhotoURLChanged();
  void logoURLChanged();
  void conversationsURLChanged();
  void subscriptionLabelChanged();
  void billingStatusChanged();
  void accountDetailsChanged();
  void lastErrorChanged();
  void lastLocationIdChanged();
  void pendingReviewCountChanged();
  void unreadableMessageCountChanged();
  void receiptReportErrorCountChanged();
  void diagnosticsStatusChanged();
  void incidentStatusChanged();
  void syncCountsUnavailableChanged();
  void settingsSectionChanged();
  void diskAccessChanged();
  void completedPermissionSetupChanged();
  void permissionActionErrorChanged();
  void hasAccessibilityAccessChanged();
  void messagesAutomationChanged();
  void checkingMessagesAutomationChanged();
  void senderObservationChanged();
  void messagesSetupChanged();
  void launchAtLoginChanged();
  void keepAwakeChanged();
  void diagnosticEventsChanged();
  // Whether a pairing is under way, its success shows, or its code came from a link.
  void pairingStateChanged();
  // The sync mode or the contact creation may have changed.
  void conversationSyncChanged();
  void pairedChanged();

  // Requests to the app shell: its windows, its panel, bringing it forward.
  void conversationReviewRequested();
  void senderPickerRequested();
  void permissionWalkthroughRequested();
  void menuBarPanelRequested();
  void applicationActivationRequested();

 private:
  static inline const QString& kNotPaired = Pairing::kNotPaired;
  friend class AppModelTestAccess;

  template <class T>
  void assign(T& field, T value, void (AppModel::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
  }

  std::filesystem::path configFolder() const;
  std::filesystem::path syncSettingsURL() const;
  std::unique_ptr<platform::PreferencesDomain> defaults() const;

  // Start-up steps.
  void migrateLegacyPreferencesIfNeeded();
  void resolveCloudBase();
  void recoverDeviceToken();
  void startPoll();
  static std::optional<QString> approvedCloudBase(const std::optional<QString>& text);

  void refreshPendingReviewCount();
  void setDiagnosticEvents(std::optional<std::vector<DiagnosticEvent>> events);

  // Supervision of the agent.
  void reconcilePermissions();
  void wireAgentSupervisor();
  // The connection an agent may start with now: none while unpaired, short of
  // a permission or shutting down.
  std::optional<AgentConnection> agentConnection() const;
  void writeAgentConf();

  // Credentials and the local data reset.
  void setToken(std::optional<QString> token);
  void clearLocalPairing();
  void clearLocalReviewData();

  void loadConversationSyncMode();
  void saveConversationSyncSettings(const ConversationSyncSettings& settings);

  // Permissions and Messages access: forwards the collaborators' signals.
  void connectPermissions();

  // Pairing, the account refresh and the diagnostics report: what they need
  // of the rest of the app.
  void connectPairingAndAccount();
  void adoptPairing(const QString& token, const std::optional<QString>& locationId, std::function<void(bool)> then);
  void refresh(std::function<void()> done = nullptr);
  void refreshAccount(std::function<void()> done);
  void accountLocationReported(const QString& locationId);
  void unpairedByService();
  QString statusByRule(const QString& fallback) const;
  DiagnosticsReport assembleDiagnosticsReport(std::int64_t now) const;

  // What the support report tells, as of now.
  SupportFacts supportFacts() const;

  AppPlatform platform_;
  AutoUpdate& updater_;
  DeviceCredentials credentials_;
  ReviewCommandRunner runner_;
  Pairing pairing_;
  Account account_;
  DiagnosticsUploads diagnostics_;

  QString cloudBase_;
  QString status_ = QStringLiteral("Starting…");
  bool online_ = false;
  QString lastError_;
  QString lastLocationId_;
  int pendingReviewCount_ = 0;
  std::optional<int> unreadableMessageCount_;
  std::optional<int> receiptReportErrorCount_;
  std::optional<std::vector<DiagnosticEvent>> diagnosticEvents_;
  bool syncCountsUnavailable_ = false;
  MacSettingsSection settingsSection_ = MacSettingsSection::preferences;
  bool launchAtLogin_ = false;
  bool keepAwake_ = true;
  std::optional<QString> token_;
  std::unique_ptr<platform::Timer> poll_;
  std::unique_ptr<platform::KeepAwakeActivity> sleepActivity_;
  bool shuttingDown_ = false;
  bool reviewCountRefreshing_ = false;
  std::optional<ConversationSyncSettings> syncSettings_;

  // The bundle's build number and the system version, as support-context.json
  // carries them; neither changes while the app runs.
  QString appVersion_;
  QString build_;
  QString osVersion_;

  // The permissions and Messages access; the Messages setup and the files
  // the agent reads of it.
  PermissionMonitor permissionMonitor_;
  MessagesSetupTracker messagesSetupTracker_;
  HelpAndSupport support_;
  // Last, so its agents end first when the model goes.
  AgentSupervisor supervisor_;
};
