// The permission monitor on its own: the end of a check as its owner sees it,
// the diagnostics report a consent request waits for, what opening Messages
// Settings reports, and the completed setup.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/permissions/permission_monitor.hpp"
#include "app/platform/fakes/fake_accessibility.hpp"
#include "app/platform/fakes/fake_automation.hpp"
#include "app/platform/fakes/fake_disk_read_probe.hpp"
#include "app/platform/fakes/fake_messages_app.hpp"
#include "app/platform/fakes/fake_preferences.hpp"
#include "app/platform/fakes/fake_workspace.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using Failure = MessagesSettingsSender::Failure;

// The fake probe is keyed by full path: home plus Library/Messages/chat.db, the file whose entry
// decides the monitor's disk access.
const QString kChatDb = QStringLiteral("/home/user/Library/Messages/chat.db");
// The length of 16 keeps the header's trailing zero byte.
const QByteArray kSqliteHeader("SQLite format 3\0", 16);

class PermissionMonitorTest : public ::testing::Test {
 protected:
  // Builds a monitor over the shared fakes. The settings and diagnostics callbacks only store
  // their completions, so each test chooses when and how they finish.
  std::unique_ptr<PermissionMonitor> make() {
    auto monitor = std::make_unique<PermissionMonitor>(PermissionPlatform{
        .accessibility = accessibility,
        .diskRead = disk,
        .automation = automation,
        .messagesApp = messagesApp,
        .workspace = workspace,
        .preferences = preferences,
        .home = "/home/user",
        .openMessagesSettings =
            [this](std::function<void(std::optional<Failure>)> done) { settingsOpenings.push_back(std::move(done)); },
        .reportDiagnostics = [this](std::function<void()> done) { reports.push_back(std::move(done)); }});
    // Every signal, in order, by name.
    PermissionMonitor* m = monitor.get();
    // Every monitor made by one test records into the same events list.
    const auto note = [this](const char* name) { return [this, name] { events.emplace_back(name); }; };
    QObject::connect(m, &PermissionMonitor::checked, note("checked"));
    QObject::connect(m, &PermissionMonitor::diskAccessChanged, note("disk"));
    QObject::connect(m, &PermissionMonitor::hasAccessibilityAccessChanged, note("accessibility"));
    QObject::connect(m, &PermissionMonitor::messagesAutomationChanged, note("automation"));
    QObject::connect(m, &PermissionMonitor::checkingMessagesAutomationChanged, note("checking"));
    QObject::connect(m, &PermissionMonitor::completedPermissionSetupChanged, note("completed"));
    return monitor;
  }
  // Appends done, so the test sees where the caller's completion falls among the signals.
  std::function<void()> noteDone() {
    return [this] { events.emplace_back("done"); };
  }

  platform::FakeAccessibilityTrust accessibility;
  platform::FakeDiskReadProbe disk;
  platform::FakeAutomationPermission automation;
  platform::FakeMessagesApp messagesApp;
  platform::FakeWorkspace workspace;
  platform::FakePreferences preferences;
  std::vector<std::function<void(std::optional<Failure>)>> settingsOpenings;
  std::vector<std::function<void()>> reports;
  std::vector<std::string> events;
};

// checkPermissions announces disk and accessibility at once and sets checking while the automation
// query is out. The automation change, checking cleared, checked and the caller's done follow only
// after automation.answer.
TEST_F(PermissionMonitorTest, ACheckIsOverOnlyOnceTheAutomationAnswerIsIn) {
  auto monitor = make();
  ASSERT_EQ(monitor->diskAccess(), DiskReadStatus::unavailable);
  ASSERT_FALSE(monitor->hasAccessibilityAccess());
  disk.files[kChatDb] = {0, kSqliteHeader};
  accessibility.trusted = true;

  monitor->checkPermissions(noteDone());
  EXPECT_EQ(events, (std::vector<std::string>{"disk", "accessibility", "checking"}));
  ASSERT_TRUE(automation.answer(0, 0));
  EXPECT_EQ(events, (std::vector<std::string>{"disk", "accessibility", "checking", "automation", "checking", "checked",
                                              "done"}));
  EXPECT_EQ(monitor->current(), (MacPermissions{DiskReadStatus::readable, MessagesAutomation::allowed, true}));

  // Nothing changed: no field announces itself, the check still ends.
  events.clear();
  monitor->checkPermissions(noteDone());
  // The fake keeps earlier checks, so the second query is index 1.
  ASSERT_TRUE(automation.answer(1, 0));
  // Change signals fire only when a value differs, so the repeat emits just the checking pair,
  // checked and done.
  EXPECT_EQ(events, (std::vector<std::string>{"checking", "checking", "checked", "done"}));
}

TEST_F(PermissionMonitorTest, AConsentRequestEndsOnlyAfterTheDiagnosticsReport) {
  struct Case {
    const char* name;
    bool running;
    std::optional<bool> activation;  // none: Messages is not activated
    std::optional<int> status;       // none: no consent query
    MessagesAutomation state;
  };
  // A running Messages is asked at once; otherwise it is activated first, and a failed activation
  // skips the query and yields messagesClosed.
  const Case cases[] = {
      {"asked", true, std::nullopt, 0, MessagesAutomation::allowed},
      {"refused now", true, std::nullopt, -1743, MessagesAutomation::denied},
      {"launched first", false, true, -1744, MessagesAutomation::needsConsent},
      {"no Messages", false, false, std::nullopt, MessagesAutomation::messagesClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes outlive each monitor, so their records are cleared before every case.
    automation.checks.clear();
    messagesApp.activations.clear();
    reports.clear();
    messagesApp.isRunning = c.running;
    auto monitor = make();
    bool done = false;
    monitor->requestMessagesAutomation([&] { done = true; });
    if (c.activation) {
      ASSERT_TRUE(messagesApp.answer(0, *c.activation));
    }
    // Activation is requested only in the cases that list its answer.
    EXPECT_EQ(messagesApp.activations.size(), c.activation ? 1u : 0u);
    if (c.status) {
      ASSERT_EQ(automation.checks.size(), 1u);
      EXPECT_TRUE(automation.checks[0].askUser);
      ASSERT_TRUE(automation.answer(0, *c.status));
    } else {
      EXPECT_TRUE(automation.checks.empty());
    }
    EXPECT_EQ(monitor->messagesAutomation(), c.state);
    // In every case one diagnostics report is requested, and the request stays in checking until
    // that report's completion runs.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(monitor->checkingMessagesAutomation());
    EXPECT_FALSE(done);

    // Running the stored completion ends the request: checking turns false and done runs.
    reports[0]();
    EXPECT_FALSE(monitor->checkingMessagesAutomation());
    EXPECT_TRUE(done);
  }
}

// Once a check has returned -1743, a request queries nothing more and asks for no report; it opens
// the Automation privacy pane and calls done at once.
TEST_F(PermissionMonitorTest, ARefusedPermissionOpensItsPaneWithoutAReport) {
  auto monitor = make();
  monitor->checkPermissions();
  ASSERT_TRUE(automation.answer(0, -1743));
  bool done = false;
  monitor->requestMessagesAutomation([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(automation.checks.size(), 1u);
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url.toString(),
            QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"));
  EXPECT_FALSE(monitor->checkingMessagesAutomation());
}

// With Accessibility trusted, the platform opener runs and its failure passes through. Without it,
// Messages is activated instead: success there reports a permission failure, and a failed
// activation reports a settings failure.
TEST_F(PermissionMonitorTest, OpeningMessagesSettingsReportsWhatToShow) {
  struct Case {
    const char* name;
    bool trusted;
    std::optional<Failure> opening;  // the window's answer, when trusted
    bool activated;                  // Messages' answer, when not
    std::optional<Failure> shown;
  };
  const Case cases[] = {
      {"opened", true, std::nullopt, false, std::nullopt},
      {"no tab", true, Failure{Failure::Kind::settingsTab}, false, Failure{Failure::Kind::settingsTab}},
      {"no Accessibility", false, std::nullopt, true, Failure{Failure::Kind::permission}},
      {"no Messages", false, std::nullopt, false, Failure{Failure::Kind::settings}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settingsOpenings.clear();
    messagesApp.activations.clear();
    accessibility.trusted = c.trusted;
    auto monitor = make();
    std::vector<std::optional<Failure>> results;
    monitor->openMessagesSettings([&](std::optional<Failure> failure) { results.push_back(failure); });
    // Nothing is reported until the stored opener or the Messages activation answers.
    EXPECT_TRUE(results.empty());
    if (c.trusted) {
      EXPECT_TRUE(messagesApp.activations.empty());
      ASSERT_EQ(settingsOpenings.size(), 1u);
      settingsOpenings[0](c.opening);
    } else {
      EXPECT_TRUE(settingsOpenings.empty());
      ASSERT_TRUE(messagesApp.answer(0, c.activated));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.shown);
  }
}

// A second record emits nothing. The flag is stored as a boolean true, a new monitor reads it
// back, and the string true is not accepted.
TEST_F(PermissionMonitorTest, TheCompletedSetupIsRecordedOnceAndReadBack) {
  auto monitor = make();
  EXPECT_FALSE(monitor->completedPermissionSetup());
  monitor->recordSetupCompleted();
  monitor->recordSetupCompleted();
  EXPECT_TRUE(monitor->completedPermissionSetup());
  EXPECT_EQ(events, std::vector<std::string>{"completed"});
  EXPECT_EQ(preferences.domains[platform::kPreferencesDomain].at(QStringLiteral("completedPermissionSetup")),
            platform::PlistValue{true});

  // A new monitor over the same preferences reads the stored flag.
  EXPECT_TRUE(make()->completedPermissionSetup());
  preferences.domains[platform::kPreferencesDomain][QStringLiteral("completedPermissionSetup")] =
      platform::PlistValue{QStringLiteral("true")};
  EXPECT_FALSE(make()->completedPermissionSetup());
}

// A fresh monitor starts with disk unavailable and no Accessibility, so permissions are missing.
// The walkthrough is offered only while paired, once, and again after resetWalkthrough.
TEST_F(PermissionMonitorTest, ANewPairingMayOfferTheWalkthroughAgain) {
  auto monitor = make();
  EXPECT_FALSE(monitor->shouldPresentWalkthrough(false));
  EXPECT_TRUE(monitor->shouldPresentWalkthrough(true));
  EXPECT_FALSE(monitor->shouldPresentWalkthrough(true));
  monitor->resetWalkthrough();
  EXPECT_TRUE(monitor->shouldPresentWalkthrough(true));
}

}  // namespace
