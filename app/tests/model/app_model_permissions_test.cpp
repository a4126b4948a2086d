// The model's permission checks, fix-it actions and the opening of Messages
// Settings, on the fake platform.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;
using Failure = MessagesSettingsSender::Failure;

// The explicit length of 16 keeps the trailing NUL, which a plain C-string constructor would drop.
// The table below shows the probe compares all 16 bytes: the 15-byte "SQLite format 3" and 16 NUL
// bytes both come out unavailable.
const std::string kSqliteHeader("SQLite format 3\0", 16);
// The only settings page the consent request opens. In the consent table it is opened just for the
// two cases that end denied.
const QString kAutomationPane =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Automation");
// The permissionActionError set when a fix-it step asks for Messages and the launch answers false.
const QString kMessagesLaunchFailed =
    QStringLiteral("Couldn\u2019t open Messages. Open it from Applications and check again.");
// The lastError seen once all three permissions are granted: the gate then tries to start the
// agent, and this test bundle has no agent executable.
const QString kAgentMissing = QStringLiteral("Tidewick agent is missing from this app.");

class PermissionsTest : public AppModelFixture {
 protected:
  // Disk reads go through diskFake, chat.db starts with a valid header and Messages counts as
  // running. So by default start() finds the database readable and no step has to launch Messages.
  PermissionsTest() {
    diskRead = &diskFake;
    diskFake.files[chatDb()] = {0, QByteArray::fromStdString(kSqliteHeader)};
    messagesApp.isRunning = true;
  }

  // Built under the fixture's home(), so each test gets its own path; diskFake.files and
  // diskFake.probed are keyed by this same string.
  QString chatDb() const { return QString::fromStdString((home() / "Library/Messages/chat.db").string()); }

  // Runs `operation` with a completion and the event loop until it is called.
  static void await(const std::function<void(std::function<void()>)>& operation) {
    // Captured by reference. An operation that calls its completion synchronously sets it before
    // spinUntil runs, and the wait then ends at once.
    bool done = false;
    operation([&] { done = true; });
    // ASSERT_TRUE in a void helper returns only from await. The calling test goes on after a
    // timeout, with the failure already recorded.
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  void check() {
    await([&](auto done) { model().checkPermissions(done); });
  }
  // Lists every request the workspace has seen, in order, whether or not it was answered.
  std::vector<QString> opened() const {
    std::vector<QString> urls;
    for (const auto& request : workspace.requests) urls.push_back(request.url.toString());
    return urls;
  }
};

TEST_F(PermissionsTest, StartUpReadsTheHomesMessagesDatabaseAndProbesTheSetup) {
  probedSetup.signedIn = false;
  // The wall clock stands 42 ms past the fake start, so the account sender check is seen to use
  // the time of start-up.
  clock.setWallMs(platform::FakeClock::kStart + 42);
  AppModel& app = start();
  // Start-up reads only the home's chat.db, exactly once, and probes the Messages setup once; the
  // probed setup is then kept as it is.
  EXPECT_EQ(diskFake.probed, std::vector<QString>{chatDb()});
  EXPECT_EQ(app.diskAccess(), DiskReadStatus::readable);
  EXPECT_EQ(setupProbes, 1);
  EXPECT_EQ(app.messagesSetup(), probedSetup);
  EXPECT_EQ(access().accountSenderCheckedAt(), platform::FakeClock::kStart + 42);
  // Neither a permission query nor the gate runs before the first check.
  EXPECT_TRUE(automation.checks.empty());
  EXPECT_EQ(app.messagesAutomation(), MessagesAutomation::notChecked);
}

TEST_F(PermissionsTest, FullDiskAccessFromTheDatabaseProbe) {
  struct Case {
    int error;
    std::string bytes;
    DiskReadStatus status;
  };
  // Readable needs errno 0 and the full 16-byte header; longer content after the header is fine.
  // EACCES and EPERM mean denied. Any other errno, a short header or a wrong header means
  // unavailable.
  const Case cases[] = {
      {0, kSqliteHeader, DiskReadStatus::readable},
      {0, kSqliteHeader + "rest of the page", DiskReadStatus::readable},
      {EACCES, "", DiskReadStatus::denied},
      {EPERM, "", DiskReadStatus::denied},
      {ENOENT, "", DiskReadStatus::unavailable},
      {EIO, "", DiskReadStatus::unavailable},
      {0, "SQLite format 3", DiskReadStatus::unavailable},  // short
      {0, std::string(16, '\0'), DiskReadStatus::unavailable},
  };
  // A status of 0 answers each automation query at once, so check() finishes without a manual
  // answer.
  automation.autoStatus = 0;
  AppModel& app = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SCOPED_TRACE(c.bytes);
    // One model is reused across the cases. Each check reads the file again and overwrites the
    // previous status.
    diskFake.files[chatDb()] = {c.error, QByteArray::fromStdString(c.bytes)};
    check();
    EXPECT_EQ(app.diskAccess(), c.status);
    EXPECT_EQ(app.canReceiveMessages(), c.status == DiskReadStatus::readable);
    EXPECT_EQ(app.needsFullDiskAccess(), c.status != DiskReadStatus::readable);
  }
}

TEST_F(PermissionsTest, ProbingMessagesAccessChangesNoField) {
  diskFake.files.clear();
  AppModel& app = start();
  ASSERT_EQ(app.diskAccess(), DiskReadStatus::unavailable);
  // The probe returns a bool and stores nothing: after a readable probe, diskAccess keeps the
  // unavailable status from start-up, and no automation query runs.
  EXPECT_FALSE(app.probeMessagesAccess());
  diskFake.files[chatDb()] = {0, QByteArray::fromStdString(kSqliteHeader)};
  EXPECT_TRUE(app.probeMessagesAccess());
  EXPECT_EQ(app.diskAccess(), DiskReadStatus::unavailable);
  EXPECT_TRUE(automation.checks.empty());
}

TEST_F(PermissionsTest, ACheckMeasuresAllThreeWithoutPromptingThenRunsTheGate) {
  // A stored token makes the model paired. The walkthrough signal is raised only for a paired
  // model whose permissions are not ready.
  keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
  int walkthroughs = 0;
  accessibility.trusted = false;
  automation.autoStatus = 0;
  AppModel& app = start();
  // Connected after start(), so a walkthrough raised during start-up is not counted.
  QObject::connect(&app, &AppModel::permissionWalkthroughRequested, &app, [&] { ++walkthroughs; });

  check();
  EXPECT_FALSE(app.hasAccessibilityAccess());
  EXPECT_EQ(app.messagesAutomation(), MessagesAutomation::allowed);
  ASSERT_EQ(automation.checks.size(), 1u);
  EXPECT_EQ(automation.checks[0].bundleIdentifier, QStringLiteral("com.apple.MobileSMS"));
  // The check is passive: it queries the Messages bundle with askUser false and shows no prompt.
  EXPECT_FALSE(automation.checks[0].askUser);
  EXPECT_FALSE(app.checkingMessagesAutomation());
  EXPECT_EQ(walkthroughs, 1);  // paired and not ready
  EXPECT_EQ(app.lastError(), QString());

  // All three granted: the gate starts the agent, which this bundle lacks.
  accessibility.trusted = true;
  check();
  EXPECT_TRUE(app.hasAccessibilityAccess());
  EXPECT_TRUE(app.permissions().ready());
  EXPECT_EQ(app.lastError(), kAgentMissing);
  // The second check is ready, so it raises no new walkthrough; the count stays at one from the
  // first check.
  EXPECT_EQ(walkthroughs, 1);
}

TEST_F(PermissionsTest, OverlappingChecksShareOnePassiveQuery) {
  AppModel& app = start();
  bool first = false;
  bool second = false;
  app.checkPermissions([&] { first = true; });
  // The second check joins the query already out instead of sending its own. Neither completion
  // runs until that query is answered.
  app.checkPermissions([&] { second = true; });
  ASSERT_EQ(automation.checks.size(), 1u);
  EXPECT_TRUE(app.checkingMessagesAutomation());
  EXPECT_FALSE(first || second);

  // Answers query 0 with status -1744. The expectations below show it maps to needsConsent, and
  // both waiting completions run.
  ASSERT_TRUE(automation.answer(0, -1744));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(app.messagesAutomation(), MessagesAutomation::needsConsent);
  EXPECT_FALSE(app.checkingMessagesAutomation());

  // Once it has ended, the next check asks again.
  app.checkPermissions();
  EXPECT_EQ(automation.checks.size(), 2u);
}

TEST_F(PermissionsTest, APassiveCheckDuringAConsentRequestKeepsTheStateAndDoesNotWait) {
  AppModel& app = start();
  app.requestMessagesAutomation();
  ASSERT_EQ(automation.checks.size(), 1u);
  EXPECT_TRUE(automation.checks[0].askUser);
  EXPECT_TRUE(app.checkingMessagesAutomation());

  bool checked = false;
  // A passive check made while a prompting request is out completes at once. It sends no query and
  // leaves the state notChecked until the prompt is answered.
  app.checkPermissions([&] { checked = true; });
  EXPECT_TRUE(checked);
  EXPECT_EQ(automation.checks.size(), 1u);
  EXPECT_EQ(app.messagesAutomation(), MessagesAutomation::notChecked);

  ASSERT_TRUE(automation.answer(0, 0));
  EXPECT_EQ(app.messagesAutomation(), MessagesAutomation::allowed);
  EXPECT_FALSE(app.checkingMessagesAutomation());
}

TEST_F(PermissionsTest, AConsentRequestDuringAPassiveCheckDoesNothing) {
  AppModel& app = start();
  app.checkPermissions();
  bool requested = false;
  // Its completion still runs at once, but nothing is activated or opened, and the passive query
  // stays the only one.
  app.requestMessagesAutomation([&] { requested = true; });
  EXPECT_TRUE(requested);
  ASSERT_EQ(automation.checks.size(), 1u);
  EXPECT_FALSE(automation.checks[0].askUser);
  EXPECT_TRUE(messagesApp.activations.empty());
  EXPECT_TRUE(workspace.requests.empty());
}

TEST_F(PermissionsTest, TheConsentRequest) {
  struct Case {
    const char* name;
    MessagesAutomation before;
    bool running;
    // The empty optional means Messages is never activated in that case.
    std::optional<bool> launches;  // the answer to opening Messages, when it is opened
    std::optional<int> status;     // the answer of the prompting query, when one is made
    MessagesAutomation after;
    bool automationPane;
  };
  // Trace for "Messages opened first": state notChecked, not running, the launch answers true,
  // then the prompting query answers 0 → allowed, and no pane opens. For "refused before", a
  // denied state opens the Automation pane with no query at all.
  const Case cases[] = {
      {"refused before", MessagesAutomation::denied, true, {}, {}, MessagesAutomation::denied, true},
      {"refused now", MessagesAutomation::needsConsent, true, {}, -1743, MessagesAutomation::denied, true},
      {"granted", MessagesAutomation::needsConsent, true, {}, 0, MessagesAutomation::allowed, false},
      {"Messages opened first", MessagesAutomation::notChecked, false, true, 0, MessagesAutomation::allowed, false},
      {"no Messages", MessagesAutomation::needsConsent, false, false, {}, MessagesAutomation::messagesClosed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    automation.checks.clear();
    workspace.requests.clear();
    messagesApp.activations.clear();
    messagesApp.isRunning = c.running;
    messagesApp.autoAnswer = c.launches;
    automation.autoStatus = c.status;
    workspace.autoAnswer = true;
    // startSettled runs the start-up check, whose automation query is then dropped from the
    // record.
    AppModel& app = startSettled();
    automation.checks.clear();  // the start-up's own
    // Set after start-up so the request begins from the case's state and not the one the start-up
    // check found.
    access().setMessagesAutomation(c.before);

    await([&](auto done) { app.requestMessagesAutomation(done); });
    EXPECT_EQ(app.messagesAutomation(), c.after);
    EXPECT_FALSE(app.checkingMessagesAutomation());
    // Messages is activated only in the cases whose launch answer is set, i.e. when it was not
    // running.
    EXPECT_EQ(messagesApp.activations.size(), c.launches ? 1u : 0u);
    ASSERT_EQ(automation.checks.size(), c.status ? 1u : 0u);
    if (c.status) {
      EXPECT_TRUE(automation.checks[0].askUser);
    }
    // No case sets permissionActionError, even "no Messages", which ends in messagesClosed.
    EXPECT_EQ(opened(), c.automationPane ? std::vector<QString>{kAutomationPane} : std::vector<QString>{});
    EXPECT_EQ(app.permissionActionError(), std::nullopt);
  }
}

TEST_F(PermissionsTest, FixItActionsThenAFullCheck) {
  struct Case {
    const char* name;
    MacPermission permission;
    DiskReadStatus disk;
    MessagesAutomation state;
    bool opensMessages;
    const char* pane;  // the settings page opened, if any
    bool asksConsent;
  };
  // "database missing" and the two unopened-automation states try to bring up Messages. "disk
  // refused" and "accessibility" open their Privacy pane. Only "needs consent" makes the prompting
  // query.
  const Case cases[] = {
      {"database missing", MacPermission::disk, DiskReadStatus::unavailable, MessagesAutomation::allowed, true, nullptr,
       false},
      {"disk refused", MacPermission::disk, DiskReadStatus::denied, MessagesAutomation::allowed, false,
       "Privacy_AllFiles", false},
      {"Messages closed", MacPermission::automation, DiskReadStatus::readable, MessagesAutomation::messagesClosed, true,
       nullptr, false},
      {"automation unavailable", MacPermission::automation, DiskReadStatus::readable, MessagesAutomation::unavailable,
       true, nullptr, false},
      {"automation needs consent", MacPermission::automation, DiskReadStatus::readable,
       MessagesAutomation::needsConsent, false, nullptr, true},
      {"accessibility", MacPermission::accessibility, DiskReadStatus::readable, MessagesAutomation::allowed, false,
       "Privacy_Accessibility", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    automation.checks.clear();
    workspace.requests.clear();
    messagesApp.activations.clear();
    messagesApp.autoAnswer = true;
    automation.autoStatus = 0;
    workspace.autoAnswer = true;
    AppModel& app = startSettled();
    automation.checks.clear();  // the start-up's own
    access().setPermissions({c.disk, c.state, false});
    // Taken after start-up, so the check below shows the step's closing full check reading the
    // database exactly once.
    const std::size_t probes = diskFake.probed.size();

    await([&](auto done) { app.performPermissionStep(c.permission, done); });
    EXPECT_EQ(messagesApp.activations.size(), c.opensMessages ? 1u : 0u);
    EXPECT_EQ(opened(),
              c.pane ? std::vector<QString>{QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") +
                                            QString::fromLatin1(c.pane)}
                     : std::vector<QString>{});
    // The consent query prompts; the full check that ends every action does not.
    ASSERT_EQ(automation.checks.size(), c.asksConsent ? 2u : 1u);
    if (c.asksConsent) {
      EXPECT_TRUE(automation.checks[0].askUser);
    }
    EXPECT_FALSE(automation.checks.back().askUser);
    EXPECT_EQ(diskFake.probed.size(), probes + 1);
    // autoStatus 0 makes that closing check report allowed, whatever state the case seeded.
    EXPECT_EQ(app.messagesAutomation(), MessagesAutomation::allowed);
    EXPECT_EQ(app.permissionActionError(), std::nullopt);
  }
}

TEST_F(PermissionsTest, AFixItThatCannotOpenMessagesSaysSoAndStillChecks) {
  messagesApp.autoAnswer = false;
  // Only the closing full check sees this status; the test asserts the launch error and the check
  // count, not the resulting automation state.
  automation.autoStatus = -600;
  AppModel& app = start();
  // Both the unavailable database and the messagesClosed state send their fix-it steps to
  // Messages, whose launch is set to fail.
  access().setPermissions({DiskReadStatus::unavailable, MessagesAutomation::messagesClosed, true});
  for (const MacPermission permission : {MacPermission::disk, MacPermission::automation}) {
    automation.checks.clear();
    await([&](auto done) { app.performPermissionStep(permission, done); });
    EXPECT_EQ(app.permissionActionError(), std::optional<QString>(kMessagesLaunchFailed));
    EXPECT_EQ(automation.checks.size(), 1u);  // the full check
  }
  // One activation per step, and no settings page is requested in either.
  EXPECT_EQ(messagesApp.activations.size(), 2u);
  EXPECT_TRUE(workspace.requests.empty());
  // The next action starts clean.
  workspace.autoAnswer = true;
  await([&](auto done) { app.performPermissionStep(MacPermission::accessibility, done); });
  EXPECT_EQ(app.permissionActionError(), std::nullopt);
}

TEST_F(PermissionsTest, ASettingsPageThatCannotOpenLeavesTheWayThere) {
  struct Case {
    MacPermission permission;
    const char* text;
  };
  const Case cases[] = {
      {MacPermission::disk,
       "Open System Settings \u2192 Privacy & Security \u2192 Full Disk Access, then check again."},
      {MacPermission::automation,
       "Open System Settings \u2192 Privacy & Security \u2192 Automation, then check again."},
      {MacPermission::accessibility,
       "Open System Settings \u2192 Privacy & Security \u2192 Accessibility or Device Control and Data Access, then "
       "check again."},
  };
  AppModel& app = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    workspace.requests.clear();
    // The request is recorded at once, but its result arrives only when workspace.answer is
    // called.
    app.openPermissionSettings(c.permission);
    ASSERT_EQ(workspace.requests.size(), 1u);
    EXPECT_EQ(workspace.requests[0].url.toString(),
              QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + pane(c.permission));
    // A page that fails to open leaves written directions to it as the error.
    workspace.answer(0, false);
    EXPECT_EQ(app.permissionActionError(), std::optional<QString>(QString::fromUtf8(c.text)));

    // Opening it again clears the error at once; an opened page sets none.
    app.openPermissionSettings(c.permission);
    EXPECT_EQ(app.permissionActionError(), std::nullopt);
    // Answers the second request. A successful opening leaves the error that the new attempt
    // already cleared.
    workspace.answer(1, true);
    EXPECT_EQ(app.permissionActionError(), std::nullopt);
  }
}

TEST_F(PermissionsTest, OpeningMessagesSettings) {
  // The text of a permission failure is also what the untrusted path shows once Messages has come
  // forward.
  const QString permissionText = Failure{Failure::Kind::permission}.message();
  const QString settingsText = QStringLiteral("Open Messages \u2192 Settings \u2192 iMessage, then try again.");
  struct Case {
    const char* name;
    bool trusted;
    std::optional<Failure> opening;  // the Settings window's answer (trusted only)
    std::optional<bool> launches;    // Messages' answer (not trusted only)
    QString lastError;
    bool readsSender;
  };
  // Success keeps lastError as it was ("earlier") and reads the sender once. Each failure replaces
  // lastError. The menu case carries its status into the support code, hence the double hyphen
  // from the negative value.
  const Case cases[] = {
      {"opened", true, std::nullopt, {}, QStringLiteral("earlier"), true},
      {"no iMessage tab",
       true,
       Failure{Failure::Kind::settingsTab},
       {},
       QStringLiteral("Couldn't open the iMessage settings tab. Support code: MSG-SET-02."),
       false},
      {"menu press refused",
       true,
       Failure::menuAction(-25212),
       {},
       QStringLiteral("Couldn't open the address menu in Messages. Support code: MSG-MENU--25212."),
       false},
      {"no Accessibility: Messages comes forward", false, {}, true, permissionText, false},
      {"no Accessibility and no Messages", false, {}, false, settingsText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settingsOpenings.clear();
    messagesApp.activations.clear();
    senderReads = 0;
    accessibility.trusted = c.trusted;
    // The address the sender read returns after a successful opening.
    settingsSender = QStringLiteral("me@icloud.com");
    AppModel& app = start();
    // Set after start() so each case can show whether its path keeps or replaces this error.
    access().setLastError(QStringLiteral("earlier"));

    app.openMessagesSettings();
    if (c.trusted) {
      ASSERT_EQ(settingsOpenings.size(), 1u);
      EXPECT_TRUE(messagesApp.activations.empty());
      // Runs the captured completion with the case's failure; nullopt stands for a successful
      // opening.
      settingsOpenings[0](c.opening);
    } else {
      EXPECT_TRUE(settingsOpenings.empty());
      ASSERT_EQ(messagesApp.activations.size(), 1u);
      messagesApp.answer(0, *c.launches);
    }
    EXPECT_EQ(app.lastError(), c.lastError);
    EXPECT_EQ(senderReads, c.readsSender ? 1 : 0);
    if (c.readsSender) {
      // The address read after opening is seen at once as the current sending address.
      EXPECT_EQ(app.senderObservation().currentAddress(clock.wallMs()),
                std::optional<QString>(QStringLiteral("me@icloud.com")));
    }
  }
}

TEST_F(PermissionsTest, SignInIsNeededOnlyWhenTheProbeFoundMessagesSignedOut) {
  // Only a probe that found Messages signed out (false) needs sign-in; an unknown result (nullopt)
  // does not.
  const std::pair<std::optional<bool>, bool> cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  AppModel& app = start();
  // With every permission ready, needsAttention follows the sign-in flag alone.
  access().setPermissions(kReady);
  for (const auto& [signedIn, needed] : cases) {
    MessagesSetupStatus setup;
    setup.signedIn = signedIn;
    access().setMessagesSetup(setup);
    EXPECT_EQ(app.needsIMessageSignIn(), needed);
    EXPECT_EQ(app.needsAttention(), needed);
  }
}

}  // namespace
