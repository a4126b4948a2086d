// The app's one model: connection and account state, permissions, review
// counts, preferences, the device token, and the supervision of the agent.
// Views observe its properties; every change happens on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/model/account/account.hpp"
#include "app/model/account/diagnostics_uploads.hpp"
#include "app/model/agent/agent_supervisor.hpp"
#include "app/model/agent/review_command_runner.hpp"
#include "app/model/app_platform.hpp"
#include "app/model/messages_setup/messages_setup_status.hpp"
#include "app/model/messages_setup/messages_setup_tracker.hpp"
#include "app/model/messages_setup/settings_sender.hpp"
#include "app/model/pairing/device_session.hpp"
#include "app/model/pairing/pairing.hpp"
#include "app/model/permissions/permission_monitor.hpp"
#include "app/model/review/review_counts.hpp"
#include "app/model/settings/conversation_sync.hpp"
#include "app/model/settings/login_and_sleep.hpp"
#include "app/model/settings/settings_section.hpp"
#include "app/model/support/help_and_support.hpp"
#include "app/model/support/model_facts.hpp"
#include "app/model/updater/auto_update.hpp"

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
  using Done = std::function<void()>;

  // Runs the start-up: preferences, cloud base, token recovery, files, the
  // poll and the keep-awake activity. The agent starts from the permission gate.
  AppModel(AppPlatform platform, AutoUpdate& updater, QObject* parent = nullptr);
  ~AppModel() override;

  const QString& cloudBase() const { return session_.cloudBase(); }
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
  const QString& lastLocationId() const { return session_.lastLocationId(); }
  // For the views that open links of their own (a chat in Messages).
  platform::Workspace& workspace() const { return platform_.workspace; }
  // For the collaborators made outside the model (the review window's
  // models): each takes the parts it needs, never the whole model.
  const DeviceSession& session() const { return session_; }
  ReviewCounts& counts() { return counts_; }
  const Account& account() const { return account_; }
  bool showPairSuccess() const { return pairing_.state().successShown; }
  int pairSuccessTick() const { return pairing_.state().successCount; }
  int pendingReviewCount() const { return counts_.pendingReviewCount(); }
  const std::optional<int>& unreadableMessageCount() const { return counts_.unreadableMessageCount(); }
  const std::optional<int>& receiptReportErrorCount() const { return counts_.receiptReportErrorCount(); }
  const QString& diagnosticsStatus() const { return diagnostics_.reportStatus(); }
  const QString& incidentStatus() const { return diagnostics_.incidentStatus(); }
  bool syncCountsUnavailable() const { return counts_.syncCountsUnavailable(); }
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
  bool launchAtLogin() const { return loginAndSleep_.launchAtLogin(); }
  bool keepAwake() const { return loginAndSleep_.keepAwake(); }
  bool pairingCodeFromLink() const { return pairing_.state().codeFromLink; }
  bool paired() const { return session_.paired(); }
  MacPermissions permissions() const { return permissionMonitor_.current(); }
  bool canReceiveMessages() const { return diskAccess() == DiskReadStatus::readable; }
  bool needsFullDiskAccess() const { return !canReceiveMessages(); }
  // Only a probe that found Messages signed out counts; an unknown state does not.
  bool needsIMessageSignIn() const { return messagesSetup().signedIn == false; }
  bool hasRecentSendIssue() const { return counts_.hasRecentSendIssue(); }
  bool hasConversationSyncIssue() const { return counts_.hasConversationSyncIssue(); }
  bool needsAttention() const;
  ConversationSyncMode conversationSyncMode() const { return sync_.mode(); }
  bool createsMissingContacts() const { return sync_.createsMissingContacts(); }
  // The bundle's short version, empty when unknown.
  QString appVersion() const { return build_.appVersion == BuildInfo::kUnknown ? QString() : build_.appVersion; }
  // A sending address for display: "+1 (555) 010-2000" for a US number.
  static QString prettyFrom(const std::optional<QString>& text) { return Account::prettyFrom(text); }
  static QString computerName(const platform::ComputerName& source) { return source.read(); }

  // Written by views.
  void setPairingCode(const QString& code) { pairing_.setCode(code); }
  void setSettingsSection(MacSettingsSection section);
  void setPendingReviewCount(int count) { counts_.setPendingReviewCount(count); }
  void setLaunchAtLogin(bool enabled) { loginAndSleep_.setLaunchAtLogin(enabled); }
  void setKeepAwake(bool enabled) { loginAndSleep_.setKeepAwake(enabled); }
  void setConversationSyncMode(ConversationSyncMode mode) { sync_.setMode(mode); }
  void setCreatesMissingContacts(bool enabled) { sync_.setCreatesMissingContacts(enabled); }

  void updateSleepAssertion() { loginAndSleep_.updateSleepAssertion(); }
  // Stops the poll, the keep-awake activity and the agent, once.
  void shutdown();
  // Asks the app to quit; the shell shuts the model down once the quit has begun.
  void quit();
  // Runs `then` once no agent runs any more (a stopped one has ended or was killed).
  void afterAgentEnds(std::function<void()> then) { supervisor_.afterAgentEnds(std::move(then)); }

  // Requests to the app shell.
  void openConversationReview() { Q_EMIT conversationReviewRequested(); }
  void openSenderPicker() { Q_EMIT senderPickerRequested(); }
  void revealMenuBarExtra() { Q_EMIT menuBarPanelRequested(); }
  void openConversations();
  void openSetupPage();

  // Unpairs: tells the service (without waiting) and forgets the pairing and the location's data here.
  void disconnect();
  // The user's Pair; `done` runs on the main thread once this call's work is over.
  void pair(Done done = nullptr) { pairing_.pair(cloudBase(), std::move(done)); }
  // A tidewick: link. A pairing link fills in the code (and an approved base); pairing waits for the user.
  void handle(const QUrl& url);
  // Both never fail; `done` runs once the operation is over.
  void reportDiagnosticsIfNeeded(Done done = nullptr) { diagnostics_.reportIfNeeded(std::move(done)); }
  void uploadIncidentsIfNeeded(Done done = nullptr) { diagnostics_.uploadIncidentsIfNeeded(std::move(done)); }

  // Permissions and Messages access (PermissionMonitor, MessagesSetupTracker).
  void checkPermissions(Done done = nullptr) { permissionMonitor_.checkPermissions(std::move(done)); }
  void performPermissionStep(MacPermission permission, Done done = nullptr) {
    permissionMonitor_.performPermissionStep(permission, std::move(done));
  }
  void requestMessagesAutomation(Done done = nullptr) { permissionMonitor_.requestMessagesAutomation(std::move(done)); }
  void openPermissionSettings(MacPermission permission) { permissionMonitor_.openPermissionSettings(permission); }
  // Opens Messages Settings (or, without Accessibility, Messages), then reads the sender again.
  void openMessagesSettings();
  bool probeMessagesAccess() const { return permissionMonitor_.probeMessagesAccess(); }
  // Reads the sender now, rewrites the files the agent reads, and checks the permissions again.
  void refreshSenderForMenu();
  void availableSenderAddresses(std::function<void(MessagesSettingsSender::OptionsResult)> done) {
    messagesSetupTracker_.availableSenderAddresses(std::move(done));
  }
  void selectSender(const QString& address, std::function<void(SenderReadResult)> done) {
    messagesSetupTracker_.selectSender(address, std::move(done));
  }

  // Help & Support (HelpAndSupport), under the current cloud base.
  void openSupportPage(const std::optional<QString>& section = std::nullopt) {
    support_.openSupportPage(cloudBase(), section);
  }
  void openChangelog() { support_.openChangelog(cloudBase()); }
  void composeSupportEmail(std::function<void(std::optional<QString> error)> done) {
    support_.composeSupportEmail(std::move(done));
  }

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
  friend class AppModelTestAccess;

  template <class T>
  void assign(T& field, T value, void (AppModel::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
  }
  void showError(const QString& text) { assign(lastError_, text, &AppModel::lastErrorChanged); }

  // The agent's gate: whom an agent may start as now (unpaired, short of a permission or shutting down: none).
  std::optional<AgentConnection> agentConnection() const;
  void reconcilePermissions();
  void writeAgentConf();

  // Forgets the pairing and the location's data here, as unpairing does.
  void unpairHere(bool emptyTheForm);
  void clearLocalReviewData();
  // Takes a location, with its sync settings, into use and remembers it.
  void moveToLocation(const QString& locationId);

  // The collaborators' change signals become the model's; what one reports
  // reaches the model's fields or another collaborator (app_model_wiring.cpp).
  void relayChanges();
  void wireParts();

  // What pairing and the account refresh need of the rest of the app.
  void adoptPairing(const QString& token, const std::optional<QString>& locationId, std::function<void(bool)> then);
  void refresh(Done done = nullptr);
  void refreshAccount(Done done);
  void accountLocationReported(const QString& locationId);
  QString statusByRule(const QString& fallback) const;
  ModelParts parts() const;

  AppPlatform platform_;
  AutoUpdate& updater_;
  DeviceSession session_;
  ReviewCommandRunner runner_;
  Pairing pairing_;
  Account account_;
  DiagnosticsUploads diagnostics_;
  ReviewCounts counts_;
  ConversationSync sync_;
  LoginAndSleep loginAndSleep_;

  QString status_ = QStringLiteral("Starting…");
  bool online_ = false;
  QString lastError_;
  MacSettingsSection settingsSection_ = MacSettingsSection::preferences;
  bool shuttingDown_ = false;
  const BuildInfo build_;

  PermissionMonitor permissionMonitor_;
  MessagesSetupTracker messagesSetupTracker_;
  HelpAndSupport support_;
  // Last, so its agents end first when the model goes.
  AgentSupervisor supervisor_;
};
