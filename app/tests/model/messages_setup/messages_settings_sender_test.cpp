// The passive read of the Messages Settings sender and the opening of Settings
// on the iMessage tab, over a fake Messages interface.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/platform/accessibility_linux.hpp"
#include "app/platform/ui_elements_linux.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/messages_setup/messages_settings_scene.hpp"

namespace {

using namespace messages_settings_test;
using messages_settings_test::describe;
using namespace std::chrono_literals;

// Title of a Settings tab other than iMessage. Read treats Settings shown on this tab the same as
// Settings being closed.
const QString kGeneral = QStringLiteral("General");
// Label text the read looks for. The cases below expect an exact, case-sensitive match at the end
// of the label's text: a longer text ending with it passes, but a trailing blank fails.
const QString kLabel = QStringLiteral("Start new conversations from:");

// Turns a read failure or an openSettings outcome into text for assertion messages. A disengaged
// optional is how openSettings reports success, so it prints as "success".
std::string describe(const std::optional<Failure>& failure) {
  return failure ? "failure " + failure->message().toStdString() : std::string("success");
}

// Adds helpers to the shared scene for building extra elements and editing attributes in the fake
// accessibility tree, so each case can change one detail of a working Settings window.
struct Scene : MessagesSettingsScene {
  // A window titled `title` holding `children`, in front of the others.
  UiElement addWindow(const QString& title, std::vector<UiElement> children) {
    // The window gets an empty value and holds `children`. Only the application's windows list
    // makes it reachable.
    const UiElement window = ui.add(QStringLiteral("AXWindow"), title, {}, std::move(children));
    // std::get throws if the windows attribute is not a list, so this helper only works before a
    // case replaces that attribute with another form.
    auto windows = std::get<std::vector<UiElement>>(ui.node(messages.application).values.at(UiAttribute::windows));
    // Inserting at the front puts the new window ahead of the scene's own Settings window in the
    // order the read sees them.
    windows.insert(windows.begin(), window);
    // `windows` is a copy, so it must be written back for the change to take effect.
    ui.node(messages.application).values[UiAttribute::windows] = windows;
    return window;
  }
  // The label text goes in the value and the title stays empty. Cases then move it to the title or
  // description to check that those are read too.
  UiElement label(const QString& text = kLabel) { return ui.add(QStringLiteral("AXStaticText"), {}, text); }
  // The address goes in the value. The scene's default sender lets a case that succeeds expect
  // kSender.
  UiElement popUp(const QString& address = kSender) { return ui.add(QStringLiteral("AXPopUpButton"), {}, address); }
  // An untitled, valueless group, used as a parent for a pair, as filler to use up the search
  // budget, or as a self-containing loop.
  UiElement group(std::vector<UiElement> children = {}) {
    return ui.add(QStringLiteral("AXGroup"), {}, {}, std::move(children));
  }
  // Any UiValue fits here, not only text, so cases can plant a bool or an element where text is
  // expected.
  void setText(UiElement element, UiAttribute attribute, platform::UiValue value) {
    ui.node(element).values[attribute] = std::move(value);
  }
  // Removes the attribute entirely, so the read finds it absent rather than empty.
  void dropText(UiElement element, UiAttribute attribute) { ui.node(element).values.erase(attribute); }
  // Settings showing the iMessage tab, as the user left it.
  void onIMessageTab() {
    // Launching comes first so that Messages is running when its Settings window appears on the
    // iMessage tab.
    messages.launch();
    messages.showSettings(kIMessage);
  }
};

// ---------------------------------------------------------------------------
// read()

TEST(MessagesSettingsSenderRead, ReadsThePopUpOnlyWhereMessagesShowsItExactlyOnce) {
  // Each case starts from a fresh Scene, changes one thing through `setup`, and states the read's
  // result as either an address or a Failure.
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    SenderReadResult expected;
  };
  // The one failure the read gives for every way of not finding exactly one labelled pop-up in an
  // iMessage-titled window.
  const Failure settings{Kind::settings};
  const Case cases[] = {
      {"Settings on the iMessage tab", [](Scene& s) { s.onIMessageTab(); }, kSender},
      {"Messages not running", [](Scene&) {}, settings},
      {"Messages running, Settings never opened", [](Scene& s) { s.messages.launch(); }, settings},
      {"Settings closed after showing iMessage",
       [](Scene& s) {
         s.onIMessageTab();
         // Once Settings has been closed, the read does not reopen it, so the tab Settings last
         // showed no longer counts.
         s.messages.closeSettings();
       },
       settings},
      {"Settings on the General tab",
       [](Scene& s) {
         s.messages.launch();
         s.messages.showSettings(kGeneral);
       },
       settings},
      {"Settings on the Shared with You tab",
       [](Scene& s) {
         s.messages.launch();
         s.messages.showSettings(QStringLiteral("Shared with You"));
       },
       settings},
      {"window title with a trailing blank",
       [](Scene& s) {
         s.onIMessageTab();
         // The window title must be exactly the iMessage tab name. A trailing blank is not trimmed
         // here, unlike the addresses.
         s.setText(s.messages.settingsWindow, UiAttribute::title, QStringLiteral("iMessage "));
       },
       settings},
      {"window title in other letter case",
       [](Scene& s) {
         s.onIMessageTab();
         s.setText(s.messages.settingsWindow, UiAttribute::title, QStringLiteral("IMessage"));
       },
       settings},
      {"window title unreadable",
       [](Scene& s) {
         s.onIMessageTab();
         // A title that fails to read does not let the window count, even though its pair is
         // intact.
         s.ui.node(s.messages.settingsWindow).errors[UiAttribute::title] = ui_error::cannotComplete;
       },
       settings},
      {"window list unreadable",
       [](Scene& s) {
         s.onIMessageTab();
         // If the window list cannot be read, no window is searched.
         s.ui.node(s.messages.application).errors[UiAttribute::windows] = ui_error::cannotComplete;
       },
       settings},
      {"window list of another form",
       [](Scene& s) {
         s.onIMessageTab();
         // A single element stored where a list is expected is rejected rather than treated as a
         // one-window list.
         s.setText(s.messages.application, UiAttribute::windows, s.messages.settingsWindow);
       },
       settings},
      {"a window that is gone is passed over",
       [](Scene& s) {
         s.onIMessageTab();
         // The added window stays in the list but its node is removed. The read skips it and still
         // finds the sender in the real window behind it.
         s.ui.remove(s.addWindow(kIMessage, {}));
       },
       kSender},
      {"a second iMessage window with its own labelled pop-up",
       [](Scene& s) {
         s.onIMessageTab();
         // Pairs are counted across all iMessage windows, so a second pair makes the result
         // ambiguous even though it sits in another window.
         s.addWindow(kIMessage, {s.label(), s.popUp(QStringLiteral("someone@example.com"))});
       },
       settings},
      {"a second labelled pop-up in the same window",
       [](Scene& s) {
         s.onIMessageTab();
         // Two identical label and pop-up pairs in one window also count as two, so the read
         // fails.
         s.ui.setChildren(s.messages.settingsWindow,
                          {s.group({s.label(), s.popUp()}), s.group({s.label(), s.popUp()})});
       },
       settings},
      {"a second iMessage window without a pop-up",
       [](Scene& s) {
         s.onIMessageTab();
         // This label lacks the colon, so it does not match. With no pop-up, this window adds
         // nothing, and the one real pair still wins.
         s.addWindow(kIMessage, {s.group({s.label(QStringLiteral("Start new conversations from"))})});
       },
       kSender},
      {"a labelled pop-up in a window of another title",
       [](Scene& s) {
         s.messages.launch();
         s.messages.showSettings(kGeneral);
         // Only windows titled for the iMessage tab are searched, so a matching pair under another
         // title is ignored.
         s.addWindow(QStringLiteral("Messages"), {s.label(), s.popUp()});
       },
       settings},
      {"the pair directly under the window",
       [](Scene& s) {
         s.messages.launch();
         // No group is needed: the label and pop-up can be direct children of the window, and
         // Settings need not have been opened through the scene.
         s.addWindow(kIMessage, {s.label(), s.popUp()});
       },
       kSender},
      {"label followed by a blank",
       [](Scene& s) {
         s.onIMessageTab();
         // A trailing blank breaks the match, because only an exact ending counts.
         s.setText(s.messages.senderLabel, UiAttribute::value, kLabel + QLatin1Char(' '));
       },
       settings},
      {"label in other letter case",
       [](Scene& s) {
         s.onIMessageTab();
         s.setText(s.messages.senderLabel, UiAttribute::value, QStringLiteral("Start New Conversations From:"));
       },
       settings},
      {"label in another language",
       [](Scene& s) {
         s.onIMessageTab();
         s.setText(s.messages.senderLabel, UiAttribute::value, QStringLiteral("Neue Konversationen beginnen mit:"));
       },
       settings},
      {"a longer label that ends with the phrase",
       [](Scene& s) {
         s.onIMessageTab();
         // Here the phrase ends the text, so the longer label still matches.
         s.setText(s.messages.senderLabel, UiAttribute::value, QStringLiteral("iMessage: ") + kLabel);
       },
       kSender},
      {"label text in the title",
       [](Scene& s) {
         s.onIMessageTab();
         // With the value gone, the label text is taken from the title.
         s.dropText(s.messages.senderLabel, UiAttribute::value);
         s.setText(s.messages.senderLabel, UiAttribute::title, kLabel);
       },
       kSender},
      {"label text in the description, beside other texts",
       [](Scene& s) {
         s.onIMessageTab();
         s.setText(s.messages.senderLabel, UiAttribute::value, QStringLiteral("Sender"));
         s.setText(s.messages.senderLabel, UiAttribute::title, QStringLiteral("Sender"));
         // Value, title and description are each checked. It is enough for one of them to hold the
         // phrase.
         s.setText(s.messages.senderLabel, UiAttribute::description, kLabel);
       },
       kSender},
      {"label value of another form",
       [](Scene& s) {
         s.onIMessageTab();
         // A bool in the value is not taken as text, so this label no longer matches.
         s.setText(s.messages.senderLabel, UiAttribute::value, true);
       },
       settings},
      {"label of another role",
       [](Scene& s) {
         s.onIMessageTab();
         // The label's role must be AXStaticText.
         s.setText(s.messages.senderLabel, UiAttribute::role, QStringLiteral("AXTextField"));
       },
       settings},
      {"label without a role",
       [](Scene& s) {
         s.onIMessageTab();
         // A missing role fails the same way as a wrong one.
         s.dropText(s.messages.senderLabel, UiAttribute::role);
       },
       settings},
      {"label followed by an element of another role",
       [](Scene& s) {
         s.onIMessageTab();
         // The element after the label must have the AXPopUpButton role.
         s.setText(s.messages.senderPopUp, UiAttribute::role, QStringLiteral("AXMenuButton"));
       },
       settings},
      {"an element between the label and the pop-up",
       [](Scene& s) {
         s.messages.launch();
         // The pop-up must be the very next sibling of the label. One element between them breaks
         // the pair.
         s.addWindow(kIMessage, {s.label(), s.ui.add(QStringLiteral("AXImage")), s.popUp()});
       },
       settings},
      {"the pop-up before its label",
       [](Scene& s) {
         s.messages.launch();
         // Order matters: a pop-up that comes before its label is not paired with it.
         s.addWindow(kIMessage, {s.popUp(), s.label()});
       },
       settings},
      {"label and pop-up in sibling groups",
       [](Scene& s) {
         s.messages.launch();
         // The label and pop-up must share a parent. Siblings in neighbouring groups are not
         // paired.
         s.addWindow(kIMessage, {s.group({s.label()}), s.group({s.popUp()})});
       },
       settings},
      {"an element that holds itself",
       [](Scene& s) {
         s.messages.launch();
         // A group listed as its own child: the search must end and report the settings failure
         // instead of looping.
         const UiElement loop = s.group();
         s.ui.setChildren(loop, {loop});
         s.addWindow(kIMessage, {loop});
       },
       settings},
      {"only the first instance of Messages counts",
       [](Scene& s) {
         // A bare application element registered first under the Messages bundle id (pid 100). The
         // scene's Messages then launches as a second instance, and the read looks only at the
         // first one, so it finds no windows.
         s.ui.run(FakeMessagesUi::kBundleIdentifier, 100, s.ui.add(QStringLiteral("AXApplication")));
         s.onIMessageTab();
       },
       settings},
      {"another app's Settings does not count",
       [](Scene& s) {
         // The scene's Messages element is registered under another bundle id, so looking up
         // Messages finds nothing running.
         s.ui.run(QStringLiteral("com.apple.FaceTime"), 100, s.messages.application);
         s.messages.showSettings(kIMessage);
       },
       settings},
  };
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    // On failure, read is called a second time only to build the message, which is harmless
    // because it presses nothing.
    EXPECT_EQ(MessagesSettingsSender::read(s.ui, s.trust), c.expected)
        << c.name << ": got " << describe(MessagesSettingsSender::read(s.ui, s.trust));
    // A passive read presses nothing.
    EXPECT_TRUE(s.ui.performed.empty()) << c.name;
  }
}

TEST(MessagesSettingsSenderRead, NotTrustedAsksNothingOfMessages) {
  Scene s;
  s.onIMessageTab();
  // Without accessibility trust, read must report permission before it looks up or reads anything.
  s.trust.trusted = false;
  EXPECT_EQ(MessagesSettingsSender::read(s.ui, s.trust), SenderReadResult(Failure{Kind::permission}));
  EXPECT_EQ(s.ui.lookups, 0u);
  EXPECT_EQ(s.ui.reads, 0u);
}

TEST(MessagesSettingsSenderRead, MessagesStaysClosed) {
  Scene s;
  EXPECT_EQ(MessagesSettingsSender::read(s.ui, s.trust), SenderReadResult(Failure{Kind::settings}));
  // Exactly one lookup, and Messages is still not running afterwards, so read never launches it.
  EXPECT_EQ(s.ui.lookups, 1u);
  EXPECT_TRUE(s.ui.runningApplications(FakeMessagesUi::kBundleIdentifier).empty());
}

TEST(MessagesSettingsSenderRead, TheApplicationWaitsAtMostThreeTenthsOfASecond) {
  Scene s;
  s.onIMessageTab();
  ASSERT_EQ(MessagesSettingsSender::read(s.ui, s.trust), SenderReadResult(kSender));
  // Read sets a messaging timeout on the Messages application element, and the test expects it to
  // be 300 ms.
  ASSERT_TRUE(s.ui.timeouts.contains(s.messages.application.id));
  EXPECT_EQ(s.ui.timeouts.at(s.messages.application.id), 300ms);
}

TEST(MessagesSettingsSenderRead, TheSearchExpandsAtMost120ElementsPerWindow) {
  struct Case {
    // With the window expanded first, a `before` of 118 makes the window 1, the fillers 2 to 119
    // and the pair's parent 120, the last element the budget of 120 allows. At 119 the parent
    // would be element 121.
    int before;   // elements expanded between the window and the pair's parent
    bool nested;  // a chain of groups rather than a row of them
    bool found;
  };
  // The window is expanded first, so the pair's parent is element `before` + 2.
  const Case cases[] = {
      {0, false, true},    {117, false, true}, {118, false, true}, {119, false, false},
      {300, false, false}, {118, true, true},  {119, true, false},
  };
  for (const Case& c : cases) {
    Scene s;
    s.messages.launch();
    const UiElement holder = s.group({s.label(), s.popUp()});
    if (c.nested) {
      UiElement inner = holder;
      // Wraps the holder in `before` groups, so the holder ends up `before` + 1 levels below the
      // window, behind a chain.
      for (int i = 1; i < c.before + 1; ++i) inner = s.group({inner});
      s.addWindow(kIMessage, {inner});
    } else {
      std::vector<UiElement> row;
      // `before` empty groups come first in the row, so they are expanded ahead of the holder.
      for (int i = 1; i < c.before + 1; ++i) row.push_back(s.group());
      row.push_back(holder);
      s.addWindow(kIMessage, row);
    }
    const SenderReadResult expected = c.found ? SenderReadResult(kSender) : SenderReadResult(Failure{Kind::settings});
    EXPECT_EQ(MessagesSettingsSender::read(s.ui, s.trust), expected)
        << c.before << (c.nested ? " nested" : " in a row");
  }
}

// The filler window is added last, so it stands in front. Its 200 groups exceed 120, yet the
// iMessage window behind it still gets a fresh budget and its pair is found.
TEST(MessagesSettingsSenderRead, EachWindowHasABudgetOfItsOwn) {
  Scene s;
  s.messages.launch();
  std::vector<UiElement> filler;
  for (int i = 0; i < 200; ++i) filler.push_back(s.group());
  s.addWindow(kIMessage, {s.group({s.label(), s.popUp()})});
  s.addWindow(kIMessage, filler);
  EXPECT_EQ(MessagesSettingsSender::read(s.ui, s.trust), SenderReadResult(kSender));
}

// The pop-up's value and title are both read. One address between them is the sender. Two
// different addresses give the sender failure, and non-address text beside an address is ignored.
TEST(MessagesSettingsSenderRead, ThePopUpShowsExactlyOneAddress) {
  struct Case {
    const char* name;
    std::optional<platform::UiValue> value;
    std::optional<platform::UiValue> title;
    SenderReadResult expected;
  };
  // The failure for a pop-up that is found but does not show exactly one address. Unlike settings,
  // it means the pair itself was found.
  const Failure sender{Kind::sender};
  const QString other = QStringLiteral("someone@example.com");
  const Case cases[] = {
      {"address in the value", kSender, std::nullopt, kSender},
      {"address in the title", std::nullopt, kSender, kSender},
      {"the same address in both", kSender, kSender, kSender},
      {"the same address, blanks apart", QStringLiteral(" +14155550123"), QStringLiteral("+14155550123\n"), kSender},
      {"two different addresses", kSender, other, sender},
      {"an address and other text", QStringLiteral("Phone"), other, other},
      {"other text and an address", kSender, QStringLiteral("Start from"), kSender},
      {"no address", QStringLiteral("Choose\u2026"), QStringLiteral("Sender"), sender},
      {"nothing", std::nullopt, std::nullopt, sender},
      {"empty texts", QStringLiteral(""), QStringLiteral(""), sender},
      {"a value of another form", true, std::nullopt, sender},
      {"a value of another form beside an address", true, other, other},
  };
  for (const Case& c : cases) {
    Scene s;
    s.onIMessageTab();
    // The scene's default value is dropped first, so only the texts in each case remain on the
    // pop-up.
    s.dropText(s.messages.senderPopUp, UiAttribute::value);
    if (c.value) s.setText(s.messages.senderPopUp, UiAttribute::value, *c.value);
    if (c.title) s.setText(s.messages.senderPopUp, UiAttribute::title, *c.title);
    const SenderReadResult got = MessagesSettingsSender::read(s.ui, s.trust);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << describe(got);
  }
}

// Phone forms expected here: an optional single "+", then ASCII digits with spaces, parentheses,
// dots or hyphens, beginning and ending with a digit, at least seven digits. Email forms: one "@",
// a non-empty part before it, no whitespace, and a domain holding a dot with text on both sides.
// Surrounding whitespace, including Unicode blanks and line separators, is trimmed.
TEST(MessagesSettingsSenderRead, AddressTexts) {
  struct Case {
    const char16_t* shown;
    const char16_t* address;  // null: not an address
  };
  const Case cases[] = {
      {u"+14155550123", u"+14155550123"},
      {u"+1 (415) 555-0123", u"+1 (415) 555-0123"},
      {u"415.555.0123", u"415.555.0123"},
      {u"1234567", u"1234567"},
      {u"123456", nullptr},
      {u"+1234567", u"+1234567"},
      {u"+123456", nullptr},  // the "+" does not count toward the seven
      {u"++1234567", nullptr},
      {u"(415) 555-0123", nullptr},
      {u"1234567-", nullptr},
      {u"1234 567x", nullptr},
      {u"1234\u00a0567", nullptr},
      {u"\uff11\uff12\uff13\uff14\uff15\uff16\uff17", nullptr},  // full-width digits
      {u"someone@example.com", u"someone@example.com"},
      {u"a@b.c", u"a@b.c"},
      {u"first.last@mail.example.co.uk", u"first.last@mail.example.co.uk"},
      {u"someone@example", nullptr},
      {u"someone@.com", nullptr},  // the dot must follow at least one character
      {u"someone@..com", u"someone@..com"},
      {u"someone@example.", nullptr},
      {u"@example.com", nullptr},
      {u"some one@example.com", nullptr},
      {u"some\u2003one@example.com", nullptr},
      {u"someone@@example.com", nullptr},
      {u"a@b@c.d", nullptr},
      {u"José@exämple.com", u"José@exämple.com"},
      {u"Phone", nullptr},
      {u"iMessage", nullptr},
      {u"  someone@example.com  ", u"someone@example.com"},
      {u"\n+14155550123\r\n", u"+14155550123"},
      {u"\t+14155550123\u00a0", u"+14155550123"},
      {u"\u3000someone@example.com\u2028", u"someone@example.com"},
      {u"someone@example.com\nsomeone@example.com", nullptr},
      {u"+14155550123\n", u"+14155550123"},
  };
  for (const Case& c : cases) {
    Scene s;
    s.onIMessageTab();
    // Only the value is replaced. The pop-up's title from the scene is left as it is.
    s.setText(s.messages.senderPopUp, UiAttribute::value, QString::fromUtf16(c.shown));
    const SenderReadResult expected =
        c.address ? SenderReadResult(QString::fromUtf16(c.address)) : SenderReadResult(Failure{Kind::sender});
    const SenderReadResult got = MessagesSettingsSender::read(s.ui, s.trust);
    EXPECT_EQ(got, expected) << QString::fromUtf16(c.shown).toStdString() << ": got " << describe(got);
  }
}

TEST(MessagesSettingsSenderRead, LinuxHasNoMessagesToRead) {
  platform::AbsentUiElements ui;
  platform::OpenAccessibilityTrust trust;
  EXPECT_EQ(MessagesSettingsSender::read(ui, trust), SenderReadResult(Failure{Kind::settings}));
}

// ---------------------------------------------------------------------------
// openSettings()

enum class Activation {
  later,        // launches Messages and answers yes from the event loop
  atOnce,       // launches Messages and answers yes inside the call
  twice,        // answers yes, then no: the second answer changes nothing
  fails,        // answers no
  launchesNot,  // answers yes, yet no Messages runs
};

// Result of driving one openSettings call to its end.
struct Opened {
  // How many times `done` ran. The helper requires exactly one.
  int calls = 0;
  std::optional<Failure> failure;
  std::chrono::milliseconds at{-1};  // time from the call to `done`
  // How many times openSettings asked for activation. Each case expects one, except the untrusted
  // one, which expects none.
  int activations = 0;
};

// Runs openSettings to its end, moving the clock 10 ms at a time.
Opened open(Scene& s, Activation activation) {
  Opened opened;
  // Plays the activation step that openSettings hands off. Messages is launched before answering,
  // except in the two modes that model a failed or empty launch.
  auto activate = [&s, &opened, activation](std::function<void(bool)> answer) {
    ++opened.activations;
    if (activation != Activation::fails && activation != Activation::launchesNot) s.messages.launch();
    switch (activation) {
      case Activation::atOnce:
        return answer(true);
      case Activation::twice:
        answer(true);
        // The second, contrary answer must be ignored, so this case still succeeds like `later`.
        return answer(false);
      default:
        // Queued on the event loop, so the answer arrives only after openSettings has returned,
        // during settle().
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer, ok = activation != Activation::fails] { answer(ok); },
            Qt::QueuedConnection);
    }
  };
  const platform::Monotonic start = s.clock.monotonic();
  // `done` records its failure and the fake time since `start`. The clock moves only in 10 ms
  // steps, so `at` is always a multiple of 10 ms.
  MessagesSettingsSender::openSettings(s.ui, s.trust, s.clock, activate, [&](std::optional<Failure> failure) {
    ++opened.calls;
    opened.failure = failure;
    opened.at = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.monotonic() - start);
  });
  // Even an immediate failure, such as missing trust, must be reported after the call returns, not
  // inside it.
  EXPECT_EQ(opened.calls, 0) << "done ran inside the call";
  // At most 500 steps of 10 ms, or 5 s of fake time, which is more than the 2 s limit the cases
  // expect. The clock stops as soon as `done` has run, so `at` is not overshot.
  for (int step = 0; step < 500 && opened.calls == 0; ++step) {
    settle();
    if (opened.calls == 0) s.clock.advance(10ms);
  }
  // Nothing is left running once it is done.
  EXPECT_EQ(s.clock.pending(), 0u);
  // Ten more seconds and a settle give any leftover timer or second answer the chance to call
  // `done` again, which the next check would catch.
  s.clock.advance(10s);
  settle();
  EXPECT_EQ(opened.calls, 1);
  return opened;
}

TEST(MessagesSettingsSenderOpen, OpensTheIMessageTabOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    Activation activation;
    std::optional<Failure> expected;
    std::chrono::milliseconds at;
    std::size_t menuPresses;  // of "Messages" in the menu bar
    std::size_t tabPresses;   // of the "iMessage" tab
  };
  // Messages is not launched here. The activation in `open` launches it, with Settings not shown.
  const auto closed = [](Scene&) {};
  const auto onGeneral = [](Scene& s) { s.messages.showSettings(kGeneral); };
  // Settings reopens on the tab it last showed, so choosing Settings from the menu lands on
  // iMessage. The expected result is 100 ms and no tab press.
  const auto lastOnIMessage = [](Scene& s) {
    s.messages.showSettings(kIMessage);
    s.messages.closeSettings();
  };
  // Kinds of failure in order of progress: settings when Messages cannot be reached or the tab
  // shows no pop-up, settingsMenu when the Messages menu or its Settings item fails, and
  // settingsTab when the tab cannot be found or pressed.
  const Failure settings{Kind::settings};
  const Failure settingsMenu{Kind::settingsMenu};
  const Failure settingsTab{Kind::settingsTab};
  const Case cases[] = {
      {"already on the iMessage tab", [](Scene& s) { s.messages.showSettings(kIMessage); }, Activation::later,
       std::nullopt, 0ms, 0, 0},
      {"Settings closed: menu, then the tab", closed, Activation::later, std::nullopt, 250ms, 1, 1},
      {"Settings on another tab", onGeneral, Activation::later, std::nullopt, 250ms, 1, 1},
      {"Settings reopens on the iMessage tab", lastOnIMessage, Activation::later, std::nullopt, 100ms, 1, 0},
      {"activation answers inside the call", closed, Activation::atOnce, std::nullopt, 250ms, 1, 1},
      {"only the first activation answer counts", closed, Activation::twice, std::nullopt, 250ms, 1, 1},
      {"Messages cannot be opened", closed, Activation::fails, settings, 0ms, 0, 0},
      {"Messages opened but not running", closed, Activation::launchesNot, settings, 0ms, 0, 0},
      {"no menu bar", [](Scene& s) { s.ui.node(s.messages.application).values.erase(UiAttribute::menuBar); },
       Activation::later, settingsMenu, 0ms, 0, 0},
      {"menu bar of another form",
       [](Scene& s) { s.setText(s.messages.application, UiAttribute::menuBar, QStringLiteral("Messages")); },
       Activation::later, settingsMenu, 0ms, 0, 0},
      {"menu bar items unreadable",
       [](Scene& s) { s.ui.node(s.messages.menuBar).errors[UiAttribute::children] = ui_error::cannotComplete; },
       Activation::later, settingsMenu, 0ms, 0, 0},
      {"no Messages menu",
       [](Scene& s) { s.setText(s.messages.messagesMenu, UiAttribute::title, QStringLiteral("Nachrichten")); },
       Activation::later, settingsMenu, 0ms, 0, 0},
      {"Messages menu refuses the press",
       [](Scene& s) { s.ui.node(s.messages.messagesMenu).actions[UiAction::press] = [] { return ui_error::failure; }; },
       Activation::later, settingsMenu, 0ms, 1, 0},
      {"Messages menu press could not complete",
       [](Scene& s) {
         // A press that cannot complete is counted as one press and fails the same way as an
         // outright refusal.
         s.ui.node(s.messages.messagesMenu).actions[UiAction::press] = [] { return ui_error::cannotComplete; };
       },
       Activation::later, settingsMenu, 0ms, 1, 0},
      {"no Settings item",
       [](Scene& s) { s.setText(s.messages.settingsItem, UiAttribute::title, QStringLiteral("Settings...")); },
       Activation::later, settingsMenu, 0ms, 1, 0},
      {"Settings item of another role",
       [](Scene& s) { s.setText(s.messages.settingsItem, UiAttribute::role, QStringLiteral("AXButton")); },
       Activation::later, settingsMenu, 0ms, 1, 0},
      {"two Settings items",
       [](Scene& s) {
         // The Messages menu's first child is the menu that holds the Settings item.
         const UiElement menu =
             std::get<std::vector<UiElement>>(s.ui.node(s.messages.messagesMenu).values.at(UiAttribute::children))[0];
         // A second item with the same title makes the item ambiguous, so nothing is pressed and
         // the menu step fails.
         s.ui.setChildren(
             menu, {s.messages.settingsItem, s.ui.add(QStringLiteral("AXMenuItem"), QStringLiteral("Settings\u2026"))});
       },
       Activation::later, settingsMenu, 0ms, 1, 0},
      {"Settings item refuses the press",
       [](Scene& s) {
         s.ui.node(s.messages.settingsItem).actions[UiAction::press] = [] { return ui_error::cannotComplete; };
       },
       Activation::later, settingsMenu, 0ms, 1, 0},
      {"Messages menu never tells whether it is open",
       [](Scene& s) { s.ui.node(s.messages.messagesMenu).errors[UiAttribute::selected] = ui_error::noValue; },
       Activation::later, settingsTab, 2000ms, 1, 0},
      {"Messages menu stays open",
       [](Scene& s) {
         // Replaces the item's press so that it shows Settings on General, while the Messages menu
         // stays selected.
         s.ui.node(s.messages.settingsItem).actions[UiAction::press] = [&s] {
           s.messages.showSettings(kGeneral);
           return ui_error::success;
         };
       },
       Activation::later, settingsTab, 2000ms, 1, 0},
      {"two iMessage buttons",
       [](Scene& s) { s.ui.setChildren(s.messages.conversations, {s.ui.add(QStringLiteral("AXButton"), kIMessage)}); },
       Activation::later, settingsTab, 2000ms, 1, 0},
      {"no iMessage button",
       [](Scene& s) { s.setText(s.messages.tabButtons.at(kIMessage), UiAttribute::title, QStringLiteral("Accounts")); },
       Activation::later, settingsTab, 2000ms, 1, 0},
      {"the tab refuses the press",
       [](Scene& s) {
         // After a refused tab press, openSettings fails at once, at the 100 ms it took to reach
         // the tab, with no 150 ms wait.
         s.ui.node(s.messages.tabButtons.at(kIMessage)).actions[UiAction::press] = [] {
           return ui_error::cannotComplete;
         };
       },
       Activation::later, settingsTab, 100ms, 1, 1},
      {"the tab shows no pop-up",
       [](Scene& s) { s.setText(s.messages.senderLabel, UiAttribute::value, QStringLiteral("Start from:")); },
       Activation::later, settings, 250ms, 1, 1},
      {"the tab press changes nothing",
       [](Scene& s) { s.ui.node(s.messages.tabButtons.at(kIMessage)).actions[UiAction::press] = [] { return 0; }; },
       Activation::later, settings, 250ms, 1, 1},
      {"window list unreadable",
       [](Scene& s) { s.ui.node(s.messages.application).errors[UiAttribute::windows] = ui_error::cannotComplete; },
       Activation::later, settings, 100ms, 1, 0},
  };
  // Timings that cases expect: the first look after activation comes at 100 ms, with looks every
  // 100 ms up to 2000 ms. A successful tab press is followed 150 ms later by `done`, so from
  // Settings closed that makes 100 + 150 = 250 ms.
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    const Opened opened = open(s, c.activation);
    EXPECT_EQ(opened.failure, c.expected) << c.name << ": got " << describe(opened.failure);
    EXPECT_EQ(opened.at, c.at) << c.name;
    // Activation happens exactly once even when Settings already shows iMessage, which completes
    // at 0 ms.
    EXPECT_EQ(opened.activations, 1) << c.name;
    EXPECT_EQ(s.ui.presses(s.messages.messagesMenu), c.menuPresses) << c.name;
    EXPECT_EQ(s.ui.presses(s.messages.tabButtons.at(kIMessage)), c.tabPresses) << c.name;
    if (!c.expected) {
      // After success, a passive read finds the sender and has set the same 300 ms timeout.
      EXPECT_EQ(MessagesSettingsSender::read(s.ui, s.trust), SenderReadResult(kSender)) << c.name;
      EXPECT_EQ(s.ui.timeouts.at(s.messages.application.id), 300ms) << c.name;
    }
  }
}

TEST(MessagesSettingsSenderOpen, NotTrustedOpensNothing) {
  Scene s;
  s.trust.trusted = false;
  // The activation mode is irrelevant because, without trust, it is never asked.
  const Opened opened = open(s, Activation::later);
  EXPECT_EQ(opened.failure, Failure{Kind::permission});
  // The permission failure comes before any waiting, so no fake time passes.
  EXPECT_EQ(opened.at, 0ms);
  EXPECT_EQ(opened.activations, 0);
  EXPECT_EQ(s.ui.lookups, 0u);
  EXPECT_TRUE(s.ui.performed.empty());
}

TEST(MessagesSettingsSenderOpen, TheTabIsTakenFromTheFirst200ElementsOfEachWindow) {
  // The walk takes children last to first: the content group's fillers come
  // before the toolbar, whose buttons come last to first.
  struct Case {
    int fillers;
    bool found;
  };
  // 195 fillers still leave the iMessage tab button within the first 200 elements walked. One more
  // pushes it out, and openSettings keeps looking until the 2000 ms limit.
  const Case cases[] = {{195, true}, {196, false}};
  for (const Case& c : cases) {
    Scene s;
    // Settings is on General, so the tab has to be found and pressed. `open` launches Messages
    // through activation.
    s.messages.showSettings(kGeneral);
    std::vector<UiElement> fillers;
    for (int i = 0; i < c.fillers; ++i) fillers.push_back(s.ui.add(QStringLiteral("AXStaticText")));
    const auto shown =
        std::get<std::vector<UiElement>>(s.ui.node(s.messages.settingsWindow).values.at(UiAttribute::children));
    // The settings window's second child is the content group that the walk reaches before the
    // toolbar.
    s.ui.setChildren(shown[1], fillers);
    const Opened opened = open(s, Activation::later);
    if (c.found) {
      EXPECT_EQ(opened.failure, std::nullopt) << c.fillers;
      EXPECT_EQ(opened.at, 250ms) << c.fillers;
    } else {
      EXPECT_EQ(opened.failure, Failure{Kind::settingsTab}) << c.fillers;
      EXPECT_EQ(opened.at, 2000ms) << c.fillers;
    }
  }
}

TEST(MessagesSettingsSenderOpen, TheTabIsPressedOnceTheMessagesMenuHasClosed) {
  Scene s;
  // The menu stays open after Settings is chosen, until the test closes it.
  s.ui.node(s.messages.settingsItem).actions[UiAction::press] = [&s] {
    s.messages.showSettings(kGeneral);
    return ui_error::success;
  };
  // The outer optional tells "done not yet called" apart from "done called with success".
  std::optional<std::optional<Failure>> outcome;
  MessagesSettingsSender::openSettings(
      s.ui, s.trust, s.clock,
      [&s](std::function<void(bool)> answer) {
        s.messages.launch();
        // The answer comes inside the call, so openSettings runs with Messages already launched.
        answer(true);
      },
      [&](std::optional<Failure> failure) { outcome = failure; });
  const UiElement tab = s.messages.tabButtons.at(kIMessage);
  // Up to 1950 ms the Messages menu still reports itself as selected, so the tab is not pressed
  // and nothing is reported.
  s.clock.advance(1'950ms);
  settle();
  EXPECT_EQ(s.ui.presses(tab), 0u);
  EXPECT_FALSE(outcome.has_value());

  // Marking the menu as no longer selected is what the next look waits for.
  s.ui.node(s.messages.messagesMenu).values[UiAttribute::selected] = false;
  // The look at 2000 ms is the last of 20 at 100 ms intervals. Seeing the menu closed, it presses
  // the tab at once.
  s.clock.advance(50ms);  // the 20th look
  EXPECT_EQ(s.ui.presses(tab), 1u);
  // 149 ms after the press, `done` has still not run.
  s.clock.advance(149ms);
  settle();
  EXPECT_FALSE(outcome.has_value());
  // At exactly 150 ms after the tab press, `done` reports success with Settings on iMessage.
  s.clock.advance(1ms);
  settle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(s.messages.tab(), kIMessage);
}

TEST(MessagesSettingsSenderOpen, LinuxAnswersThatMessagesIsNotThere) {
  platform::AbsentUiElements ui;
  platform::OpenAccessibilityTrust trust;
  platform::FakeClock clock;
  for (const bool activated : {false, true}) {
    std::optional<std::optional<Failure>> outcome;
    MessagesSettingsSender::openSettings(
        ui, trust, clock, [activated](std::function<void(bool)> answer) { answer(activated); },
        [&](std::optional<Failure> failure) { outcome = failure; });
    // `done` runs only once the event loop is processed, not inside the call.
    settle();
    ASSERT_TRUE(outcome.has_value()) << activated;
    EXPECT_EQ(*outcome, Failure{Kind::settings}) << activated;
    // No timer may be left pending, so a failed open does not keep looking afterwards.
    EXPECT_EQ(clock.pending(), 0u);
  }
}

}  // namespace
