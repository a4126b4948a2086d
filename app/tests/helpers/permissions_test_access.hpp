// The private state of the permission monitor and of the Messages setup
// tracker, for tests only: set quietly, or with the change signals views follow.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "app/model/messages_setup/messages_setup_tracker.hpp"
#include "app/model/permissions/permission_monitor.hpp"

// Holds a reference to the monitor, so it must not outlive that monitor.
class PermissionMonitorTestAccess {
 public:
  explicit PermissionMonitorTestAccess(PermissionMonitor& monitor) : monitor_(monitor) {}

  // Writes the three permission fields straight into the monitor. The checking flag, the action
  // error and the setup flag keep their values.
  void setPermissions(const MacPermissions& permissions) {
    monitor_.diskAccess_ = permissions.disk;
    monitor_.messagesAutomation_ = permissions.automation;
    monitor_.hasAccessibilityAccess_ = permissions.accessibility;
  }
  // Changes only the automation state, leaving disk and accessibility as they were.
  void setMessagesAutomation(MessagesAutomation state) { monitor_.messagesAutomation_ = state; }

  // Each field goes through the monitor's own assign with its change signal, in the order disk,
  // automation, accessibility, so listeners see the changes in that order.
  void assignPermissions(const MacPermissions& permissions) {
    monitor_.assign(monitor_.diskAccess_, permissions.disk, &PermissionMonitor::diskAccessChanged);
    monitor_.assign(monitor_.messagesAutomation_, permissions.automation,
                    &PermissionMonitor::messagesAutomationChanged);
    monitor_.assign(monitor_.hasAccessibilityAccess_, permissions.accessibility,
                    &PermissionMonitor::hasAccessibilityAccessChanged);
  }
  void assignCheckingMessagesAutomation(bool checking) {
    monitor_.assign(monitor_.checkingMessagesAutomation_, checking,
                    &PermissionMonitor::checkingMessagesAutomationChanged);
  }
  void assignPermissionActionError(std::optional<QString> error) {
    monitor_.assign(monitor_.permissionActionError_, std::move(error),
                    &PermissionMonitor::permissionActionErrorChanged);
  }
  void assignCompletedPermissionSetup(bool completed) {
    monitor_.assign(monitor_.completedPermissionSetup_, completed, &PermissionMonitor::completedPermissionSetupChanged);
  }

 private:
  PermissionMonitor& monitor_;
};

class MessagesSetupTrackerTestAccess {
 public:
  explicit MessagesSetupTrackerTestAccess(MessagesSetupTracker& tracker) : tracker_(tracker) {}

  // Replaces the whole setup status directly, with no change signal.
  void setMessagesSetup(const MessagesSetupStatus& setup) { tracker_.messagesSetup_ = setup; }
  void setAccountSenderCheckedAt(std::int64_t at) { tracker_.accountSenderCheckedAt_ = at; }
  // Passes the read and its time to the observation's own record, whereas setSenderObservation
  // below replaces the whole observation.
  void recordSenderRead(const SenderReadResult& read, std::int64_t at) { tracker_.senderObservation_.record(read, at); }
  void setSenderObservation(const SettingsSenderObservation& observation) { tracker_.senderObservation_ = observation; }

 private:
  MessagesSetupTracker& tracker_;
};
