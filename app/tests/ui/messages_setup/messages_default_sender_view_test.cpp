// The default-sender row in each state, drawn offscreen, with the clock moved
// by hand.
#include "app/ui/messages_setup/messages_default_sender_view.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/widget_helpers.hpp"

namespace {

using MessagesSettingsSender::Failure;
using platform::FakeClock;
using namespace std::chrono_literals;
using namespace view_test;

// The expected texts are matched exactly, so these strings must track the view's wording,
// including its curly apostrophe, ellipsis and arrows.
const QString kAccount = QStringLiteral("+1 (415) 555-0123");
const QString kSettings = QStringLiteral("me@icloud.com");
const QString kIssue = QStringLiteral("Messages isn\u2019t signed in. Support code: MSG-03.");
const QString kAddressHelp =
    QStringLiteral("The default for new conversations in Messages on this Mac. Right-click to open Messages settings.");
const QString kUnavailable = QStringLiteral("Unavailable");
const QString kCheck = QStringLiteral("Check in Messages\u2026");
const QString kChange = QStringLiteral("Change\u2026");
const QString kFailureText = QStringLiteral("Open Messages \u2192 Settings \u2192 iMessage, then try again.");
// Ages are measured against the fake clock's starting time, which holds until a test calls
// advance().
constexpr std::int64_t kNow = FakeClock::kStart;

// A read of Messages Settings recorded `age` before now.
SettingsSenderObservation readAgo(const SenderReadResult& result, std::int64_t age) {
  SettingsSenderObservation observation;
  // The age is subtracted, so a negative age records a read in the future.
  observation.record(result, kNow - age);
  return observation;
}

// A success long ago, then a failure `age` before now.
SettingsSenderObservation failedAfterSuccess(std::int64_t age) {
  SettingsSenderObservation observation;
  // The success is 3,600,000 ms, one hour, before now, so it is stale by the time the later
  // failure comes.
  observation.record(kSettings, kNow - 3'600'000);
  observation.record(Failure{Failure::Kind::settings}, kNow - age);
  return observation;
}

// What the row shows, as the user sees it.
struct Shown {
  // The address line's visible text, as found by its accessible name.
  QString address;
  std::optional<QString> button;
  QString help;
  // Whether a "Last seen …" line is visible.
  bool lastSeen = false;
  // The number of actions in the right-click menu.
  std::size_t menuItems = 0;
};

class MessagesDefaultSenderViewTest : public ::testing::Test {
 protected:
  // Each call replaces the previous view, so only the latest row is inspected. A false flag passes
  // a null callback, which decides whether the matching action is offered at all. The row is
  // resized to 420 wide at its hinted height before drawing.
  MessagesDefaultSenderView& row(std::optional<QString> address, std::optional<QString> issue,
                                 SettingsSenderObservation observation = {}, bool openSettings = true,
                                 bool changeSender = true) {
    row_ = std::make_unique<MessagesDefaultSenderView>(
        clock, std::move(address), std::move(issue), std::move(observation),
        openSettings ? std::function<void()>([this] { ++settingsOpened; }) : nullptr,
        changeSender ? std::function<void()>([this] { ++changesAsked; }) : nullptr);
    row_->resize(420, row_->sizeHint().height());
    draw(*row_);
    return *row_;
  }

  // The line's address text: the label after "New conversations from".
  QString addressText() const {
    // Takes the first visible label with an accessible name. This relies on the address label
    // being the only such label, or the first one in child order.
    for (auto* label : row_->findChildren<QLabel*>()) {
      if (label->accessibleName().isEmpty() || !label->isVisibleTo(row_.get())) continue;
      return label->accessibleName();
    }
    return {};
  }
  std::optional<QString> lastSeen() const {
    for (auto* label : row_->findChildren<QLabel*>()) {
      if (label->isVisibleTo(row_.get()) && label->text().startsWith(QStringLiteral("Last seen "))) {
        return label->text();
      }
    }
    return std::nullopt;
  }
  // Expects the row to own exactly the QMenu it shows on right-click.
  QMenu& contextMenu() const { return *row_->findChild<QMenu*>(); }
  QWidget* rowWidget() const { return row_.get(); }

  Shown shown() const {
    Shown s;
    s.address = addressText();
    const auto buttons = buttonTexts(*row_);
    // Only the first button is recorded. The cases expect at most one.
    if (!buttons.empty()) s.button = buttons.front();
    s.help = row_->senderHelp();
    s.lastSeen = lastSeen().has_value();
    s.menuItems = static_cast<std::size_t>(contextMenu().actions().size());
    return s;
  }

  FakeClock clock;
  int settingsOpened = 0;
  int changesAsked = 0;

 private:
  std::unique_ptr<MessagesDefaultSenderView> row_;
};

TEST_F(MessagesDefaultSenderViewTest, EachState) {
  struct Case {
    const char* name;
    std::optional<QString> address;
    std::optional<QString> issue;
    SettingsSenderObservation observation;
    bool openSettings;
    bool changeSender;
    Shown expected;
  };
  // Freshness cut-off traced from the first three cases: an age of 119,999 ms is fresh and beats
  // the account file. At 120,000 ms the read is stale and the account address shows. At -1 ms the
  // read is in the future and is not fresh either. An account address also hides the account
  // file's issue.
  const Case cases[] = {
      {"a fresh Settings read wins over the account file",
       kAccount,
       std::nullopt,
       readAgo(kSettings, 119'999),
       true,
       true,
       {kSettings, kChange, kAddressHelp, false, 1}},
      {"a read 120 s old gives way to the account file",
       kAccount,
       std::nullopt,
       readAgo(kSettings, 120'000),
       true,
       true,
       {kAccount, kChange, kAddressHelp, false, 1}},
      {"a read from the future is not fresh",
       kAccount,
       std::nullopt,
       readAgo(kSettings, -1),
       true,
       true,
       {kAccount, kChange, kAddressHelp, false, 1}},
      {"the empty observation shows the account file",
       kAccount,
       kIssue,
       {},
       true,
       true,
       {kAccount, kChange, kAddressHelp, false, 1}},
      {"a stale read and no account address: the last one seen",
       std::nullopt,
       std::nullopt,
       readAgo(kSettings, 120'000),
       true,
       true,
       {kUnavailable, kCheck, QStringLiteral("Selected address unavailable."), true, 1}},
      {"nothing known, no actions",
       std::nullopt,
       std::nullopt,
       {},
       false,
       false,
       {kUnavailable, std::nullopt, QStringLiteral("Selected address unavailable."), false, 0}},
      {"nothing known, only the change action",
       std::nullopt,
       std::nullopt,
       {},
       false,
       true,
       {kUnavailable, kChange, QStringLiteral("Selected address unavailable."), false, 0}},
      {"the account file's issue", std::nullopt, kIssue, {}, true, true, {kUnavailable, kCheck, kIssue, false, 1}},
      {"a failed read alone",
       std::nullopt,
       std::nullopt,
       readAgo(Failure{Failure::Kind::settings}, 10),
       true,
       true,
       {kUnavailable, kCheck, kFailureText, false, 1}},
      {"a failed read and the account file's issue, failure first",
       std::nullopt,
       kIssue,
       readAgo(Failure{Failure::Kind::settings}, 10),
       true,
       true,
       {kUnavailable, kCheck, kFailureText + QLatin1Char('\n') + kIssue, false, 1}},
      {"an old failure counts as much as a new one",
       std::nullopt,
       std::nullopt,
       readAgo(Failure{Failure::Kind::settings}, 86'400'000),
       true,
       true,
       {kUnavailable, kCheck, kFailureText, false, 1}},
      {"a failed read beside the account address is not shown",
       kAccount,
       std::nullopt,
       failedAfterSuccess(10),
       true,
       true,
       {kAccount, kChange, kAddressHelp, false, 1}},
      {"a failure after a success shows the last address seen",
       std::nullopt,
       std::nullopt,
       failedAfterSuccess(10),
       true,
       true,
       {kUnavailable, kCheck, kFailureText, true, 1}},
  };
  // The same fixture is reused across cases, and row() rebuilds the view each time, so no state
  // carries over except the counters.
  for (const Case& c : cases) {
    row(c.address, c.issue, c.observation, c.openSettings, c.changeSender);
    const Shown s = shown();
    EXPECT_EQ(s.address, c.expected.address) << c.name;
    EXPECT_EQ(s.button, c.expected.button) << c.name;
    EXPECT_EQ(s.help, c.expected.help) << c.name;
    EXPECT_EQ(s.lastSeen, c.expected.lastSeen) << c.name;
    EXPECT_EQ(s.menuItems, c.expected.menuItems) << c.name;
    // The caption is always there.
    EXPECT_NE(label(*rowWidget(),
                    QStringLiteral("Existing conversations keep the number or email address used to start them.")),
              nullptr)
        << c.name;
  }
}

TEST_F(MessagesDefaultSenderViewTest, TheButtonAndTheMenuCallTheirActions) {
  // With nothing known, the button is "Check…". Both it and the menu's only action open Messages
  // Settings, so the count goes to 2.
  row(std::nullopt, std::nullopt);
  button(*rowWidget(), kCheck)->click();
  EXPECT_EQ(settingsOpened, 1);
  EXPECT_EQ(changesAsked, 0);
  contextMenu().actions().front()->trigger();
  EXPECT_EQ(contextMenu().actions().front()->text(), QStringLiteral("Open Messages Settings"));
  EXPECT_EQ(settingsOpened, 2);

  // Once an account address is known, the button asks for a change and does not open settings.
  row(kAccount, std::nullopt);
  button(*rowWidget(), kChange)->click();
  EXPECT_EQ(changesAsked, 1);
  EXPECT_EQ(settingsOpened, 2);
}

TEST_F(MessagesDefaultSenderViewTest, AReadGoneStaleGivesWayAtTheNextDrawing) {
  MessagesDefaultSenderView& shownRow = row(kAccount, std::nullopt, readAgo(kSettings, 0));
  EXPECT_EQ(addressText(), kSettings);
  // At 119,999 ms the read is still fresh. One more millisecond reaches the 120,000 ms cut-off.
  // Staleness is judged when the row is drawn, so each step forces a repaint and runs pending
  // events.
  clock.advance(119'999ms);
  shownRow.repaint();
  QApplication::processEvents();
  EXPECT_EQ(addressText(), kSettings);
  clock.advance(1ms);
  shownRow.repaint();
  QApplication::processEvents();
  EXPECT_EQ(addressText(), kAccount);
}

TEST_F(MessagesDefaultSenderViewTest, NewValuesFromTheHost) {
  MessagesDefaultSenderView& shownRow = row(std::nullopt, kIssue);
  EXPECT_EQ(addressText(), kUnavailable);
  // setSender replaces all three inputs at once. A fresh read then shows even though the issue is
  // still passed.
  shownRow.setSender(std::nullopt, kIssue, readAgo(kSettings, 0));
  EXPECT_EQ(addressText(), kSettings);
  EXPECT_EQ(buttonTexts(shownRow), std::vector<QString>{kChange});
  // An empty observation with an account address falls back to the account file.
  shownRow.setSender(kAccount, std::nullopt, {});
  EXPECT_EQ(addressText(), kAccount);
}

TEST_F(MessagesDefaultSenderViewTest, TheLastSeenLineInTheUsersLanguageAndTimeZone) {
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The TZ variable and the default locale are saved here and restored before any assertion. A
  // failing ASSERT would return early and otherwise leave them changed for later tests.
  const char* zone = std::getenv("TZ");
  const std::optional<std::string> savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  SettingsSenderObservation observation;
  // 2023-11-14 16:05 in New York.
  observation.record(kSettings, kNow - 3'600'000 - 8 * 60'000);
  // This read is 200,000 ms old, past the 120,000 ms cut-off, so with no account address it
  // produces a "Last seen" line. The two expected times differ by the 64 minutes 40 seconds
  // between the two reads, with seconds dropped.
  row(std::nullopt, std::nullopt, readAgo(kSettings, 200'000));
  const auto seen = lastSeen();
  row(std::nullopt, std::nullopt, observation);
  const auto seenEarlier = lastSeen();
  if (savedZone) {
    ::setenv("TZ", savedZone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  QLocale::setDefault(saved);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->startsWith(QStringLiteral("Last seen Nov 14, 2023 5:10"))) << seen->toStdString();
  EXPECT_TRUE(seen->endsWith(QStringLiteral("PM \u00B7 me@icloud.com"))) << seen->toStdString();
  ASSERT_TRUE(seenEarlier);
  EXPECT_TRUE(seenEarlier->startsWith(QStringLiteral("Last seen Nov 14, 2023 4:05"))) << seenEarlier->toStdString();
}

TEST_F(MessagesDefaultSenderViewTest, TheLastSeenTimeHasNoSecondsWhereTheLocaleWouldShowThem) {
  const QLocale saved;
  // The last-seen text must drop seconds: the pattern expects two digits, a colon and two digits,
  // then the separator.
  QLocale::setDefault(QLocale::c());  // its short time is "HH:mm:ss"
  row(std::nullopt, std::nullopt, readAgo(kSettings, 200'000));
  const auto seen = lastSeen();
  QLocale::setDefault(saved);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(
      seen->contains(QRegularExpression(QStringLiteral("^Last seen Nov 14, 2023 \\d\\d:\\d\\d \u00B7 me@icloud.com$"))))
      << seen->toStdString();
}

}  // namespace
