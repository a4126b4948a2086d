/*
 * Tests PermissionsPanel, a step-by-step view of three Mac permissions, and
 * PermissionWindowContent, which binds that view to the app model. The PermissionsPanel tests feed
 * Inputs (permissions, repairing flag, checking flag and an optional action error). They then
 * check the leading step's title, detail and action button, the three per-permission row values,
 * and which Actions callbacks run. The fixture tests start the model with file reads, automation
 * checks, accessibility trust and workspace opens scripted per test. They walk the content through
 * checks and grants as those answers arrive.
 */
#include "app/ui/permissions/permissions_panel.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <cerrno>

#include <string>
#include <vector>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/permissions/permission_window_content.hpp"

namespace {

using namespace view_test;
using D = DiskReadStatus;
using A = MessagesAutomation;

// Expected detail texts for the steps. Each must match a label's full text exactly.
const QString kDiskDetail = QStringLiteral(
    "Turn on Tidewick in Full Disk Access to sync replies and verify sends. If macOS asks you to quit and reopen "
    "Tidewick, setup will resume here.");
const QString kDiskUnverified = QStringLiteral(
    "Tidewick couldn’t verify the Messages database. Open Messages, finish signing in, then check again.");
const QString kAllowDetail =
    QStringLiteral("Allow Tidewick to control Messages so it can send messages from your CRM.");
const QString kAccessibilityDetail = QStringLiteral(
    "Turn on Tidewick under Accessibility or Device Control and Data Access so it can select a sending address in "
    "Messages.");

// Logs each callback; perform and openSettings entries carry the permission's raw name, such as
// "Messages Automation".
struct Recorder {
  std::vector<std::string> calls;
  PermissionsPanel::Actions actions() {
    return {[this](MacPermission p) { calls.push_back("perform " + toRaw(p).toStdString()); },
            [this](MacPermission p) { calls.push_back("openSettings " + toRaw(p).toStdString()); },
            [this] { calls.push_back("refresh"); }, [this] { calls.push_back("done"); }};
  }
};

// The step rows' accessibility values, in list order.
std::vector<QString> rowValues(const PermissionsPanel& panel) {
  // Only visible buttons whose accessible name starts with "Open " count as rows. Their accessible
  // description holds "Allowed" or "Required", so each case expects exactly three entries.
  std::vector<QString> values;
  for (const auto* row : visibleButtons(panel)) {
    if (row->accessibleName().startsWith(QStringLiteral("Open "))) values.push_back(row->accessibleDescription());
  }
  return values;
}

// Rows always follow each permission. The leading step is the first missing one in the order disk,
// automation, accessibility. An unverified disk read asks to open Messages instead of settings.
// Checking disables only the automation action, and only while automation has not been checked.
TEST(PermissionsPanel, CurrentStepByState) {
  const struct {
    MacPermissions permissions;
    bool checking;
    const char* title;
    QString detail;
    const char* action;
    bool actionEnabled;
    std::vector<const char*> rows;
  } cases[] = {
      {{D::unavailable, A::allowed, true},
       false,
       "Read Messages on this Mac",
       kDiskUnverified,
       "Open Messages",
       true,
       {"Required", "Allowed", "Allowed"}},
      {{D::denied, A::allowed, true},
       true,
       "Read Messages on this Mac",
       kDiskDetail,
       "Open Full Disk Access",
       true,
       {"Required", "Allowed", "Allowed"}},
      // The first missing permission leads even when a later one is missing too.
      {{D::denied, A::allowed, false},
       false,
       "Read Messages on this Mac",
       kDiskDetail,
       "Open Full Disk Access",
       true,
       {"Required", "Allowed", "Required"}},
      {{D::readable, A::needsConsent, true},
       false,
       "Send through Messages",
       kAllowDetail,
       "Allow Messages…",
       true,
       {"Allowed", "Required", "Allowed"}},
      {{D::readable, A::notChecked, true},
       true,
       "Send through Messages",
       kAllowDetail,
       "Allow Messages…",
       false,
       {"Allowed", "Required", "Allowed"}},
      {{D::readable, A::denied, true},
       false,
       "Send through Messages",
       QStringLiteral("Open Automation, expand Tidewick, and turn on Messages."),
       "Open Automation",
       true,
       {"Allowed", "Required", "Allowed"}},
      {{D::readable, A::messagesClosed, true},
       false,
       "Send through Messages",
       QStringLiteral("Open Messages so Tidewick can check whether it has permission to send."),
       "Open Messages",
       true,
       {"Allowed", "Required", "Allowed"}},
      {{D::readable, A::unavailable, true},
       false,
       "Send through Messages",
       QStringLiteral("Tidewick couldn’t verify permission to control Messages. Open Messages and check again."),
       "Open Messages",
       true,
       {"Allowed", "Required", "Allowed"}},
      {{D::readable, A::allowed, false},
       true,
       "Use Messages controls",
       kAccessibilityDetail,
       "Open System Settings",
       true,
       {"Allowed", "Allowed", "Required"}},
  };
  Recorder recorder;
  // A single panel built from default inputs is reused. Each setInputs passes repairing false, so
  // the caption must read "Set up this Mac".
  PermissionsPanel panel({}, recorder.actions());
  for (const auto& c : cases) {
    panel.setInputs({c.permissions, false, c.checking, std::nullopt});
    draw(panel);
    const std::string name = c.title + std::string(" / ") + c.action;
    EXPECT_NE(label(panel, QStringLiteral("Set up this Mac")), nullptr) << name;
    EXPECT_NE(label(panel, QString::fromUtf8(c.title)), nullptr) << name;
    const QLabel* detail = label(panel, c.detail);
    ASSERT_NE(detail, nullptr) << name;
    EXPECT_TRUE(detail->wordWrap());
    QAbstractButton* action = button(panel, QString::fromUtf8(c.action));
    ASSERT_NE(action, nullptr) << name;
    EXPECT_EQ(action->isEnabled(), c.actionEnabled) << name;
    // Check again and the rows stay usable while Automation is checked.
    EXPECT_TRUE(button(panel, QStringLiteral("Check again"))->isEnabled()) << name;
    std::vector<QString> rows;
    for (const char* value : c.rows) rows.push_back(QString::fromUtf8(value));
    EXPECT_EQ(rowValues(panel), rows) << name;
    // Done appears only once every permission is granted.
    EXPECT_EQ(button(panel, QStringLiteral("Done")), nullptr) << name;
  }
}

TEST(PermissionsPanel, ButtonsCallTheHost) {
  Recorder recorder;
  PermissionsPanel panel({{D::readable, A::needsConsent, false}, false, false, std::nullopt}, recorder.actions());
  draw(panel);
  // The step's action calls perform, and Check again calls refresh.
  button(panel, QStringLiteral("Allow Messages…"))->click();
  button(panel, QStringLiteral("Check again"))->click();
  // Rows open their pages, granted or not.
  for (const auto* name :
       {"Open Full Disk Access settings", "Open Messages Automation settings", "Open Accessibility settings"}) {
    // Each row opens its settings page whether or not the permission is granted, in the order
    // clicked.
    for (auto* row : visibleButtons(panel)) {
      if (row->accessibleName() == QString::fromUtf8(name)) row->click();
    }
  }
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"perform Messages Automation", "refresh", "openSettings Full Disk Access",
                                      "openSettings Messages Automation", "openSettings Accessibility"}));
}

// With everything granted, repairing and checking make no difference: all four combinations show
// the passed form at a fixed 590 by 265 size with no Check again button. Done fires once per
// panel, four times in all.
TEST(PermissionsPanel, AllGrantedShowsThePassedForm) {
  Recorder recorder;
  for (const bool repairing : {false, true}) {
    for (const bool checking : {false, true}) {
      PermissionsPanel panel({{D::readable, A::allowed, true}, repairing, checking, std::nullopt}, recorder.actions());
      draw(panel);
      EXPECT_NE(label(panel, QStringLiteral("All permission checks passed")), nullptr);
      EXPECT_NE(label(panel, QStringLiteral("Select a permission to review it in System Settings.")), nullptr);
      EXPECT_EQ(button(panel, QStringLiteral("Check again")), nullptr);
      EXPECT_EQ(rowValues(panel), (std::vector<QString>(3, QStringLiteral("Allowed"))));
      EXPECT_EQ(panel.size(), QSize(590, 265));
      button(panel, QStringLiteral("Done"))->click();
    }
  }
  EXPECT_EQ(recorder.calls, std::vector<std::string>(4, "done"));
}

TEST(PermissionsPanel, RepairingChangesOnlyTheCaption) {
  Recorder recorder;
  // Repairing swaps only the caption to "Review permissions"; the missing disk step and its action
  // stay.
  PermissionsPanel panel({{D::denied, A::allowed, true}, true, false, std::nullopt}, recorder.actions());
  draw(panel);
  EXPECT_NE(label(panel, QStringLiteral("Review permissions")), nullptr);
  EXPECT_EQ(label(panel, QStringLiteral("Set up this Mac")), nullptr);
  EXPECT_NE(button(panel, QStringLiteral("Open Full Disk Access")), nullptr);
}

TEST(PermissionsPanel, ActionErrorUnderEitherForm) {
  const QString error =
      QStringLiteral("Open System Settings → Privacy & Security → Full Disk Access, then check again.");
  Recorder recorder;
  for (const MacPermissions& permissions :
       {MacPermissions{D::readable, A::allowed, true}, MacPermissions{D::denied, A::allowed, true}}) {
    // The error line must sit below the bottom button of whichever form shows: Done when ready,
    // otherwise Check again. The test compares the label's top edge with the button's bottom edge
    // in panel coordinates.
    PermissionsPanel panel({permissions, false, false, error}, recorder.actions());
    draw(panel);
    const QLabel* shown = label(panel, error);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->palette().color(QPalette::WindowText), kSystemRed.resolve());
    const auto* below = button(panel, permissions.ready() ? QStringLiteral("Done") : QStringLiteral("Check again"));
    EXPECT_GE(shown->mapTo(&panel, QPoint()).y(), below->mapTo(&panel, QPoint(0, below->height())).y());
  }
  // An empty error is still an error line; none is none.
  PermissionsPanel empty({{D::denied, A::allowed, true}, false, false, QString()}, recorder.actions());
  PermissionsPanel none({{D::denied, A::allowed, true}, false, false, std::nullopt}, recorder.actions());
  const auto redLines = [](const PermissionsPanel& panel) {
    int count = 0;
    for (const auto* shown : panel.findChildren<QLabel*>()) {
      count += shown->isVisibleTo(&panel) && shown->palette().color(QPalette::WindowText) == kSystemRed.resolve();
    }
    return count;
  };
  // An empty string still produces one red line, while nullopt produces none.
  EXPECT_EQ(redLines(empty), 1);
  EXPECT_EQ(redLines(none), 0);
}

class PermissionWindowContentTest : public app_model_test::AppModelFixture {
 protected:
  // Points the model's disk reader at this fixture's scripted file table and marks Messages as
  // running.
  PermissionWindowContentTest() {
    diskRead = &diskFake;
    messagesApp.isRunning = true;
  }
  // The chat.db path under the test home, which is the key the disk reader looks up.
  QString chatDb() const { return QString::fromStdString((home() / "Library/Messages/chat.db").string()); }
  // Scripts the next read of chat.db to return this error code and these bytes.
  void setDisk(int error, const std::string& bytes) {
    diskFake.files[chatDb()] = {error, QByteArray::fromStdString(bytes)};
  }
  std::vector<QString> opened() const {
    std::vector<QString> urls;
    for (const auto& request : workspace.requests) urls.push_back(request.url.toString());
    return urls;
  }
};

TEST_F(PermissionWindowContentTest, WalksThroughWhatThePlatformAnswers) {
  using app_model_test::spinUntil;
  // Every settings URL opened here shares this prefix and differs only in the anchor after it.
  const QString pane = QStringLiteral("x-apple.systempreferences:com.apple.preference.security?");
  // Reading chat.db fails with EACCES, accessibility is trusted, and automation checks answer 0 at
  // once. After Check again only disk access is missing, and automation reads as allowed.
  setDisk(EACCES, "");
  accessibility.trusted = true;
  automation.autoStatus = 0;
  start();
  int closed = 0;
  PermissionWindowContent content(model(), [&closed] { ++closed; });
  draw(content);

  button(content, QStringLiteral("Check again"))->click();
  ASSERT_TRUE(spinUntil([&] { return model().messagesAutomation() == A::allowed; }));
  EXPECT_NE(label(content, QStringLiteral("Read Messages on this Mac")), nullptr);
  button(content, QStringLiteral("Open Full Disk Access"))->click();
  ASSERT_TRUE(spinUntil([&] { return !workspace.requests.empty(); }));
  EXPECT_EQ(opened(), std::vector<QString>{pane + QStringLiteral("Privacy_AllFiles")});
  // The page cannot open here: the way there shows under the step.
  ASSERT_TRUE(workspace.answer(0, false));
  const QString wayThere =
      QStringLiteral("Open System Settings → Privacy & Security → Full Disk Access, then check again.");
  ASSERT_TRUE(spinUntil([&] { return label(content, wayThere) != nullptr; }));

  // Full Disk Access granted, Automation waiting for consent.
  setDisk(0, std::string("SQLite format 3\0", 16));
  automation.autoStatus = std::optional<int>(-1744);
  button(content, QStringLiteral("Check again"))->click();
  ASSERT_TRUE(spinUntil([&] { return model().messagesAutomation() == A::needsConsent; }));
  QAbstractButton* allow = button(content, QStringLiteral("Allow Messages…"));
  ASSERT_NE(allow, nullptr);
  // With no automatic status, the consent check stays pending until answered by hand below.
  automation.autoStatus.reset();
  const std::size_t checks = automation.checks.size();
  allow->click();
  ASSERT_TRUE(spinUntil([&] { return automation.checks.size() > checks; }));
  // The Allow click must run a check that asks the user.
  EXPECT_TRUE(automation.checks.back().askUser);
  // While the request runs only the Automation button waits.
  EXPECT_FALSE(allow->isEnabled());
  EXPECT_TRUE(button(content, QStringLiteral("Check again"))->isEnabled());
  // Answers the pending check, then lets later checks answer 0 automatically so the content can
  // reach the passed form.
  ASSERT_TRUE(automation.answer(automation.checks.size() - 1, 0));
  automation.autoStatus = 0;
  ASSERT_TRUE(spinUntil([&] { return label(content, QStringLiteral("All permission checks passed")) != nullptr; }));

  // A granted permission's row still opens its page.
  workspace.requests.clear();
  for (auto* row : visibleButtons(content)) {
    if (row->accessibleName() == QStringLiteral("Open Accessibility settings")) row->click();
  }
  EXPECT_EQ(opened(), std::vector<QString>{pane + QStringLiteral("Privacy_Accessibility")});
  button(content, QStringLiteral("Done"))->click();
  EXPECT_EQ(closed, 1);
}

TEST_F(PermissionWindowContentTest, CaptionAndErrorFollowTheModel) {
  start();
  PermissionWindowContent content(model(), [] {});
  draw(content);
  // access() assignments update the content directly, with no redraw. Completing setup switches
  // the caption to repairing, checking disables Allow, and an action error appears as a label.
  access().assignPermissions({D::readable, A::needsConsent, true});
  EXPECT_NE(label(content, QStringLiteral("Set up this Mac")), nullptr);
  access().assignCompletedPermissionSetup(true);
  EXPECT_NE(label(content, QStringLiteral("Review permissions")), nullptr);
  access().assignCheckingMessagesAutomation(true);
  EXPECT_FALSE(button(content, QStringLiteral("Allow Messages…"))->isEnabled());
  const QString error = QStringLiteral("Couldn’t open Messages. Open it from Applications and check again.");
  access().assignPermissionActionError(error);
  EXPECT_NE(label(content, error), nullptr);
}

}  // namespace
