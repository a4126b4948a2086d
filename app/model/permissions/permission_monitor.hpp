// The three permissions the agent needs, measured and fixed: Full Disk Access
// (the Messages database), Apple events to Messages, and Accessibility. It
// says when a check is over; what runs then is for its owner to decide.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/common/messages_settings_failure.hpp"
#include "app/model/permissions/mac_permissions.hpp"
#include "app/model/permissions/messages_automation.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/automation.hpp"
#include "app/platform/disk_read_probe.hpp"
#include "app/platform/messages_app.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/workspace.hpp"

// What the monitor needs of the desktop.
struct PermissionPlatform {
  platform::AccessibilityTrust& accessibility;
  platform::DiskReadProbe& diskRead;
  platform::AutomationPermission& automation;
  platform::MessagesApp& messagesApp;
  platform::Workspace& workspace;
  platform::Preferences& preferences;
  std::filesystem::path home;  // the Messages database lives under it
  // Opens Messages Settings through Accessibility (none: it opened).
  std::function<void(std::function<void(std::optional<MessagesSettingsSender::Failure>)>)> openMessagesSettings;
  // Sends the diagnostics report when due; a consent request awaits it.
  std::function<void(std::function<void()>)> reportDiagnostics;
};

class PermissionMonitor final : public QObject {
  Q_OBJECT

 public:
  // Set in the app's preferences once a paired Mac had every permission.
  static inline const QString kCompletedSetupKey = QStringLiteral("completedPermissionSetup");

  // Takes Accessibility and Full Disk Access as they are now, and whether the
  // setup was completed before; the Automation permission waits for a check.
  explicit PermissionMonitor(PermissionPlatform platform, QObject* parent = nullptr);

  DiskReadStatus diskAccess() const { return diskAccess_; }
  bool hasAccessibilityAccess() const { return hasAccessibilityAccess_; }
  MessagesAutomation messagesAutomation() const { return messagesAutomation_; }
  bool checkingMessagesAutomation() const { return checkingMessagesAutomation_; }
  const std::optional<QString>& permissionActionError() const { return permissionActionError_; }
  bool completedPermissionSetup() const { return completedPermissionSetup_; }
  MacPermissions current() const { return {diskAccess_, messagesAutomation_, hasAccessibilityAccess_}; }

  // Measures all three without prompting; `checked` and then `done` follow
  // once the Automation answer is in. Overlapping checks share one query.
  void checkPermissions(std::function<void()> done = nullptr);
  // The fix-it action of one permission, then a full check; `done` after it.
  void performPermissionStep(MacPermission permission, std::function<void()> done = nullptr);
  // Asks for the Automation permission; this may show the system's prompt.
  void requestMessagesAutomation(std::function<void()> done = nullptr);
  // Opens the permission's page of the privacy settings; a failure leaves
  // the user the way there in permissionActionError.
  void openPermissionSettings(MacPermission permission);
  // Opens Messages Settings, or without Accessibility brings Messages
  // forward. `done` gets none once the window opened, else the failure to
  // show (the permission failure when Messages came up without the window).
  void openMessagesSettings(std::function<void(std::optional<MessagesSettingsSender::Failure>)> done);
  // Whether the Messages database can be read now; changes no field.
  bool probeMessagesAccess() const;
  // Takes the Accessibility trust again, alone.
  void refreshAccessibility();

  // Records, once, that a paired Mac has had every permission.
  void recordSetupCompleted();
  // Whether to offer the walkthrough now: once per stretch in which a paired
  // Mac lacks a permission.
  bool shouldPresentWalkthrough(bool paired);
  // A new pairing may offer the walkthrough again.
  void resetWalkthrough();

 Q_SIGNALS:
  // A check is over: the three permissions are as measured now.
  void checked();
  void diskAccessChanged();
  void hasAccessibilityAccessChanged();
  void messagesAutomationChanged();
  void checkingMessagesAutomationChanged();
  void permissionActionErrorChanged();
  void completedPermissionSetupChanged();

 private:
  friend class PermissionMonitorTestAccess;

  template <class T>
  void assign(T& field, T value, void (PermissionMonitor::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
  }

  DiskReadStatus readDiskAccess() const;
  void refreshMessagesAutomation(std::function<void()> done);
  void finishPassiveCheck(MessagesAutomation state);
  void activateMessages(std::function<void(std::optional<MessagesSettingsSender::Failure>)> done);

  PermissionPlatform platform_;
  DiskReadStatus diskAccess_ = DiskReadStatus::unavailable;
  bool hasAccessibilityAccess_ = false;
  MessagesAutomation messagesAutomation_ = MessagesAutomation::notChecked;
  bool checkingMessagesAutomation_ = false;
  // Set while a passive automation check runs: the callers waiting for it.
  std::optional<std::vector<std::function<void()>>> passiveAutomationCheck_;
  std::optional<QString> permissionActionError_;
  bool completedPermissionSetup_ = false;
  PermissionWalkthroughPresentation walkthrough_;
};
