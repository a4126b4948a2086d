// The app's quit while a window refuses to close: a quit asked for meanwhile,
// from wherever it comes, goes on once the window allows it, unless it was
// withdrawn; the model is shut down only by a quit that happens.
#include "app/ui/shell/quit_request.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSocketNotifier>
#include <QTimer>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/tests/helpers/sending_window.hpp"
#include "app/tests/helpers/shell_fixture.hpp"
#include "app/ui/brand/menu_row.hpp"
#include "app/ui/panel/paired_transport_menu.hpp"
#include "app/ui/panel/setup_panel.hpp"
#include "app/ui/panel/tidewick_menu.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;

// The exit code of an event loop that the steps left running.
constexpr int kStayed = 77;

// Runs `steps` in the application's event loop, the only place a quit
// happens: the loop's exit code, kStayed when no quit went through. A loop
// that a faulty quit leaves running ends after a while, as kStayed too.
int inEventLoop(const QuitRequest& quits, const std::function<void()>& steps) {
  QObject context;
  QTimer::singleShot(0, &context, [&] {
    steps();
    if (!quits.underWay()) QCoreApplication::exit(kStayed);
  });
  QTimer::singleShot(20s, &context, [] { QCoreApplication::exit(kStayed); });
  return QApplication::exec();
}

// SIGUSR1 taken as the app takes its quit signals: blocked, read from a signalfd.
class QuitSignal {
 public:
  QuitSignal() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    descriptor_ = signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~QuitSignal() {
    ::close(descriptor_);
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
  }
  int descriptor() const { return descriptor_; }

 private:
  sigset_t signals_;
  int descriptor_ = -1;
};

class QuitRequestTest : public ShellFixture {
 protected:
  platform::FakeClock quitClock;
};

// The Quit row of the menu the panel shows.
MenuRow& panelQuitRow(const AppDelegate& shell) {
  auto* panel = shell.popover()->findChild<SetupPanel*>();
  const bool paired = panel->pairedMenu().isVisibleTo(panel);
  return paired ? panel->pairedMenu().menu().quitRow() : panel->pairingForm().quitRow();
}

TEST_F(QuitRequestTest, AQuitFromAnySourceWaitsForTheRefusingWindowAndThenGoesOn) {
  QuitSignal signal;
  ASSERT_GE(signal.descriptor(), 0);
  std::unique_ptr<QSocketNotifier> signalNotifier;
  const struct {
    const char* source;
    bool paired;
    std::function<void(QuitRequest&, AppDelegate&)> ask;
  } sources[] = {
      {"the Quit item of the pairing form", false,
       [](QuitRequest&, AppDelegate& shell) { panelQuitRow(shell).click(); }},
      {"the Quit item of the paired menu", true, [](QuitRequest&, AppDelegate& shell) { panelQuitRow(shell).click(); }},
      {"the model (the settings window's Quit)", true, [this](QuitRequest&, AppDelegate&) { model().quit(); }},
      {"a quit signal", true,
       [&](QuitRequest& quits, AppDelegate&) {
         signalNotifier = quitOnSignals(signal.descriptor(), quits);
         raise(SIGUSR1);
         ASSERT_TRUE(spinUntil([&] { return quits.pending(); }, 5s));
       }},
      // As the updater's terminate is wired.
      {"the install's hand-over", true, [](QuitRequest& quits, AppDelegate&) { quits.request(); }},
  };
  for (const auto& row : sources) {
    SCOPED_TRACE(row.source);
    keychain.items.clear();
    if (row.paired) keychainToken(DeviceCredentials::keychainService, QStringLiteral("device-token-1"));
    QuitRequest quits(quitClock);
    quitApp = [&quits] { quits.request(); };
    AppDelegate& shell = this->shell(false);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &shell, &AppDelegate::applicationWillTerminate);
    shell.showMenuBarPanel();
    SendingWindow sending;
    sending.show();

    const int code = inEventLoop(quits, [&] {
      row.ask(quits, shell);
      quitClock.advance(0ms);
      EXPECT_EQ(sending.refused(), 1);
      EXPECT_TRUE(quits.pending());
      EXPECT_FALSE(quits.underWay());
      quitClock.advance(QuitRequest::kRetry);
      EXPECT_EQ(sending.refused(), 2) << "asked again";
      EXPECT_FALSE(access().shuttingDown()) << "the agent keeps running while the quit is refused";

      sending.letGo();
      quitClock.advance(QuitRequest::kRetry);
      EXPECT_TRUE(quits.underWay());
      EXPECT_FALSE(quits.pending());
      EXPECT_EQ(quitClock.pending(), 0u);
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(sending.isVisible());
    EXPECT_TRUE(access().shuttingDown());
    signalNotifier.reset();
  }
}

TEST_F(QuitRequestTest, AWithdrawnQuitNeverHappensAndALaterOneIsAPlainQuit) {
  QuitRequest quits(quitClock);
  SendingWindow sending;
  sending.show();
  const int code = inEventLoop(quits, [&] {
    quits.request();
    quitClock.advance(0ms);
    ASSERT_EQ(sending.refused(), 1);
    EXPECT_TRUE(quits.withdraw());
    EXPECT_EQ(quitClock.pending(), 0u) << "nothing runs once no quit is pending";

    sending.letGo();
    quitClock.advance(10 * QuitRequest::kRetry);
    EXPECT_EQ(sending.refused(), 1);
    EXPECT_TRUE(sending.isVisible());
    EXPECT_FALSE(quits.underWay());

    quits.request();
    quitClock.advance(0ms);
    EXPECT_TRUE(quits.underWay());
    EXPECT_FALSE(sending.isVisible());
  });
  EXPECT_EQ(code, 0);
}

TEST_F(QuitRequestTest, AQuitIsWithdrawnOnlyBeforeTheAppBeginsQuitting) {
  const struct {
    const char* when;
    bool refuses;
    bool asks;
    bool stays;
  } cases[] = {
      {"nothing asked", true, false, true},
      {"refused", true, true, true},
      {"gone through", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    QuitRequest quits(quitClock);
    SendingWindow sending;
    sending.show();
    if (!c.refuses) sending.letGo();
    inEventLoop(quits, [&] {
      if (c.asks) quits.request();
      quitClock.advance(0ms);
      EXPECT_EQ(quits.withdraw(), c.stays);
      EXPECT_EQ(quits.underWay(), !c.stays);
      EXPECT_FALSE(quits.pending());
    });
  }

  // The event loop left another way (the desktop session ending, say).
  QuitRequest quits(quitClock);
  inEventLoop(quits, [] { QCoreApplication::exit(3); });
  EXPECT_TRUE(quits.underWay());
  EXPECT_FALSE(quits.withdraw());
  quits.request();
  EXPECT_EQ(quitClock.pending(), 0u) << "no quit is asked once quitting";
}

// A quit asked for before the event loop runs would be lost if sent then: it
// waits for the loop.
TEST_F(QuitRequestTest, AQuitAskedBeforeTheEventLoopRunsHappensInIt) {
  QuitRequest quits(quitClock);
  SendingWindow sending;
  sending.show();
  sending.letGo();
  quits.request();
  quitClock.advance(0ms);
  EXPECT_TRUE(sending.isVisible());
  EXPECT_TRUE(quits.pending());
  EXPECT_FALSE(quits.underWay());
  EXPECT_EQ(inEventLoop(quits, [&] { quitClock.advance(QuitRequest::kRetry); }), 0);
  EXPECT_FALSE(sending.isVisible());
}

}  // namespace
