// Listing and choosing the addresses of the sender pop-up in Messages
// Settings, over a fake Messages interface, with time moved by hand.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/platform/accessibility_linux.hpp"
#include "app/platform/ui_elements_linux.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/messages_setup/messages_settings_scene.hpp"

namespace {

using namespace messages_settings_test;
using messages_settings_test::describe;
using MessagesSettingsSender::Options;
using MessagesSettingsSender::OptionsResult;
using namespace std::chrono_literals;

// Appears in none of the fake's default addresses, so it serves as an address that is not offered;
// its spaces and brackets also show that addresses are compared as whole strings.
const QString kOther = QStringLiteral("someone@example.com");
const QString kThird = QStringLiteral("+1 (415) 555-0199");

// The user texts, as the user reads them.
const char16_t* const kPermissionText =
    u"In Privacy & Security, allow Tidewick under Accessibility or Device Control and Data Access, then try again.";
// Expected whenever Messages can't be brought up or its Settings can't be reached or read as a
// whole; the opening cases, both Linux tests and the lost pop-up share it.
const char16_t* const kSettingsText = u"Open Messages \u2192 Settings \u2192 iMessage, then try again.";
// The texts from here down are the exact messages that failureText must return; each comparison is
// of whole strings, so any change of wording must be made here too.
const char16_t* const kSettingsMenuText = u"Couldn't open Messages Settings. Support code: MSG-SET-01.";
const char16_t* const kSettingsTabText = u"Couldn't open the iMessage settings tab. Support code: MSG-SET-02.";
const char16_t* const kSenderText = u"Couldn't read the selected sender in Messages Settings.";
const char16_t* const kOptionsText = u"Couldn't read the available addresses in Messages Settings.";
const char16_t* const kSelectionText =
    u"Couldn't select that address in Messages Settings. Check the setting before sending.";
const char16_t* const kVerificationText =
    u"Couldn't verify the change. Check Messages \u2192 Settings \u2192 iMessage before sending.";
const char16_t* const kDismissalText =
    u"Couldn't close the address menu in Messages. Check Messages Settings before trying again.";
// Used both when the menu never opens and when an opened menu is unusable: disabled, separator,
// empty or doubled menus, and unreadable pop-up children.
const char16_t* const kContentsText = u"Couldn't read the address menu in Messages. Support code: MSG-MENU-01.";

// std::get throws std::bad_variant_access if Options::make refuses the inputs, so only pass lists
// that the Options test shows to be valid.
Options options(const QString& selected, const std::vector<QString>& addresses) {
  return std::get<Options>(Options::make(selected, addresses));
}

// Twelve numbers from "+14155551000" to "+14155551011" (1000 + i for i = 0..11), then kOther, for
// 13 distinct addresses in a fixed order.
std::vector<QString> manyAddresses() {
  std::vector<QString> addresses;
  for (int i = 0; i < 12; ++i) addresses.push_back(QStringLiteral("+1415555%1").arg(1000 + i));
  addresses.push_back(kOther);
  return addresses;
}

// Renders a listing as "selected X of A B …" or "failure <text>"; the automation test builds its
// expected log from exactly this form, so both must change together.
std::string describe(const OptionsResult& result) {
  if (const Failure* failure = std::get_if<Failure>(&result)) return "failure " + failure->message().toStdString();
  const Options& o = std::get<Options>(result);
  std::string text = "selected " + o.selected().toStdString() + " of";
  for (const QString& address : o.addresses()) text += " " + address.toStdString();
  return text;
}

// The user text of a result's failure; empty on success.
template <typename Result>
QString failureText(const Result& result) {
  // An empty QString stands for success, so comparing with a failure text also catches a result
  // that unexpectedly succeeded.
  const Failure* failure = std::get_if<Failure>(&result);
  return failure ? failure->message() : QString();
}

// Messages installed, its Settings on the iMessage tab. Messages runs once it
// is activated.
struct Scene : MessagesSettingsScene {
  // Each case starts from this state; cases that need another tab or a closed window undo it in
  // their own setup.
  Scene() { messages.showSettings(kIMessage); }

  // Read at each activation, so a case may flip it before the operation starts and every later
  // activation answers the same way.
  bool messagesOpens = true;
  int activations = 0;

  // The activation launches Messages at once but answers only through a queued call, so the answer
  // always arrives after the current call has returned; `ok` is taken at activation time.
  MessagesSettingsSender::ActivateMessages activate() {
    return [this](std::function<void(bool)> answer) {
      ++activations;
      if (messagesOpens) messages.launch();
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [answer, ok = messagesOpens] { answer(ok); }, Qt::QueuedConnection);
    };
  }
  // The pop-up's press: `action` instead of opening the menu.
  void onPopUpPress(std::function<int()> action) { ui.node(messages.senderPopUp).actions[UiAction::press] = action; }
  // After the menu opened, `change` scripts its items or the menu.
  void onMenuOpen(std::function<void(Scene&)> change) {
    // Opens the real fake menu first so `change` sees the fresh senderMenu and senderItems, then
    // reports a successful press.
    onPopUpPress([this, change] {
      messages.openSenderMenu();
      change(*this);
      return ui_error::success;
    });
  }
  // Counts cancel actions on any element, not only the pop-up's menu, in the order the fake
  // recorded them in `performed`.
  std::size_t cancels() const {
    return static_cast<std::size_t>(std::count_if(ui.performed.begin(), ui.performed.end(),
                                                  [](const auto& p) { return p.action == UiAction::cancel; }));
  }
  // Presses of any item the pop-up's menus have had.
  std::size_t itemPresses() const {
    // Sums over everyItem rather than the current senderItems, so presses on items of a menu that
    // was since closed or replaced still count.
    std::size_t count = 0;
    for (const UiElement item : messages.everyItem) count += ui.presses(item);
    return count;
  }
  // An id of zero means no sender menu is open in the fake.
  bool menuOpen() const { return messages.senderMenu.id != 0; }
};

// One operation's observed completion, filled in by drive's done callback.
template <typename Result>
struct Outcome {
  std::optional<Result> result;
  // Stays at -1 ms if done never ran, so a missing result also fails the timing check.
  std::chrono::milliseconds at{-1};  // time from the call to `done`
  // Counted rather than flagged so that a second call of done is caught.
  int calls = 0;
};

// Starts an operation and moves the clock 10 ms at a time until it is done.
template <typename Result>
Outcome<Result> drive(Scene& s, const std::function<void(std::function<void(Result)>)>& start) {
  // The done callback captures outcome by reference; it must not run after drive returns, which
  // the final checks below guard against.
  Outcome<Result> outcome;
  // Elapsed time is measured on the fake clock only, so every expected time is a multiple of the
  // 10 ms step.
  const platform::Monotonic begin = s.clock.monotonic();
  start([&](Result result) {
    ++outcome.calls;
    outcome.result = std::move(result);
    outcome.at = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.monotonic() - begin);
  });
  // Done must arrive asynchronously; a result delivered inside `start` would break callers that
  // set up state after starting.
  EXPECT_EQ(outcome.calls, 0) << "done ran inside the call";
  // Settles before each advance so queued work is seen at the current time; at most 1000 steps,
  // that is 10 s of fake time, before giving up.
  for (int step = 0; step < 1000 && outcome.calls == 0; ++step) {
    settle();
    if (outcome.calls == 0) s.clock.advance(10ms);
  }
  // Nothing is left running once it is done, and done comes once.
  EXPECT_EQ(s.clock.pending(), 0u);
  // Runs 10 s further after completion so that any leftover timer or queued call that would call
  // done again has its chance to do so.
  s.clock.advance(10s);
  settle();
  EXPECT_EQ(outcome.calls, 1);
  return outcome;
}

// Lists through the free function, with a fresh activation callback from the scene.
Outcome<OptionsResult> list(Scene& s) {
  return drive<OptionsResult>(s, [&s](std::function<void(OptionsResult)> done) {
    MessagesSettingsSender::availableAddresses(s.ui, s.trust, s.clock, s.activate(), done);
  });
}

// `address` is captured by value because the lambda may outlive the caller's reference only within
// drive, and copying keeps it independent of that.
Outcome<SenderReadResult> choose(Scene& s, const QString& address) {
  return drive<SenderReadResult>(s, [&s, address](std::function<void(SenderReadResult)> done) {
    MessagesSettingsSender::select(s.ui, s.trust, s.clock, s.activate(), address, done);
  });
}

// The failures that come before the pop-up's menu, shared by both operations.
struct OpeningCase {
  // Shared by the list and select failure tables; the select table adds kOther as the address and
  // expects no item presses and no cancels.
  const char* name;
  std::function<void(Scene&)> setup;
  const char16_t* text;
  std::chrono::milliseconds at;
};

std::vector<OpeningCase> openingFailures() {
  // Each entry breaks one step before the menu; the expected times show how far each got, e.g.
  // 2000 ms spent looking for a missing iMessage tab but 250 ms for a tab without the pop-up.
  return {
      {"not trusted for Accessibility", [](Scene& s) { s.trust.trusted = false; }, kPermissionText, 0ms},
      {"Messages cannot be opened", [](Scene& s) { s.messagesOpens = false; }, kSettingsText, 0ms},
      {"no Settings item in the Messages menu",
       [](Scene& s) {
         // Closing Settings first forces the code to reopen it through the menu item, whose title
         // no longer matches.
         s.messages.closeSettings();
         // A renamed item is treated as missing, so Settings can't be reopened.
         s.ui.node(s.messages.settingsItem).values[UiAttribute::title] = QStringLiteral("Preferences\u2026");
       },
       kSettingsMenuText, 0ms},
      {"no iMessage tab",
       [](Scene& s) {
         // Starting on another tab makes the code look for the iMessage tab button, which is then
         // renamed so it can't be found.
         s.messages.showSettings(QStringLiteral("General"));
         // The tab's button is renamed rather than removed.
         s.ui.node(s.messages.tabButtons.at(kIMessage)).values[UiAttribute::title] = QStringLiteral("Accounts");
       },
       kSettingsTabText, 2000ms},
      {"the iMessage tab shows no pop-up",
       [](Scene& s) {
         s.messages.showSettings(QStringLiteral("General"));
         // Changing the sender label's text makes the pop-up unrecognisable even though the
         // element itself is still there.
         s.ui.node(s.messages.senderLabel).values[UiAttribute::value] = QStringLiteral("Start from:");
       },
       kSettingsText, 250ms},
  };
}

// ---------------------------------------------------------------------------
// Options

TEST(SettingsSenderOptions, AListOfDistinctNonEmptyAddressesHoldingTheChosenOne) {
  // One row per candidate Options; `valid` decides whether the result must equal the inputs or be
  // the kOptionsText failure.
  struct Case {
    const char* name;
    QString selected;
    std::vector<QString> addresses;
    bool valid;
  };
  // Validity rules shown here: a non-empty list, no repeats, no empty entries, and the choice in
  // the list; comparison is case-sensitive, so kOther and its upper case count as two addresses.
  const Case cases[] = {
      {"one address", kSender, {kSender}, true},
      {"two, the second chosen", kOther, {kSender, kOther}, true},
      {"many", kOther, manyAddresses(), true},
      {"empty list", kSender, {}, false},
      {"empty list and no choice", QString(), {}, false},
      {"a repeated address", kSender, {kSender, kOther, kSender}, false},
      {"the chosen address missing", kThird, {kSender, kOther}, false},
      {"an empty entry", kSender, {kSender, QString()}, false},
      {"an empty entry chosen", QString(), {QString(), kSender}, false},
      {"equal only in letter case is not repeated", kOther, {kOther, kOther.toUpper()}, true},
  };
  // Invalid rows skip the success checks with continue.
  for (const Case& c : cases) {
    // Validation is synchronous and needs no Scene.
    const OptionsResult made = Options::make(c.selected, c.addresses);
    if (!c.valid) {
      EXPECT_EQ(failureText(made), QString::fromUtf16(kOptionsText)) << c.name;
      continue;
    }
    // ASSERT stops this test at the first unexpected failure so std::get below can't throw.
    ASSERT_TRUE(std::holds_alternative<Options>(made)) << c.name << ": " << describe(made);
    EXPECT_EQ(std::get<Options>(made).selected(), c.selected) << c.name;
    // The list is kept exactly as given, in order, with no sorting or trimming.
    EXPECT_EQ(std::get<Options>(made).addresses(), c.addresses) << c.name;
  }
}

// Equality needs both the choice and the list, including its order.
TEST(SettingsSenderOptions, EqualWhenChoiceAndListMatchInOrder) {
  EXPECT_EQ(options(kSender, {kSender, kOther}), options(kSender, {kSender, kOther}));
  // Same addresses, other order: not equal.
  EXPECT_NE(options(kSender, {kSender, kOther}), options(kSender, {kOther, kSender}));
  // Same list, other choice: not equal.
  EXPECT_NE(options(kSender, {kSender, kOther}), options(kOther, {kSender, kOther}));
}

// ---------------------------------------------------------------------------
// availableAddresses()

TEST(MessagesSettingsSenderList, ReadsTheOfferedAddressesAndLeavesTheMenuClosed) {
  // `at` is the fake time from start to done; the successful listings take 100 ms unless a tab
  // switch or a late menu adds time.
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    QString selected;
    std::vector<QString> addresses;
    std::chrono::milliseconds at;
  };
  // Each row also checks that listing leaves the menu closed, presses no item and keeps the shown
  // sender unchanged.
  const Case cases[] = {
      {"one address", [](Scene&) {}, kSender, {kSender}, 100ms},
      {"two addresses, the second chosen",
       [](Scene& s) {
         // Two addresses with the second chosen, so the choice is not simply the first item.
         s.messages.setAddresses({kSender, kOther}, kOther);
       },
       kOther,
       {kSender, kOther},
       100ms},
      {"many addresses, in menu order", [](Scene& s) { s.messages.setAddresses(manyAddresses(), kOther); }, kOther,
       manyAddresses(), 100ms},
      {"addresses with blanks around them",
       [](Scene& s) {
         // Leading and trailing blanks are stripped from each item; the result holds kThird and
         // kOther without them.
         s.messages.setAddresses({QStringLiteral(" ") + kThird, kOther + QStringLiteral("\n")}, kOther);
       },
       kOther,
       {kThird, kOther},
       100ms},
      {"Settings on another tab first",
       [](Scene& s) {
         // The switch from the General tab costs 250 ms, giving 350 ms instead of 100 ms.
         s.messages.showSettings(QStringLiteral("General"));
         s.messages.setAddresses({kSender, kOther}, kSender);
       },
       kSender,
       {kSender, kOther},
       350ms},
      {"the menu opens on the third look",
       [](Scene& s) {
         // The menu shows up 120 ms after the press, after two looks have missed it; the total
         // becomes 200 ms instead of 100 ms.
         s.onPopUpPress([&s] {
           s.clock.after(120ms, nullptr, [&s] { s.messages.openSenderMenu(); });
           return ui_error::success;
         });
       },
       kSender,
       {kSender},
       200ms},
      {"the pop-up's press could not complete, yet the menu opens",
       [](Scene& s) {
         // A cannotComplete press is not taken as failure when the menu opens anyway.
         s.onPopUpPress([&s] {
           s.messages.openSenderMenu();
           return ui_error::cannotComplete;
         });
       },
       kSender,
       {kSender},
       100ms},
      {"cancelling the menu could not complete, yet it closes",
       [](Scene& s) {
         // Cancel reports cannotComplete but does close the menu; the listing succeeds because
         // what counts is that the menu is gone.
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderMenu).actions[UiAction::cancel] = [&scene] {
             scene.messages.closeSenderMenu();
             return ui_error::cannotComplete;
           };
         });
       },
       kSender,
       {kSender},
       100ms},
  };
  // A fresh Scene per row so no setup leaks into the next case.
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    // Listing runs through drive, so its timing and single done are checked too.
    const auto outcome = list(s);
    ASSERT_TRUE(outcome.result) << c.name;
    EXPECT_EQ(*outcome.result, OptionsResult(options(c.selected, c.addresses)))
        << c.name << ": got " << describe(*outcome.result);
    EXPECT_EQ(outcome.at, c.at) << c.name;
    EXPECT_FALSE(s.menuOpen()) << c.name;
    EXPECT_EQ(s.itemPresses(), 0u) << c.name << ": listing chose an address";
    // Compared after trimming because the "blanks" row puts whitespace into the shown sender.
    EXPECT_EQ(s.messages.shownSender().trimmed(), c.selected) << c.name;
  }
}

// Failures of listing, both before and inside the menu; `menuOpen` records whether the code is
// expected to leave the menu open.
TEST(MessagesSettingsSenderList, SaysWhyTheAddressesCannotBeRead) {
  // Same shape as the success table, but with the expected failure text.
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    const char16_t* text;
    std::chrono::milliseconds at;
    // True only where the menu can no longer be closed, such as unreadable pop-up children or a
    // menu whose cancel fails or has no effect.
    bool menuOpen;  // left open afterwards
  };
  // Built as a vector so the shared opening cases can be put first.
  std::vector<Case> cases;
  // Opening failures never reach the menu, so it is never left open.
  for (const OpeningCase& o : openingFailures()) cases.push_back({o.name, o.setup, o.text, o.at, false});
  // The support codes in the two press-failure rows differ by which error the press returned, so
  // each error maps to its own text.
  const std::vector<Case> menuCases = {
      {"the pop-up shows no address",
       [](Scene& s) { s.ui.node(s.messages.senderPopUp).values[UiAttribute::value] = QStringLiteral("Choose\u2026"); },
       kSenderText, 0ms, false},
      {"the pop-up refuses the press", [](Scene& s) { s.onPopUpPress([] { return ui_error::noValue; }); },
       u"Couldn't open the address menu in Messages. Support code: MSG-MENU--25212.", 0ms, false},
      {"the pop-up cannot be pressed", [](Scene& s) { s.onPopUpPress([] { return ui_error::actionUnsupported; }); },
       u"Couldn't open the address menu in Messages. Support code: MSG-MENU--25206.", 0ms, false},
      {"the menu never opens", [](Scene& s) { s.onPopUpPress([] { return ui_error::success; }); }, kContentsText, 500ms,
       false},
      {"the pop-up's children unreadable",
       [](Scene& s) { s.ui.node(s.messages.senderPopUp).errors[UiAttribute::children] = ui_error::failure; },
       kContentsText, 50ms, true},
      {"Messages stops answering once the pop-up is pressed",
       [](Scene& s) {
         s.onPopUpPress([&s] {
           s.ui.setUnresponsive(s.messages.senderPopUp);
           return ui_error::cannotComplete;
         });
       },
       kContentsText, 50ms, false},
      {"a disabled item",
       [](Scene& s) {
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen(
             [](Scene& scene) { scene.ui.node(scene.messages.senderItems[1]).values[UiAttribute::enabled] = false; });
       },
       kContentsText, 500ms, false},
      {"an item that does not tell whether it is enabled",
       [](Scene& s) {
         s.onMenuOpen(
             [](Scene& scene) { scene.ui.node(scene.messages.senderItems[0]).values.erase(UiAttribute::enabled); });
       },
       kContentsText, 500ms, false},
      {"a separator among the items",
       [](Scene& s) {
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).values[UiAttribute::role] = QStringLiteral("AXSeparator");
         });
       },
       kContentsText, 500ms, false},
      {"a menu without items",
       [](Scene& s) { s.onMenuOpen([](Scene& scene) { scene.ui.setChildren(scene.messages.senderMenu, {}); }); },
       kContentsText, 500ms, false},
      {"two menus open",
       [](Scene& s) {
         s.onMenuOpen([](Scene& scene) {
           const UiElement second =
               scene.ui.add(QStringLiteral("AXMenu"), {}, {}, {scene.ui.add(QStringLiteral("AXMenuItem"), kOther)});
           scene.ui.node(second).actions[UiAction::cancel] = [] { return ui_error::success; };
           scene.ui.setChildren(scene.messages.senderPopUp, {scene.messages.senderMenu, second});
         });
       },
       kContentsText, 500ms, false},
      {"an item that shows no address",
       [](Scene& s) {
         s.messages.setAddresses({kSender, QStringLiteral("Add Phone Number\u2026")}, kSender);
       },
       kSenderText, 50ms, false},
      {"the same address twice",
       [](Scene& s) {
         s.messages.setAddresses({kSender, kOther, kSender}, kSender);
       },
       kOptionsText, 100ms, false},
      {"the chosen address not in the menu", [](Scene& s) { s.messages.setAddresses({kOther}, kSender); }, kOptionsText,
       100ms, false},
      {"the choice changes while the menu is read",
       [](Scene& s) {
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderMenu).actions[UiAction::cancel] = [&scene] {
             scene.messages.chooseSender(kOther);
             return ui_error::success;
           };
         });
       },
       kVerificationText, 100ms, false},
      {"the menu refuses to close",
       [](Scene& s) {
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderMenu).actions[UiAction::cancel] = [] { return ui_error::failure; };
         });
       },
       kDismissalText, 50ms, true},
      {"the menu stays open",
       [](Scene& s) {
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderMenu).actions[UiAction::cancel] = [] { return ui_error::success; };
         });
       },
       kDismissalText, 550ms, true},
  };
  // Opening cases first, then the menu cases, all run by the same loop.
  cases.insert(cases.end(), menuCases.begin(), menuCases.end());
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    // Listing is run even when the scene can't work, so that every path reports through done
    // exactly once.
    const auto outcome = list(s);
    ASSERT_TRUE(outcome.result) << c.name;
    EXPECT_EQ(failureText(*outcome.result), QString::fromUtf16(c.text))
        << c.name << ": got " << describe(*outcome.result);
    EXPECT_EQ(outcome.at, c.at) << c.name;
    // Checks the menu state against the row; most failures must still leave it closed.
    EXPECT_EQ(s.menuOpen(), c.menuOpen) << c.name;
    // No failure path may press an address item while listing.
    EXPECT_EQ(s.itemPresses(), 0u) << c.name;
  }
}

// A menu with a disabled item keeps being looked at until the looks run out, then cancelled
// exactly once.
TEST(MessagesSettingsSenderList, AnUnusableMenuIsCancelledOnceTheLooksRunOut) {
  Scene s;
  s.messages.setAddresses({kSender, kOther}, kSender);
  // Filled in when the menu opens, so the check below can name the menu that was cancelled.
  UiElement menu;
  // The first item disabled makes the whole menu unusable.
  s.onMenuOpen([&menu](Scene& scene) {
    menu = scene.messages.senderMenu;
    scene.ui.node(scene.messages.senderItems[0]).values[UiAttribute::enabled] = false;
  });
  const auto outcome = list(s);
  EXPECT_EQ(failureText(*outcome.result), QString::fromUtf16(kContentsText));
  // ASSERT first so that `performed.back()` below is never called on an empty record.
  ASSERT_EQ(s.cancels(), 1u);
  // The last action performed is that one cancel, aimed at the opened menu.
  EXPECT_EQ(s.ui.performed.back().element, menu);
}

TEST(MessagesSettingsSenderList, LinuxAnswersThatMessagesIsNotThere) {
  platform::AbsentUiElements ui;
  platform::OpenAccessibilityTrust trust;
  platform::FakeClock clock;
  std::optional<OptionsResult> outcome;
  // The activation here answers synchronously, unlike Scene::activate, so a single settle suffices
  // for the result.
  MessagesSettingsSender::availableAddresses(
      ui, trust, clock, [](std::function<void(bool)> answer) { answer(false); },
      [&](OptionsResult result) { outcome = result; });
  settle();
  ASSERT_TRUE(outcome);
  // Same text as when Messages can't be opened on the fake.
  EXPECT_EQ(failureText(*outcome), QString::fromUtf16(kSettingsText));
}

// ---------------------------------------------------------------------------
// select()

TEST(MessagesSettingsSenderSelect, ChoosesTheAddressAndReadsItBack) {
  // Successful choices; every row expects the chosen address back and one item press with no
  // cancel.
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    QString address;
    std::chrono::milliseconds at;
  };
  // Two addresses with kSender chosen, shared by several rows.
  const auto two = [](Scene& s) { s.messages.setAddresses({kSender, kOther}, kSender); };
  // A normal choice takes 150 ms; the later rows show how late changes push that out in steps of
  // 100 ms.
  const Case cases[] = {
      {"another address", two, kOther, 150ms},
      {"the address already chosen is pressed all the same", two, kSender, 150ms},
      {"the only address", [](Scene&) {}, kSender, 150ms},
      {"the last of many", [](Scene& s) { s.messages.setAddresses(manyAddresses(), manyAddresses()[3]); }, kOther,
       150ms},
      {"Settings on another tab first",
       [](Scene& s) {
         // As in listing, the tab switch adds 250 ms: 400 ms instead of 150 ms.
         s.messages.showSettings(QStringLiteral("General"));
         s.messages.setAddresses({kSender, kOther}, kSender);
       },
       kOther, 400ms},
      {"Messages puts a new pop-up in place of the old one",
       [](Scene& s) {
         s.messages.setAddresses({kSender, kOther}, kSender);
         // The pop-up element changes identity after the choice, so the read-back must find the
         // pop-up again rather than keep the old one.
         s.messages.replacesPopUpOnChange = true;
       },
       kOther, 150ms},
      {"the item's press could not complete, yet it is chosen",
       [](Scene& s) {
         // A press reporting cannotComplete still counts when Messages does show the new address.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.messages.chooseSender(kOther);
             return ui_error::cannotComplete;
           };
         });
       },
       kOther, 150ms},
      {"the menu closes a while after the press",
       [](Scene& s) {
         // The change appears 250 ms after a press made at 50 ms, that is at 300 ms, and is seen
         // at the next look at 350 ms.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.clock.after(250ms, nullptr, [&scene] { scene.messages.chooseSender(kOther); });
             return ui_error::success;
           };
         });
       },
       kOther, 350ms},
      {"Messages shows the change on the last look",
       [](Scene& s) {
         // Closing the menu at once but showing the address 1450 ms later puts it at 1500 ms; the
         // look at 1550 ms is the last one that still succeeds.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.messages.closeSenderMenu();
             scene.clock.after(1450ms, nullptr, [&scene] { scene.messages.chooseSender(kOther); });
             return ui_error::success;
           };
         });
       },
       kOther, 1550ms},
  };
  // A fresh Scene per row keeps earlier changes out.
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    const auto outcome = choose(s, c.address);
    ASSERT_TRUE(outcome.result) << c.name;
    EXPECT_EQ(*outcome.result, SenderReadResult(c.address)) << c.name << ": got " << describe(*outcome.result);
    EXPECT_EQ(outcome.at, c.at) << c.name;
    // The fake must show the address too, not only the result.
    EXPECT_EQ(s.messages.shownSender(), c.address) << c.name;
    EXPECT_FALSE(s.menuOpen()) << c.name;
    // One press; the press itself closed the menu.
    EXPECT_EQ(s.itemPresses(), 1u) << c.name;
    // A press that closes the menu needs no cancel.
    EXPECT_EQ(s.cancels(), 0u) << c.name;
  }
}

// Failed choices, with how many items were pressed and how often the pop-up's menu was cancelled.
TEST(MessagesSettingsSenderSelect, SaysWhyTheChoiceDidNotTakeAndClosesTheMenu) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    QString address;
    const char16_t* text;
    std::chrono::milliseconds at;
    // At most one: a second press is never expected.
    std::size_t itemPresses;
    std::size_t cancels;  // of the pop-up's menu
  };
  // Opening failures first, each trying to choose kOther.
  std::vector<Case> cases;
  // Zero presses and zero cancels: the menu was never reached.
  for (const OpeningCase& o : openingFailures()) cases.push_back({o.name, o.setup, kOther, o.text, o.at, 0, 0});
  const auto two = [](Scene& s) { s.messages.setAddresses({kSender, kOther}, kSender); };
  // Failures after the menu is open; most still end with one cancel.
  const std::vector<Case> menuCases = {
      {"an address that is not offered", two, kThird, kSelectionText, 50ms, 0, 1},
      {"an address offered in another letter case", two, kOther.toUpper(), kSelectionText, 50ms, 0, 1},
      {"the item refuses the press",
       [](Scene& s) {
         // The item's press fails outright, which gives the verification text after 50 ms.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [] { return ui_error::failure; };
         });
       },
       kOther, kVerificationText, 50ms, 1, 1},
      {"Messages keeps the old address",
       [](Scene& s) {
         // The menu closes but the address never changes; after the last look at 1550 ms the
         // result is kVerificationText.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.messages.closeSenderMenu();
             return ui_error::success;
           };
         });
       },
       kOther, kVerificationText, 1550ms, 1, 1},
      {"the menu never closes after the press",
       [](Scene& s) {
         // The item accepts the press but nothing happens; the looks run out at the same 1550 ms.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [] { return ui_error::success; };
         });
       },
       kOther, kVerificationText, 1550ms, 1, 1},
      {"the pop-up is gone after the press",
       [](Scene& s) {
         // Settings closing after the press means the read-back can't find the pop-up at all.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.messages.chooseSender(kOther);
             scene.messages.closeSettings();
             return ui_error::success;
           };
         });
       },
       kOther, kSettingsText, 150ms, 1, 1},
      {"Messages stops answering after the press",
       [](Scene& s) {
         // Messages no longer answering after the press is reported like a lost Settings window.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.ui.setUnresponsive(scene.messages.senderPopUp);
             return ui_error::cannotComplete;
           };
         });
       },
       kOther, kSettingsText, 150ms, 1, 1},
      {"the new pop-up shows no address",
       [](Scene& s) {
         // The pop-up then shows a text that is not an address.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.messages.chooseSender(QStringLiteral("Choose\u2026"));
             return ui_error::success;
           };
         });
       },
       kOther, kSenderText, 150ms, 1, 1},
      {"the pop-up's children unreadable after the press",
       [](Scene& s) {
         // The new address is shown, yet the menu check can't read the pop-up's children.
         s.messages.setAddresses({kSender, kOther}, kSender);
         s.onMenuOpen([](Scene& scene) {
           scene.ui.node(scene.messages.senderItems[1]).actions[UiAction::press] = [&scene] {
             scene.messages.chooseSender(kOther);
             scene.ui.node(scene.messages.senderPopUp).errors[UiAttribute::children] = ui_error::failure;
             return ui_error::success;
           };
         });
       },
       kOther, kContentsText, 150ms, 1, 1},
      {"an item that shows no address",
       [](Scene& s) {
         // One item is not an address, so the menu is rejected before anything is pressed, though
         // it is still cancelled.
         s.messages.setAddresses({kSender, QStringLiteral("Add Email\u2026")}, kSender);
       },
       kSender, kSenderText, 50ms, 0, 1},
      {"the pop-up shows no address",
       [](Scene& s) { s.ui.node(s.messages.senderPopUp).values[UiAttribute::value] = QStringLiteral("Choose\u2026"); },
       kSender, kSenderText, 50ms, 0, 1},
      {"the same address twice",
       [](Scene& s) {
         // Doubled items fail the Options rules before the press.
         s.messages.setAddresses({kSender, kOther, kOther}, kSender);
       },
       kOther, kOptionsText, 50ms, 0, 1},
      {"the pop-up refuses the press", [](Scene& s) { s.onPopUpPress([] { return ui_error::failure; }); }, kSender,
       u"Couldn't open the address menu in Messages. Support code: MSG-MENU--25200.", 0ms, 0, 0},
      {"the menu never opens", [](Scene& s) { s.onPopUpPress([] { return ui_error::success; }); }, kSender,
       kContentsText, 500ms, 0, 0},
      {"a disabled item",
       [](Scene& s) {
         // The first item disabled; after the looks run out at 500 ms nothing is pressed and the
         // menu is cancelled once.
         s.onMenuOpen(
             [](Scene& scene) { scene.ui.node(scene.messages.senderItems[0]).values[UiAttribute::enabled] = false; });
       },
       kSender, kContentsText, 500ms, 0, 1},
  };
  // All rows run through one loop.
  cases.insert(cases.end(), menuCases.begin(), menuCases.end());
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    // Taken before the run, so rows that press nothing can check that the shown sender did not
    // change.
    const QString before = s.messages.shownSender();
    // Runs the selection to its end through drive.
    const auto outcome = choose(s, c.address);
    ASSERT_TRUE(outcome.result) << c.name;
    EXPECT_EQ(failureText(*outcome.result), QString::fromUtf16(c.text))
        << c.name << ": got " << describe(*outcome.result);
    EXPECT_EQ(outcome.at, c.at) << c.name;
    EXPECT_EQ(s.itemPresses(), c.itemPresses) << c.name;
    EXPECT_EQ(s.cancels(), c.cancels) << c.name;
    // Rows with a press may have changed the shown sender, so only the others check it.
    if (c.itemPresses == 0) {
      EXPECT_EQ(s.messages.shownSender(), before) << c.name;
    }
  }
}

// As the listing Linux test, but for select; the address does not matter.
TEST(MessagesSettingsSenderSelect, LinuxAnswersThatMessagesIsNotThere) {
  platform::AbsentUiElements ui;
  platform::OpenAccessibilityTrust trust;
  platform::FakeClock clock;
  std::optional<SenderReadResult> outcome;
  MessagesSettingsSender::select(
      ui, trust, clock, [](std::function<void(bool)> answer) { answer(false); }, kSender,
      [&](SenderReadResult result) { outcome = result; });
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(failureText(*outcome), QString::fromUtf16(kSettingsText));
}

// ---------------------------------------------------------------------------
// apply(): the confirmation loop

TEST(MessagesSettingsSenderApply, PressesOnceThenLooksUpToFifteenTimes) {
  using Seen = std::variant<std::optional<QString>, Failure>;
  // Drives apply directly with scripted press, look and pause steps, without any UI.
  struct Case {
    const char* name;
    QString address;
    std::optional<Failure> pressFailure;
    // The last entry repeats through the std::min below, so a one-entry list means that same sight
    // on every look.
    std::vector<Seen> looks;          // what each look sees; the last repeats
    std::optional<Failure> expected;  // none: the address
    int presses;
    int pauses;
  };
  // An empty optional stands for a look that finds the menu still open; a value is the address
  // seen.
  const Seen open = std::optional<QString>();
  const Seen old = std::optional<QString>(kSender);
  const Seen wanted = std::optional<QString>(kOther);
  const Failure settings{Kind::settings};
  const Failure verification{Kind::verification};
  // At most fifteen looks after one press; a look that sees the wanted address ends at once, and
  // one that fails ends with its failure.
  const Case cases[] = {
      {"shown at the first look", kOther, std::nullopt, {wanted}, std::nullopt, 1, 1},
      {"menu open twice, then shown", kOther, std::nullopt, {open, open, wanted}, std::nullopt, 1, 3},
      {"old address, then shown", kOther, std::nullopt, {old, old, old, wanted}, std::nullopt, 1, 4},
      {"shown at the fifteenth look",
       kOther,
       std::nullopt,
       {old, old, old, old, old, old, old, old, old, old, old, old, old, old, wanted},
       std::nullopt,
       1,
       15},
      {"never shown", kOther, std::nullopt, {old}, verification, 1, 15},
      {"menu never closes", kOther, std::nullopt, {open}, verification, 1, 15},
      {"not offered", kThird, std::nullopt, {wanted}, Failure{Kind::selection}, 0, 0},
      {"press refused", kOther, verification, {wanted}, verification, 1, 0},
      {"a look fails", kOther, std::nullopt, {old, Seen(settings)}, settings, 1, 2},
  };
  // Fresh counters per row; the pause runs its continuation at once, so apply has finished when
  // the call returns.
  for (const Case& c : cases) {
    int presses = 0;
    int pauses = 0;
    std::size_t look = 0;
    std::optional<SenderReadResult> outcome;
    // The offered options are kSender and kOther with kSender chosen, so kThird is not offered.
    MessagesSettingsSender::apply(c.address, options(kSender, {kSender, kOther}),
                                  {.press =
                                       [&] {
                                         ++presses;
                                         // A non-empty failure here is a refused press; the row
                                         // expects it passed on unchanged without any look.
                                         return c.pressFailure;
                                       },
                                   .observe = [&] { return c.looks[std::min(look++, c.looks.size() - 1)]; },
                                   .pause =
                                       [&](std::function<void()> then) {
                                         ++pauses;
                                         then();
                                       }},
                                  [&](SenderReadResult result) { outcome = result; });
    ASSERT_TRUE(outcome) << c.name;
    // An empty `expected` means the chosen address itself.
    const SenderReadResult expected = c.expected ? SenderReadResult(*c.expected) : SenderReadResult(c.address);
    EXPECT_EQ(*outcome, expected) << c.name << ": got " << describe(*outcome);
    EXPECT_EQ(presses, c.presses) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    // Each pause leads to exactly one look, so the look index must equal the pause count.
    EXPECT_EQ(look, static_cast<std::size_t>(c.pauses)) << c.name << ": every pause is followed by one look";
  }
}

// ---------------------------------------------------------------------------
// SettingsAutomation: one run of the window at a time

struct AutomationScene : Scene {
  // Built after the Scene base, so the activation it keeps refers to this scene's members.
  MessagesSettingsSender::SettingsAutomation automation{ui, trust, clock, activate()};

  // Advances in 10 ms steps, settling before each, with a final settle; runFor(140ms) makes 14
  // steps.
  void runFor(std::chrono::milliseconds span) {
    for (auto left = span; left > 0ms; left -= 10ms) {
      settle();
      clock.advance(10ms);
    }
    settle();
  }
};

// Three runs requested at once must run one after another, in the order they were asked for.
TEST(MessagesSettingsAutomation, ALaterRunWaitsUntilTheEarlierHasEnded) {
  AutomationScene s;
  s.messages.setAddresses({kSender, kOther}, kSender);
  std::vector<std::string> log;
  s.automation.select(kOther, [&](SenderReadResult result) { log.push_back("selected " + describe(result)); });
  s.automation.availableAddresses([&](OptionsResult result) { log.push_back("listed " + describe(result)); });
  s.automation.openSettings(
      [&](std::optional<Failure> failure) { log.push_back(failure ? "opening failed" : "opened"); });
  // A run starts as soon as it is requested.
  EXPECT_TRUE(s.automation.running());
  // At 140 ms the selection, which needs 150 ms, has not finished yet.
  s.runFor(140ms);
  // The listing has not pressed the pop-up while the selection's menu is open.
  EXPECT_EQ(s.ui.presses(s.messages.senderPopUp), 1u);
  // No run may finish while the first still holds the window.
  EXPECT_TRUE(log.empty());
  // By 640 ms the selection (150 ms) and then the listing (100 ms more) have finished, and
  // Settings is open.
  s.runFor(500ms);
  const std::vector<std::string> expected = {
      "selected address " + kOther.toStdString(),
      "listed selected " + kOther.toStdString() + " of " + kSender.toStdString() + " " + kOther.toStdString(),
      "opened"};
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(s.automation.running());
}

// read() gives nullopt while a run is active and must not touch Messages at all.
TEST(MessagesSettingsAutomation, APassiveReadDuringARunIsSkipped) {
  AutomationScene s;
  s.messages.setAddresses({kSender, kOther}, kSender);
  std::optional<SenderReadResult> readInDone;
  // The done callback reads at once; the run is expected to count as ended by then.
  s.automation.select(kOther, [&](SenderReadResult) { readInDone = s.automation.read(); });
  // Even right after select is requested, before any time passes.
  EXPECT_EQ(s.automation.read(), std::nullopt);
  s.runFor(30ms);  // the menu is open now
  ASSERT_TRUE(s.menuOpen());
  // A snapshot of the fake's read count, to prove the skipped read added none.
  const std::size_t reads = s.ui.reads;
  EXPECT_EQ(s.automation.read(), std::nullopt);
  EXPECT_EQ(s.ui.reads, reads) << "a skipped read asks nothing of Messages";
  // Enough time for the selection to end at 150 ms.
  s.runFor(200ms);
  // The caller of a run that ended reads at once, and is not skipped.
  ASSERT_TRUE(readInDone);
  EXPECT_EQ(*readInDone, std::optional<SenderReadResult>(kOther));
  EXPECT_EQ(s.automation.read(), std::optional<SenderReadResult>(kOther));
}

// A run that fails must free the window for the next one, just like one that succeeds.
TEST(MessagesSettingsAutomation, AFailedRunFreesTheWindowToo) {
  AutomationScene s;
  s.onPopUpPress([] { return ui_error::success; });  // the menu never opens
  std::optional<OptionsResult> first;
  std::optional<std::optional<Failure>> second;
  // Listing fails after 500 ms because the menu never opens; opening Settings must run after it.
  s.automation.availableAddresses([&](OptionsResult result) { first = result; });
  s.automation.openSettings([&](std::optional<Failure> failure) { second = failure; });
  s.runFor(600ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(failureText(*first), QString::fromUtf16(kContentsText));
  ASSERT_TRUE(second);
  // An empty failure means opening Settings worked.
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_FALSE(s.automation.running());
}

TEST(MessagesSettingsAutomation, LinuxAnswersEveryRunThatMessagesIsNotThere) {
  platform::AbsentUiElements ui;
  platform::OpenAccessibilityTrust trust;
  platform::FakeClock clock;
  // Answers false through a queued call, so each run ends only after the event loop runs.
  MessagesSettingsSender::SettingsAutomation automation(ui, trust, clock, [](std::function<void(bool)> answer) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [answer] { answer(false); }, Qt::QueuedConnection);
  });
  std::vector<QString> texts;
  automation.availableAddresses([&](OptionsResult result) { texts.push_back(failureText(result)); });
  automation.select(kSender, [&](SenderReadResult result) { texts.push_back(failureText(result)); });
  automation.openSettings(
      [&](std::optional<Failure> failure) { texts.push_back(failure ? failure->message() : QString()); });
  // Ten settles, enough for the three queued activation answers and the follow-up work they queue.
  for (int i = 0; i < 10; ++i) settle();
  const QString settings = QString::fromUtf16(kSettingsText);
  EXPECT_EQ(texts, (std::vector<QString>{settings, settings, settings}));
  // After the runs, read() is no longer skipped and reports the settings failure kind.
  EXPECT_EQ(automation.read(), std::optional<SenderReadResult>(Failure{Kind::settings}));
}

}  // namespace
