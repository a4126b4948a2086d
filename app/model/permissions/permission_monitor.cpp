/*
 * Holds the measured state of three permissions and the actions that fix them. Each field change
 * goes through assign, which emits that field's signal only on a real change. checkPermissions
 * reads disk and Accessibility at once and then waits on a passive Automation query, queuing the
 * callers in passiveAutomationCheck_. requestMessagesAutomation runs a consent query instead.
 * checkingMessagesAutomation_ is true during either kind, so neither starts while one runs.
 * Asynchronous callbacks guard on a QPointer and do nothing once the monitor is gone.
 */
#include "app/model/permissions/permission_monitor.hpp"

#include <QPointer>
#include <QUrl>

#include <utility>

namespace {

const QString kMessagesLaunchFailed =
    QStringLiteral("Couldn\u2019t open Messages. Open it from Applications and check again.");

}  // namespace

PermissionMonitor::PermissionMonitor(PermissionPlatform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)) {
  hasAccessibilityAccess_ = platform_.accessibility.processTrusted();
  diskAccess_ = readDiskAccess();
  if (const auto prefs = platform_.preferences.domain(platform::kPreferencesDomain)) {
    const auto completed = prefs->value(kCompletedSetupKey);
    // True only when the domain exists and the key holds a boolean true; a missing domain, a
    // missing key or a non-boolean value leaves it false.
    completedPermissionSetup_ = completed && completed->boolean() && *completed->boolean();
  }
}

DiskReadStatus PermissionMonitor::readDiskAccess() const {
  const auto database = platform_.home / "Library/Messages/chat.db";
  return checkDiskRead(platform_.diskRead, QString::fromStdString(database.string()));
}

bool PermissionMonitor::probeMessagesAccess() const { return readDiskAccess() == DiskReadStatus::readable; }

void PermissionMonitor::refreshAccessibility() {
  assign(hasAccessibilityAccess_, platform_.accessibility.processTrusted(),
         &PermissionMonitor::hasAccessibilityAccessChanged);
}

void PermissionMonitor::checkPermissions(std::function<void()> done) {
  // Disk and Accessibility are updated before the Automation query, so checked fires with all
  // three taken in this check.
  assign(diskAccess_, readDiskAccess(), &PermissionMonitor::diskAccessChanged);
  refreshAccessibility();
  // If the monitor is destroyed before the answer, neither checked nor done runs.
  refreshMessagesAutomation([self = QPointer<PermissionMonitor>(this), done = std::move(done)] {
    if (!self) return;
    Q_EMIT self->checked();
    if (done) done();
  });
}

void PermissionMonitor::refreshMessagesAutomation(std::function<void()> done) {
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
  assign(checkingMessagesAutomation_, true, &PermissionMonitor::checkingMessagesAutomationChanged);
  // The flag and the queue are in place before the query starts, so an answer delivered
  // synchronously still finds the queue.
  passiveAutomationCheck_.emplace().push_back(std::move(done));
  checkMessagesAutomation(platform_.automation, false,
                          [self = QPointer<PermissionMonitor>(this)](MessagesAutomation state) {
                            if (self) self->finishPassiveCheck(state);
                          });
}

void PermissionMonitor::finishPassiveCheck(MessagesAutomation state) {
  assign(messagesAutomation_, state, &PermissionMonitor::messagesAutomationChanged);
  // The queue is moved out and reset before any callback runs, so a callback that checks again
  // starts a fresh query instead of joining this one.
  auto waiting = std::move(*passiveAutomationCheck_);
  passiveAutomationCheck_.reset();
  assign(checkingMessagesAutomation_, false, &PermissionMonitor::checkingMessagesAutomationChanged);
  const QPointer<PermissionMonitor> self(this);
  for (auto& then : waiting) {
    // A callback may destroy the monitor; the loop then stops without touching it.
    if (!self) return;
    then();
  }
}

void PermissionMonitor::activateMessages(std::function<void(std::optional<MessagesSettingsSender::Failure>)> done) {
  // The platform tells only whether Messages came up; a Mac without it is the
  // settings failure, as when no Messages app is found.
  platform_.messagesApp.activate([self = QPointer<PermissionMonitor>(this), done = std::move(done)](bool ok) {
    if (!self) return;
    if (ok) {
      done(std::nullopt);
    } else {
      done(MessagesSettingsSender::Failure{MessagesSettingsSender::Failure::Kind::settings});
    }
  });
}

void PermissionMonitor::performPermissionStep(MacPermission permission, std::function<void()> done) {
  // A new step starts without the previous step's error.
  assign(permissionActionError_, std::optional<QString>(), &PermissionMonitor::permissionActionErrorChanged);
  auto recheck = [self = QPointer<PermissionMonitor>(this), done = std::move(done)] {
    if (self) self->checkPermissions(done);
  };
  // A launch failure sets the error, yet the full recheck still runs.
  auto openMessages = [this, recheck] {
    activateMessages(
        [self = QPointer<PermissionMonitor>(this), recheck](std::optional<MessagesSettingsSender::Failure> failure) {
          if (!self) return;
          if (failure) {
            self->assign(self->permissionActionError_, std::optional<QString>(kMessagesLaunchFailed),
                         &PermissionMonitor::permissionActionErrorChanged);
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

void PermissionMonitor::requestMessagesAutomation(std::function<void()> done) {
  // With a query already running, done runs at once and no second query starts.
  if (checkingMessagesAutomation_) {
    if (done) done();
    return;
  }
  assign(checkingMessagesAutomation_, true, &PermissionMonitor::checkingMessagesAutomationChanged);
  // finish clears the flag before done, so done sees no query running.
  auto finish = [self = QPointer<PermissionMonitor>(this), done = std::move(done)] {
    if (!self) return;
    self->assign(self->checkingMessagesAutomation_, false, &PermissionMonitor::checkingMessagesAutomationChanged);
    if (done) done();
  };
  // Once refused, the system does not ask again: only the settings page can change it.
  if (messagesAutomation_ == MessagesAutomation::denied) {
    openPermissionSettings(MacPermission::automation);
    return finish();
  }
  auto ask = [self = QPointer<PermissionMonitor>(this), finish] {
    if (!self) return;
    checkMessagesAutomation(self->platform_.automation, true, [self, finish](MessagesAutomation state) {
      if (!self) return;
      self->assign(self->messagesAutomation_, state, &PermissionMonitor::messagesAutomationChanged);
      if (state == MessagesAutomation::denied) self->openPermissionSettings(MacPermission::automation);
      // checkingMessagesAutomation_ stays true until reportDiagnostics calls finish.
      self->platform_.reportDiagnostics(finish);
    });
  };
  // A Messages that is not running is launched first; if it fails to come up, the state becomes
  // messagesClosed without asking.
  if (platform_.messagesApp.running()) return ask();
  activateMessages(
      [self = QPointer<PermissionMonitor>(this), ask, finish](std::optional<MessagesSettingsSender::Failure> failure) {
        if (!self) return;
        if (!failure) return ask();
        self->assign(self->messagesAutomation_, MessagesAutomation::messagesClosed,
                     &PermissionMonitor::messagesAutomationChanged);
        self->platform_.reportDiagnostics(finish);
      });
}

void PermissionMonitor::openPermissionSettings(MacPermission permission) {
  // Cleared first, so only this attempt's failure shows.
  assign(permissionActionError_, std::optional<QString>(), &PermissionMonitor::permissionActionErrorChanged);
  QString name;
  switch (permission) {
    case MacPermission::disk:
      name = toRaw(permission);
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
  // The pane name follows the "?", e.g. "...security?Privacy_AllFiles" for disk; an invalid URL
  // sets the error without trying to open.
  const QUrl url(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + pane(permission),
                 QUrl::StrictMode);
  if (!url.isValid()) {
    assign(permissionActionError_, std::optional<QString>(failure), &PermissionMonitor::permissionActionErrorChanged);
    return;
  }
  // Only a failed open sets the error; a successful one leaves it cleared from above.
  platform_.workspace.open(url, [self = QPointer<PermissionMonitor>(this), failure](bool opened) {
    if (!self || opened) return;
    self->assign(self->permissionActionError_, std::optional<QString>(failure),
                 &PermissionMonitor::permissionActionErrorChanged);
  });
}

void PermissionMonitor::openMessagesSettings(std::function<void(std::optional<MessagesSettingsSender::Failure>)> done) {
  using MessagesSettingsSender::Failure;
  if (platform_.accessibility.processTrusted()) {
    platform_.openMessagesSettings(
        [self = QPointer<PermissionMonitor>(this), done = std::move(done)](std::optional<Failure> failure) {
          // The platform's result passes through unchanged while the monitor exists.
          if (self) done(failure);
        });
    return;
  }
  // Without Accessibility the window cannot be opened for the user: bring
  // Messages forward and say what is missing.
  activateMessages([done = std::move(done)](std::optional<Failure> failure) {
    // activateMessages already checks the monitor. A Messages that came up still reports the
    // permission failure, because the window itself did not open; a launch failure passes through
    // as it is.
    done(failure ? *failure : Failure{Failure::Kind::permission});
  });
}

void PermissionMonitor::recordSetupCompleted() {
  // Once set, neither the field nor the preference is written again.
  if (completedPermissionSetup_) return;
  assign(completedPermissionSetup_, true, &PermissionMonitor::completedPermissionSetupChanged);
  if (const auto prefs = platform_.preferences.domain(platform::kPreferencesDomain)) {
    prefs->setValue(kCompletedSetupKey, platform::PlistValue{true});
  }
}

// Decides on a fresh snapshot of the three fields.
bool PermissionMonitor::shouldPresentWalkthrough(bool paired) { return walkthrough_.shouldPresent(paired, current()); }

// A new presentation object starts with presented_ false.
void PermissionMonitor::resetWalkthrough() { walkthrough_ = PermissionWalkthroughPresentation(); }
