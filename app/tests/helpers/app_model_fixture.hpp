// The app model on the fake platform: a home and an app bundle of its own per
// test, and a look at the model's private state.
#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/model/app_model.hpp"
#include "app/platform/fakes/fake_disk_read_probe.hpp"
#include "app/tests/helpers/app_model_fakes.hpp"
#include "app/tests/helpers/permissions_test_access.hpp"
#include "testing/process.hpp"

// The model's private state, for tests only.
class AppModelTestAccess {
 public:
  explicit AppModelTestAccess(AppModel& model) : model_(model) {}

  const std::optional<QString>& token() const { return model_.session_.token(); }
  void setToken(std::optional<QString> token) { model_.session_.setToken(std::move(token)); }
  void setLastLocationId(const QString& id) { model_.session_.lastLocationId_ = id; }
  void setPermissions(const MacPermissions& permissions) { monitor().setPermissions(permissions); }
  void setDiagnosticEvents(std::optional<std::vector<DiagnosticEvent>> events) {
    model_.counts_.assign(model_.counts_.diagnosticEvents_, std::move(events), &ReviewCounts::diagnosticEventsChanged);
  }
  void setMessagesAutomation(MessagesAutomation state) { monitor().setMessagesAutomation(state); }
  void setMessagesSetup(const MessagesSetupStatus& setup) { tracker().setMessagesSetup(setup); }
  std::int64_t accountSenderCheckedAt() const { return model_.messagesSetupTracker_.accountSenderCheckedAt(); }
  void setAccountSenderCheckedAt(std::int64_t at) { tracker().setAccountSenderCheckedAt(at); }
  void recordSenderRead(const SenderReadResult& read, std::int64_t at) { tracker().recordSenderRead(read, at); }
  void saveMessagesSetupSnapshot() { model_.messagesSetupTracker_.saveMessagesSetupSnapshot(); }
  void setBillingStatus(const QString& status) { model_.account_.billingStatus_ = status; }
  void setConversationsURL(const QString& url) { model_.account_.conversationsURL_ = url; }
  void setLastError(const QString& error) { model_.lastError_ = error; }
  void setAccountTexts(const QString& account, const QString& user, const QString& email) {
    model_.account_.accountName_ = account;
    model_.account_.userName_ = user;
    model_.account_.userEmail_ = email;
  }
  void setUnreadable(std::optional<int> count) { model_.counts_.unreadableMessageCount_ = count; }
  void setReceiptErrors(std::optional<int> count) { model_.counts_.receiptReportErrorCount_ = count; }
  void setSyncCountsUnavailable(bool value) { model_.counts_.syncCountsUnavailable_ = value; }
  const std::optional<std::vector<DiagnosticEvent>>& diagnosticEvents() const {
    return model_.counts_.diagnosticEvents();
  }
  bool reviewCountRefreshing() const { return model_.counts_.refreshing_; }
  const std::optional<ConversationSyncSettings>& syncSettings() const { return model_.sync_.settings(); }

  void refreshPendingReviewCount() { model_.counts_.refresh(); }
  void reconcilePermissions() { model_.reconcilePermissions(); }
  void clearLocalReviewData() { model_.clearLocalReviewData(); }
  void loadConversationSyncMode() { model_.sync_.load(model_.lastLocationId()); }
  platform::Process* agent() const { return model_.supervisor_.agent(); }
  platform::Process* terminatingAgent() const { return model_.supervisor_.terminatingAgent(); }
  bool watchdog() const { return model_.supervisor_.watching(); }
  bool shuttingDown() const { return model_.shuttingDown_; }

  // Pairing, the account refresh and the diagnostics report.
  void refresh(std::function<void()> done) { model_.refresh(std::move(done)); }
  bool pairingInFlight() const { return model_.pairing_.state().requestOut; }
  bool refreshingAccount() const { return model_.account_.waiting_.has_value(); }
  void setSenderObservation(const SettingsSenderObservation& observation) {
    tracker().setSenderObservation(observation);
  }

  // Views follow the change signals, so these setters send them.
  void assignOnline(bool online) { model_.assign(model_.online_, online, &AppModel::onlineChanged); }
  void assignStatus(const QString& status) { model_.assign(model_.status_, status, &AppModel::statusChanged); }
  void assignAccountName(const QString& name) {
    model_.account_.assign(model_.account_.accountName_, name, &Account::accountNameChanged);
  }
  void assignPairing(bool pairing) {
    PairingState state = model_.pairing_.state();
    state.underWay = pairing;
    model_.pairing_.setState(state);
  }
  void assignPermissions(const MacPermissions& permissions) { monitor().assignPermissions(permissions); }
  void assignCheckingMessagesAutomation(bool checking) { monitor().assignCheckingMessagesAutomation(checking); }
  void assignPermissionActionError(std::optional<QString> error) {
    monitor().assignPermissionActionError(std::move(error));
  }
  void assignCompletedPermissionSetup(bool completed) { monitor().assignCompletedPermissionSetup(completed); }
  void assignConversationsURL(const QString& url) {
    model_.account_.assign(model_.account_.conversationsURL_, url, &Account::conversationsURLChanged);
  }
  void assignLastError(const QString& error) { model_.assign(model_.lastError_, error, &AppModel::lastErrorChanged); }
  void assignSyncCountsUnavailable(bool value) {
    model_.counts_.assign(model_.counts_.syncCountsUnavailable_, value, &ReviewCounts::syncCountsUnavailableChanged);
  }

  void applyAccountReply(const tidewick::Json& reply) { model_.account_.apply(reply); }
  ModelParts parts() const { return model_.parts(); }

  static std::optional<QString> approvedCloudBase(const std::optional<QString>& text) {
    return DeviceSession::approvedCloudBase(text);
  }

 private:
  PermissionMonitorTestAccess monitor() { return PermissionMonitorTestAccess(model_.permissionMonitor_); }
  MessagesSetupTrackerTestAccess tracker() { return MessagesSetupTrackerTestAccess(model_.messagesSetupTracker_); }

  AppModel& model_;
};

namespace app_model_test {

namespace fs = std::filesystem;

// The keychain service of the app's device token.
inline const QString kService = QStringLiteral("com.corviworks.tidewick");

// The bundle's Info.plist, version 1.4.0 (140).
inline constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>1.4.0</string>
<key>CFBundleVersion</key><string>140</string>
</dict></plist>
)";

inline const MacPermissions kReady{DiskReadStatus::readable, MessagesAutomation::allowed, true};
inline const MacPermissions kNoDisk{DiskReadStatus::denied, MessagesAutomation::allowed, true};

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the event loop until `condition` holds; false after `limit`.
inline bool spinUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testkit::eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return condition();
      },
      limit);
}

// A stand-in agent: `script` at a test bundle's agent path, reading the files
// a test writes beside it. Every such script waits while the file "hold"
// exists, so a test can catch the app while it is busy.
class ScriptedAgent {
 public:
  void hold() const { writeFile(folder_ / "hold", ""); }
  void release() const { fs::remove(folder_ / "hold"); }

 protected:
  ScriptedAgent(const fs::path& bundle, const std::string& script) : folder_(bundle / "Contents/MacOS") {
    writeFile(folder_ / "TidewickAgent", script);
    fs::permissions(folder_ / "TidewickAgent", fs::perms::owner_all);
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
};

// A stand-in agent that prints the file "reply" and exits with the number in
// "status" (else 0); each run adds its arguments to "calls" as one line.
class RecordingAgent : public ScriptedAgent {
 public:
  explicit RecordingAgent(const fs::path& bundle)
      : ScriptedAgent(bundle, R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
while [ -e "$here/hold" ]; do sleep 0.02; done
cat "$here/reply"
exit $(cat "$here/status" 2>/dev/null || echo 0)
)") {}

  void answer(const std::string& reply, int status = 0) const {
    writeFile(folder() / "reply", reply);
    writeFile(folder() / "status", std::to_string(status));
  }
  // The arguments of every run so far, in order, each joined by spaces.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(folder() / "calls"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
};

class AppModelFixture : public ::testing::Test, public AppModelFakes {
 protected:
  AppModelFixture() {
    fs::create_directories(home());
    environment.variables = QProcessEnvironment::systemEnvironment();
    environment.variables.insert(QStringLiteral("HOME"), QString::fromStdString(home().string()));
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path configFolder() const { return home() / ".tidewick"; }
  virtual QString bundle() const { return QString::fromStdString((root_.path() / "Tidewick.app").string()); }
  // The model's HTTPS client: the fake, unless a test talks to the cloud stand-in.
  virtual platform::HttpsClient& httpsClient() { return https; }
  // The model's mail composer: the fake, unless a test runs xdg-email's stand-in.
  virtual platform::MailComposer& mailComposer() { return mail; }
  // The model's preferences: the fake, unless a test reads real domain files.
  virtual platform::Preferences& preferencesStore() { return preferences; }

  platform::PreferencesDomain& standard() {
    standard_ = preferences.domain(platform::kPreferencesDomain);
    return *standard_;
  }
  std::map<QString, platform::PlistValue>& standardValues() {
    return preferences.domains[platform::kPreferencesDomain];
  }
  std::map<QString, platform::PlistValue>& legacyValues() {
    return preferences.domains[platform::kLegacyPreferencesDomain];
  }
  void keychainToken(const QString& service, const QString& token) {
    keychain.items[{service, QStringLiteral("device-token")}] = token.toUtf8();
  }

  AppModel& start() {
    model_.reset();
    AppPlatform platform{.clock = clock,
                         .preferences = preferencesStore(),
                         .keychain = keychain,
                         .keepAwake = keepAwake,
                         .loginItem = loginItem,
                         .workspace = workspace,
                         .mail = mailComposer(),
                         .https = httpsClient(),
                         .environment = environment,
                         .processes = processes,
                         .accessibility = accessibility,
                         .diskRead = *diskRead,
                         .messagesApp = messagesApp,
                         .automation = automation,
                         .computerName = computerName,
                         .fileSystem = fileSystem,
                         .home = home(),
                         .bundle = bundle(),
                         .probeMessagesSetup =
                             [this] {
                               ++setupProbes;
                               return probedSetup;
                             },
                         .readSettingsSender =
                             [this] {
                               ++senderReads;
                               return senderReadSkipped ? std::nullopt : std::optional(settingsSender);
                             },
                         .openMessagesSettings =
                             [this](std::function<void(std::optional<MessagesSettingsSender::Failure>)> done) {
                               settingsOpenings.push_back(std::move(done));
                             },
                         .availableSenderAddresses =
                             [this](std::function<void(MessagesSettingsSender::OptionsResult)> done) {
                               senderListings.push_back(std::move(done));
                             },
                         .selectSender =
                             [this](const QString& address, std::function<void(SenderReadResult)> done) {
                               senderSelections.push_back({address, std::move(done)});
                             }};
    if (quitApp) platform.quit = quitApp;
    model_ = std::make_unique<AppModel>(std::move(platform), updater);
    access_ = std::make_unique<AppModelTestAccess>(*model_);
    return *model_;
  }
  // Starts the model and lets the start-up's first refresh get past its
  // permission check, as it does before the user can act.
  AppModel& startSettled() {
    AppModel& app = start();
    QCoreApplication::processEvents();
    spinUntil([&app] { return !app.checkingMessagesAutomation(); });
    return app;
  }
  AppModel& model() { return *model_; }
  AppModelTestAccess& access() { return *access_; }

  // The Full Disk Access probe reads the home's files; tests that need a
  // refusal point diskRead at diskFake.
  platform::FileDiskReadProbe diskFiles;
  platform::FakeDiskReadProbe diskFake;
  platform::DiskReadProbe* diskRead = &diskFiles;
  // What the readiness probe and the passive sender read answer, and how
  // often they ran; the openings of Messages Settings wait for the test.
  MessagesSetupStatus probedSetup;
  int setupProbes = 0;
  SenderReadResult settingsSender = MessagesSettingsSender::Failure{MessagesSettingsSender::Failure::Kind::settings};
  int senderReads = 0;
  std::vector<std::function<void(std::optional<MessagesSettingsSender::Failure>)>> settingsOpenings;
  // A passive read skipped, as while the app drives Messages Settings.
  bool senderReadSkipped = false;
  // How the model asks the app to quit; none: the platform's default.
  std::function<void()> quitApp;
  // The sender picker's listings and selections, waiting for the test.
  std::vector<std::function<void(MessagesSettingsSender::OptionsResult)>> senderListings;
  std::vector<std::pair<QString, std::function<void(SenderReadResult)>>> senderSelections;

 private:
  testkit::TempDir root_;
  std::unique_ptr<platform::PreferencesDomain> standard_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<AppModelTestAccess> access_;
};

}  // namespace app_model_test
