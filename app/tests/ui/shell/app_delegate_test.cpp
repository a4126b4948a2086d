// The shell: the status item's look, the panel and the four windows, and the
// bookkeeping that decides whether the app is in front.
#include "app/ui/shell/app_delegate.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/shell_fixture.hpp"
#include "app/ui/messages_setup/messages_sender_picker.hpp"
#include "app/ui/permissions/permission_window_content.hpp"

namespace {

using namespace app_model_test;

using AppDelegateTest = ShellFixture;

// Builds the shell with the false argument, whose panel, as the model-hooks test below shows, is
// an ordinary window and not a tray popup. The test then checks that inFront() is true exactly
// while at least one of the shell's windows is visible.
TEST_F(AppDelegateTest, TheAppIsInFrontUntilTheLastOfItsWindowsCloses) {
  AppDelegate& app = shell(false);
  EXPECT_FALSE(app.inFront());

  app.showSettings(MacSettingsSection::connection);
  app.showConversationReview();
  EXPECT_TRUE(app.inFront());
  app.settingsWindow()->close();
  EXPECT_TRUE(app.inFront()) << "the review window is still shown";
  // Only once the second of the two windows is closed does the app leave the front.
  app.reviewWindow()->close();
  EXPECT_FALSE(app.inFront());

  // Closing the permissions window, the last one shown, leaves the front.
  app.showPermissions();
  ASSERT_TRUE(app.permissionsWindow()->isVisible());
  EXPECT_TRUE(app.inFront());
  // The pointer is kept so that, after reopening, identity can be compared and not just
  // visibility.
  QWidget* permissions = app.permissionsWindow();
  // Checking for the permission content makes sure the close below acts on the real permissions
  // window and not on an empty one.
  ASSERT_NE(permissions->findChild<PermissionWindowContent*>(), nullptr);
  permissions->close();
  EXPECT_FALSE(permissions->isVisible());
  EXPECT_FALSE(app.inFront());
  // Closing only hides: the next show reuses the window.
  app.showPermissions();
  // The same address proves the window was hidden and not destroyed; a shell that deleted its
  // window on close would hand back a new object here.
  EXPECT_EQ(app.permissionsWindow(), permissions);
}

TEST_F(AppDelegateTest, WindowsAreMadeOnceAndKeepTheirStateBetweenShows) {
  AppDelegate& app = shell(false);
  app.showConversationReview();
  QWidget* review = app.reviewWindow();
  EXPECT_EQ(review->windowTitle(), QStringLiteral("Connect conversations"));
  // The first show sets the default size of 960×660 and the floor of 820×560.
  EXPECT_EQ(review->size(), QSize(960, 660));
  EXPECT_EQ(review->minimumSize(), QSize(820, 560));
  // After the user resizes to 1000×700, a second show must keep that size, so
  // showConversationReview applies the default size only when it creates the window.
  review->resize(1000, 700);
  app.showConversationReview();
  EXPECT_EQ(app.reviewWindow(), review);
  EXPECT_EQ(review->size(), QSize(1000, 700));

  app.showSettings(MacSettingsSection::connection);
  QWidget* settings = app.settingsWindow();
  // A second section reuses the same window and only moves the model's section, here to support.
  app.showSettings(MacSettingsSection::support);
  EXPECT_EQ(app.settingsWindow(), settings);
  EXPECT_EQ(settings->windowTitle(), QStringLiteral("Tidewick Settings"));
  EXPECT_EQ(model().settingsSection(), MacSettingsSection::support);

  // The sender window keeps its picker while shown, and starts from a fresh one once closed.
  app.showSenderPicker();
  QWidget* sender = app.senderWindow();
  EXPECT_EQ(sender->windowTitle(), QStringLiteral("New conversations from"));
  // The picker is taken as the first item of the window's layout, and the identity checks below
  // rely on that position.
  QWidget* picker = sender->layout()->itemAt(0)->widget();
  // The picker reads the offered addresses as it comes on screen.
  EXPECT_NE(qobject_cast<MessagesSenderPicker*>(picker), nullptr);
  EXPECT_EQ(senderListings.size(), 1u);
  app.showSenderPicker();
  // Showing again while visible keeps the picker. The listing count reaches 2 only after the third
  // show, so this repeat did not read the addresses again.
  EXPECT_EQ(sender->layout()->itemAt(0)->widget(), picker);
  sender->close();
  app.showSenderPicker();
  EXPECT_EQ(app.senderWindow(), sender);
  // After a close, the same window gets a new picker, and that picker reads the addresses a second
  // time.
  EXPECT_NE(sender->layout()->itemAt(0)->widget(), picker);
  EXPECT_EQ(senderListings.size(), 2u);
}

TEST_F(AppDelegateTest, TheModelsHooksOpenTheShellsWindowsAndPanel) {
  AppDelegate& app = shell(false);
  model().openConversationReview();
  // The null check comes first so that the visibility check never dereferences a window that was
  // not made.
  EXPECT_TRUE(app.reviewWindow() && app.reviewWindow()->isVisible());
  Q_EMIT model().permissionWalkthroughRequested();
  EXPECT_TRUE(app.permissionsWindow() && app.permissionsWindow()->isVisible());
  // Without a tray the panel is an ordinary window of its own.
  ASSERT_NE(app.popover(), nullptr);
  EXPECT_FALSE(app.popover()->isVisible());
  model().revealMenuBarExtra();
  EXPECT_TRUE(app.popover()->isVisible());
  EXPECT_EQ(app.popover()->windowTitle(), QStringLiteral("Tidewick"));
  // Without Qt::Popup the panel stays open when focus moves elsewhere, as an ordinary window does.
  EXPECT_FALSE(app.popover()->windowFlags().testFlag(Qt::Popup));
}

TEST_F(AppDelegateTest, ReviewLinksOpenTheReviewWindowAndPairingLinksOnlyFillTheForm) {
  AppDelegate& app = shell(false);
  // The link is written in upper case and still opens the review window.
  app.handleIncomingURL(QUrl(QStringLiteral("TIDEWICK://Review")));
  EXPECT_TRUE(app.reviewWindow() && app.reviewWindow()->isVisible());

  // The request count is recorded so the pairing link below can be shown to send nothing.
  const std::size_t requests = https.requests.size();
  // The code in the query lands in the model and in the panel's text field, and is marked as
  // coming from a link. isPairing stays false, so the user still has to start pairing.
  app.handleIncomingURL(QUrl(QStringLiteral("tidewick://pair?code=AB12-CD34")));
  EXPECT_EQ(model().pairingCode(), QStringLiteral("AB12-CD34"));
  EXPECT_TRUE(model().pairingCodeFromLink());
  EXPECT_FALSE(model().isPairing());
  EXPECT_TRUE(app.popover()->isVisible());
  EXPECT_EQ(app.popover()->findChild<QLineEdit*>()->text(), QStringLiteral("AB12-CD34"));
  EXPECT_EQ(https.requests.size(), requests) << "a link never pairs by itself";
}

TEST_F(AppDelegateTest, TheStatusItemFollowsTheModel) {
  AppDelegate& app = shell(true);
  ASSERT_NE(app.statusItem(), nullptr);
  ASSERT_TRUE(app.popover()->windowFlags().testFlag(Qt::Popup));
  ASSERT_TRUE(app.shownLook().has_value());
  // The third field is the transparency handed to statusIcon. An unpaired, offline shell starts at
  // 0.55, with no symbol, and uses the app's name as both description and tool tip.
  EXPECT_EQ(*app.shownLook(), (StatusIconLook{{}, QStringLiteral("Tidewick"), 0.55, QStringLiteral("Tidewick")}));
  EXPECT_EQ(app.statusItem()->toolTip(), QStringLiteral("Tidewick"));

  access().assignPairing(true);
  // Here the redraw is asked for directly; the next test shows the change signals doing it without
  // this call.
  app.updateStatusIcon();
  EXPECT_EQ(app.shownLook()->symbol, QString::fromUtf16(kPairingSymbol));
  EXPECT_EQ(app.shownLook()->description, QStringLiteral("Tidewick is pairing"));

  access().assignPairing(false);
  access().setToken(QStringLiteral("device-token-1"));
  access().assignOnline(true);
  // Denied disk reading, while paired and online, turns the icon to attention at full opacity.
  // Attention wins over the online look, and its text becomes the tool tip too.
  access().assignPermissions({DiskReadStatus::denied, MessagesAutomation::allowed, true});
  app.updateStatusIcon();
  EXPECT_EQ(*app.shownLook(),
            (StatusIconLook{QString::fromUtf16(kAttentionSymbol), QStringLiteral("Tidewick needs attention"), 1.0,
                            QStringLiteral("Tidewick needs attention")}));
  EXPECT_EQ(app.statusItem()->toolTip(), QStringLiteral("Tidewick needs attention"));

  app.applicationWillTerminate();
  // Termination hides the tray item.
  EXPECT_FALSE(app.statusItem()->isVisible());
}

// No timer polls the model: each change signal of an input redraws the icon
// at once, and termination ends that.
TEST_F(AppDelegateTest, TheStatusIconFollowsTheModelsChangeSignalsWithoutATimer) {
  AppDelegate& app = shell(true);
  // A shell with no QTimer children cannot be polling the model.
  EXPECT_TRUE(app.findChildren<QTimer*>().isEmpty());
  const QString name = QStringLiteral("Tidewick");
  const QString needs = QStringLiteral("Tidewick needs attention");
  // The dim transparency of 0.55 holds until the model is online, where it becomes 1.0. Attention
  // is always drawn at 1.0, and pairing stays dim and keeps the app's name as its tool tip while
  // only the description mentions pairing.
  const StatusIconLook plain{{}, name, 0.55, name};
  const StatusIconLook plainOnline{{}, name, 1.0, name};
  const StatusIconLook attention{QString::fromUtf16(kAttentionSymbol), needs, 1.0, needs};
  const StatusIconLook pairing{QString::fromUtf16(kPairingSymbol), QStringLiteral("Tidewick is pairing"), 0.55, name};
  // A single unconfirmed-send event is enough for attention; clearing the events with nullopt
  // restores the plain online look.
  const std::vector<DiagnosticEvent> unconfirmed{{QStringLiteral("send_unconfirmed"), 1, 1, 1, true, std::nullopt}};
  // The steps run in order, and each builds on the state the step before it left. For example,
  // "permissions granted" only yields the plain look because the token was set in the previous
  // step.
  const struct {
    const char* change;
    std::function<void()> make;
    StatusIconLook look;
  } steps[] = {
      {"pairing", [&] { access().assignPairing(true); }, pairing},
      {"pairing over", [&] { access().assignPairing(false); }, plain},
      {"paired, permissions missing", [&] { access().setToken(QStringLiteral("tok")); }, attention},
      {"permissions granted", [&] { access().assignPermissions(kReady); }, plain},
      {"online", [&] { access().assignOnline(true); }, plainOnline},
      {"an error", [&] { access().assignLastError(QStringLiteral("Could not start the Mac helper.")); }, attention},
      {"the error cleared", [&] { access().assignLastError(QString()); }, plainOnline},
      {"sync counts unavailable", [&] { access().assignSyncCountsUnavailable(true); }, attention},
      {"sync counts back", [&] { access().assignSyncCountsUnavailable(false); }, plainOnline},
      {"a send unconfirmed", [&] { access().setDiagnosticEvents(unconfirmed); }, attention},
      {"no events", [&] { access().setDiagnosticEvents(std::nullopt); }, plainOnline},
      {"billing past due",
       [&] {
         // A reply that stays online but reports past-due billing is enough to draw attention.
         access().applyAccountReply(tidewick::Json{{"online", true}, {"billing_status", "past_due"}});
       },
       attention},
      {"unpaired", [&] { model().disconnect(); }, plain},
  };
  // No step calls updateStatusIcon, so every expected look must come from a change signal alone.
  for (const auto& step : steps) {
    // SCOPED_TRACE names the step in any failure message.
    SCOPED_TRACE(step.change);
    step.make();
    ASSERT_TRUE(app.shownLook().has_value());
    EXPECT_EQ(*app.shownLook(), step.look);
    EXPECT_EQ(app.statusItem()->toolTip(), step.look.toolTip);
  }

  app.applicationWillTerminate();
  access().assignPairing(true);
  // After termination a pairing change no longer redraws, so the look stays plain instead of
  // switching to pairing.
  EXPECT_EQ(*app.shownLook(), plain);
}

// The connected mark of a pairing leaves when the model's clock passes the
// end of its showing.
TEST_F(AppDelegateTest, TheConnectedMarkLeavesTheIconWhenTheModelsClockPassesItsTime) {
  // The explicit length of 16 keeps the header's trailing NUL, which a plain C-string constructor
  // would stop before.
  writeFile(home() / "Library/Messages/chat.db", std::string("SQLite format 3\0", 16));
  // An agent that starts, so no error of a missing one draws attention.
  const RecordingAgent agent(bundle().toStdString());
  const fs::path helper = bundle().toStdString() + "/Contents/Resources/sendhelm-runtime/sendhelm";
  writeFile(helper, "#!/bin/sh\n");
  // The helper is made executable so that the agent can start it.
  fs::permissions(helper, fs::perms::owner_all);
  accessibility.trusted = true;
  automation.autoStatus = 0;
  // The fakes above are set before the shell is built, so it reads them from the start. The final
  // plain look shows that no attention remains once the pairing succeeds.
  AppDelegate& app = shell(true);
  const QString name = QStringLiteral("Tidewick");
  model().setPairingCode(QStringLiteral("42"));
  bool paired = false;
  // While the request waits for its reply, the pairing symbol is shown.
  model().pair([&paired] { paired = true; });
  EXPECT_EQ(app.shownLook()->symbol, QString::fromUtf16(kPairingSymbol));
  ASSERT_TRUE(https.answer(platform::FakeHttpsClient::reply(200, R"({"ok":true,"token":"tok"})")));
  // spinUntil runs the event loop until the pairing callback has fired.
  ASSERT_TRUE(spinUntil([&paired] { return paired; }));
  // Paired but not yet online, the connected mark is drawn at the dim 0.55 with the app's name as
  // the tool tip.
  EXPECT_EQ(*app.shownLook(),
            (StatusIconLook{QString::fromUtf16(kConnectedSymbol), QStringLiteral("Tidewick connected"), 0.55, name}));

  // One millisecond before kSuccessShown the mark is still there; it leaves exactly when the full
  // kSuccessShown has passed.
  clock.advance(Pairing::kSuccessShown - std::chrono::milliseconds(1));
  EXPECT_EQ(app.shownLook()->symbol, QString::fromUtf16(kConnectedSymbol));
  clock.advance(std::chrono::milliseconds(1));
  // No call is made before this check, so the model's clock alone drives the redraw back to plain.
  EXPECT_EQ(*app.shownLook(), (StatusIconLook{{}, name, 0.55, name}));
}

}  // namespace
