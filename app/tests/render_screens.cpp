// Renders the menu-bar panel, the paired-Mac menu and the permissions window
// in each of their states to PNG files, each from an app model on the fake
// platform put into that state. scripts/screens.sh runs it under Xvfb, so the
// files show what the desktop's window system draws.
//
//   tidewick-render-screens OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/tests/app_model_fixture.hpp"
#include "app/tests/review_screens.hpp"
#include "app/tests/widget_helpers.hpp"
#include "app/ui/permission_window_content.hpp"
#include "app/ui/setup_panel.hpp"

namespace {

using app_model_test::kReady;
using D = DiskReadStatus;
using A = MessagesAutomation;

// The test fixture's model and fakes, used outside a test.
class Harness final : public app_model_test::AppModelFixture {
 public:
  // A paired harness starts with a device token in the fake keychain; an unpaired one starts
  // without one.
  explicit Harness(bool paired) {
    if (paired) keychainToken(AppModel::keychainService, QStringLiteral("device-token-1"));
    start();
  }
  void TestBody() override {}
  using AppModelFixture::access;
  using AppModelFixture::model;
};

enum class View { panel, permissions };

// `paired` chooses how the harness starts, `view` chooses the widget, and `state` sets the model's
// fields through access() after start.
struct Screen {
  const char* name;
  View view;
  bool paired;
  std::function<void(Harness&)> state;
  bool dark = false;
};

// The base for the connected and menu states: permissions ready, an account name, a conversations
// page, status "Connected" and online. The menu states each change one thing on top of it.
void connectedAccount(Harness& h) {
  h.access().assignPermissions(kReady);
  h.access().assignAccountName(QStringLiteral("Harbor Dental – Downtown"));
  h.access().assignConversationsURL(QStringLiteral("https://app.example.com/v2/location/abc/conversations"));
  h.access().assignStatus(QStringLiteral("Connected"));
  h.access().assignOnline(true);
}

// Sets only the permission triple; every other field keeps the value the harness started with.
void permissions(Harness& h, MacPermissions permissions) { h.access().assignPermissions(permissions); }

const std::vector<Screen>& screens() {
  // Built once on first call. The order of entries is the order in which files are written.
  static const std::vector<Screen> all = {
      // The panel.
      {"panel-unpaired", View::panel, false, [](Harness&) {}},
      {"panel-unpaired-error", View::panel, false,
       [](Harness& h) {
         h.model().setPairingCode(QStringLiteral("482 193"));
         h.access().assignLastError(QStringLiteral(
             "That pairing code has expired or was already used. Create a new code in your CRM and enter it here."));
       }},
      {"panel-pairing", View::panel, false,
       [](Harness& h) {
         h.model().setPairingCode(QStringLiteral("482193"));
         h.access().assignPairing(true);
       }},
      {"panel-connected", View::panel, true, connectedAccount},
      {"panel-connected-dark", View::panel, true, connectedAccount, true},
      {"panel-needs-attention", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         permissions(h, {D::denied, A::allowed, true});
       }},
      // The paired-Mac menu's states.
      {"menu-review-1", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.model().setPendingReviewCount(1);
       }},
      {"menu-review-12", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.model().setPendingReviewCount(12);
       }},
      {"menu-count-unavailable", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         // Twelve are pending, but the counts are marked unavailable.
         h.model().setPendingReviewCount(12);
         h.access().assignSyncCountsUnavailable(true);
       }},
      {"menu-no-conversations-page", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         // An empty URL removes the conversations page.
         h.access().assignConversationsURL(QString());
       }},
      {"menu-offline", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.access().assignOnline(false);
         h.access().assignStatus(QStringLiteral("Connection status unavailable"));
       }},
      {"menu-pairing", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.access().assignPairing(true);
       }},
      // The permissions window, each permission missing in turn.
      {"permissions-disk-denied", View::permissions, true, [](Harness& h) { permissions(h, {D::denied, A::allowed, true}); }},
      {"permissions-disk-unavailable", View::permissions, true,
       [](Harness& h) { permissions(h, {D::unavailable, A::allowed, true}); }},
      {"permissions-disk-and-accessibility", View::permissions, true,
       [](Harness& h) { permissions(h, {D::denied, A::allowed, false}); }},
      {"permissions-automation-consent", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::needsConsent, true}); }},
      {"permissions-automation-checking", View::permissions, true,
       [](Harness& h) {
         permissions(h, {D::readable, A::notChecked, true});
         // Automation is not yet checked while a check is marked in progress.
         h.access().assignCheckingMessagesAutomation(true);
       }},
      {"permissions-automation-denied", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::denied, true}); }},
      {"permissions-automation-messages-closed", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::messagesClosed, true}); }},
      {"permissions-automation-unavailable", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::unavailable, true}); }},
      {"permissions-accessibility", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::allowed, false}); }},
      {"permissions-repairing", View::permissions, true,
       [](Harness& h) {
         permissions(h, {D::readable, A::allowed, false});
         // Accessibility is still missing after the setup was marked completed.
         h.access().assignCompletedPermissionSetup(true);
       }},
      {"permissions-action-error", View::permissions, true,
       [](Harness& h) {
         permissions(h, {D::denied, A::allowed, true});
         h.access().assignPermissionActionError(
             QStringLiteral("Open System Settings → Privacy & Security → Full Disk Access, then check again."));
       }},
      {"permissions-all-granted", View::permissions, true, [](Harness& h) { permissions(h, kReady); }},
      {"permissions-all-granted-dark", View::permissions, true, [](Harness& h) { permissions(h, kReady); }, true},
  };
  return all;
}

// What the window system shows of `widget`; the widget's own drawing where
// the platform cannot read the screen back.
QImage capture(QWidget& widget) {
  // Sizes the widget to its contents, since these widgets have no fixed size. It then shows it at
  // (0, 0) and waits 200 ms after exposure so drawing can settle. The window system's picture
  // comes first, and the widget's own rendering is used when the grab is null. Unlike the review
  // driver's capture, a window that is not exposed is only reported.
  widget.adjustSize();
  widget.move(0, 0);
  widget.show();
  if (!QTest::qWaitForWindowExposed(&widget)) std::fprintf(stderr, "window not exposed\n");
  QTest::qWait(200);
  QImage image;
  if (QScreen* screen = widget.screen()) image = screen->grabWindow(widget.winId()).toImage();
  if (image.isNull()) image = widget.grab().toImage();
  return image;
}

}  // namespace

// Exits with 2 on a wrong argument count and with 1 if the folder cannot be made. Otherwise it
// renders every state and exits with 1 if any picture failed.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tidewick-render-screens OUTPUT_FOLDER\n");
    return 2;
  }
  const QDir output(QString::fromLocal8Bit(argv[1]));
  if (!output.mkpath(QStringLiteral("."))) return 1;
  int failures = 0;
  for (const Screen& screen : screens()) {
    // Declared before the harness and the widget, so the dark appearance lasts until both are
    // destroyed at the end of the iteration.
    std::optional<view_test::DarkAppearance> dark;
    if (screen.dark) dark.emplace();
    Harness harness(screen.paired);
    screen.state(harness);
    std::unique_ptr<QWidget> widget;
    if (screen.view == View::panel) {
      // The panel's callbacks do nothing, since no state here acts on them.
      widget = std::make_unique<SetupPanel>(harness.model(), [](MacSettingsSection) {}, [] {});
    } else {
      widget = std::make_unique<PermissionWindowContent>(harness.model(), [] {});
    }
    widget->setWindowTitle(QString::fromLatin1(screen.name));
    const QString file = output.filePath(QString::fromLatin1(screen.name) + QStringLiteral(".png"));
    const QImage image = capture(*widget);
    // A failed picture is counted, and `continue` skips the success line.
    if (image.isNull() || !image.save(file)) {
      std::fprintf(stderr, "could not render %s\n", screen.name);
      ++failures;
      continue;
    }
    std::printf("%s %dx%d (%s)\n", qPrintable(file), image.width(), image.height(),
                qPrintable(QGuiApplication::platformName()));
  }
  // The review window's states go to the same folder through the same capture, and their failures
  // are added to the total.
  failures += renderReviewScreens(output, capture);
  return failures == 0 ? 0 : 1;
}
