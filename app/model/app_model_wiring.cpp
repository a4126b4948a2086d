// How AppModel passes its collaborators' changes on: their change signals
// become the model's own, and what one collaborator reports reaches the
// model's fields or another collaborator here, in one place.
#include "app/model/app_model.hpp"

// Signal-to-signal connections: each collaborator's change notification re-emits a model signal
// directly, with no slot in between, so anything listening to the model hears of the change. The
// model is the receiver, so these links end with it.
void AppModel::relayChanges() {
  connect(&session_, &DeviceSession::cloudBaseChanged, this, &AppModel::cloudBaseChanged);
  connect(&session_, &DeviceSession::pairedChanged, this, &AppModel::pairedChanged);
  connect(&session_, &DeviceSession::lastLocationIdChanged, this, &AppModel::lastLocationIdChanged);
  // A few signals are renamed on the way. Pairing's codeChanged and stateChanged become
  // pairingCodeChanged and pairingStateChanged. Below, reportStatusChanged becomes
  // diagnosticsStatusChanged and ConversationSync::changed becomes conversationSyncChanged.
  connect(&pairing_, &Pairing::codeChanged, this, &AppModel::pairingCodeChanged);
  connect(&pairing_, &Pairing::stateChanged, this, &AppModel::pairingStateChanged);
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
  connect(&diagnostics_, &DiagnosticsUploads::reportStatusChanged, this, &AppModel::diagnosticsStatusChanged);
  connect(&diagnostics_, &DiagnosticsUploads::incidentStatusChanged, this, &AppModel::incidentStatusChanged);
  connect(&counts_, &ReviewCounts::pendingReviewCountChanged, this, &AppModel::pendingReviewCountChanged);
  connect(&counts_, &ReviewCounts::unreadableMessageCountChanged, this, &AppModel::unreadableMessageCountChanged);
  connect(&counts_, &ReviewCounts::receiptReportErrorCountChanged, this, &AppModel::receiptReportErrorCountChanged);
  connect(&counts_, &ReviewCounts::diagnosticEventsChanged, this, &AppModel::diagnosticEventsChanged);
  connect(&counts_, &ReviewCounts::syncCountsUnavailableChanged, this, &AppModel::syncCountsUnavailableChanged);
  connect(&sync_, &ConversationSync::changed, this, &AppModel::conversationSyncChanged);
  connect(&loginAndSleep_, &LoginAndSleep::launchAtLoginChanged, this, &AppModel::launchAtLoginChanged);
  connect(&loginAndSleep_, &LoginAndSleep::keepAwakeChanged, this, &AppModel::keepAwakeChanged);
  // The aliases only shorten the lines below; the connections are made on the member objects
  // themselves.
  auto& monitor = permissionMonitor_;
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
}

// Unlike relayChanges, these connections make the model act: they write its fields, call its
// handlers, or pass one collaborator's event on to another.
void AppModel::wireParts() {
  // Pairing and the account both report status into the single status_ field, so whichever
  // reported last is what shows; assign is handed statusChanged as its notifier.
  const auto showStatus = [this](const QString& text) { assign(status_, text, &AppModel::statusChanged); };
  // online_ is set from the account's reports, and forced to false on an abnormal agent exit
  // below.
  const auto showOnline = [this](bool online) { assign(online_, online, &AppModel::onlineChanged); };
  // Errors from pairing, the Messages setup tracker, conversation sync, login and sleep, and the
  // agent supervisor all go through showError, so the latest one is what the model holds.
  connect(&pairing_, &Pairing::errorReported, this, &AppModel::showError);
  connect(&pairing_, &Pairing::statusReported, this, showStatus);
  connect(&pairing_, &Pairing::panelRequested, this, &AppModel::revealMenuBarExtra);
  connect(&pairing_, &Pairing::setupPageRequested, this, &AppModel::openSetupPage);
  connect(&pairing_, &Pairing::activationRequested, this, &AppModel::applicationActivationRequested);
  // A successful pairing reveals the menu bar extra only when permissions().ready() holds;
  // otherwise this handler does nothing.
  connect(&pairing_, &Pairing::succeeded, this, [this] {
    if (permissions().ready()) revealMenuBarExtra();
  });
  // The banner's end brings the first account refresh, which writes the real status.
  connect(&pairing_, &Pairing::successEnded, this, [this] { refresh(); });
  connect(&account_, &Account::onlineReported, this, showOnline);
  connect(&account_, &Account::locationReported, this, &AppModel::accountLocationReported);
  connect(&account_, &Account::statusReported, this, showStatus);
  // Each applied account update re-runs updateSleepAssertion.
  connect(&account_, &Account::applied, this, &AppModel::updateSleepAssertion);
  // An unauthorized report from the account leads straight to unpairHere with false.
  connect(&account_, &Account::unauthorized, this, [this] { unpairHere(false); });
  // Each finished permission check triggers reconcilePermissions.
  connect(&permissionMonitor_, &PermissionMonitor::checked, this, &AppModel::reconcilePermissions);
  connect(&messagesSetupTracker_, &MessagesSetupTracker::failed, this, &AppModel::showError);
  connect(&sync_, &ConversationSync::errorReported, this, &AppModel::showError);
  connect(&loginAndSleep_, &LoginAndSleep::errorReported, this, &AppModel::showError);
  connect(&supervisor_, &AgentSupervisor::errorOccurred, this, &AppModel::showError);
  // An agent start hands showError an empty text in place of an earlier failure's message.
  connect(&supervisor_, &AgentSupervisor::started, this, [this] { showError(QString()); });
  // showOnline is captured by copy; an abnormal exit both shows the message and marks the model
  // offline.
  connect(&supervisor_, &AgentSupervisor::exitedAbnormally, this, [this, showOnline](const QString& message) {
    showError(message);
    showOnline(false);
  });
  connect(&supervisor_, &AgentSupervisor::exitReportRecorded, this, [this](bool saved) {
    // The early return keeps the two branches apart: a saved exit report is uploaded, and an
    // unsaved one reports the failed capture instead.
    if (saved) return diagnostics_.uploadCapturedExit();
    diagnostics_.exitCaptureFailed();
  });
}
