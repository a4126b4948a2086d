// The reply route controls drawn offscreen over the stand-in agent.
#include "app/ui/review/conversation_route_picker_view.hpp"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/model/review/conversation_route_picker.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "app/tests/helpers/widget_helpers.hpp"

namespace {

using app_model_test::spinUntil;

// Menu labels join the route kind and last sender with a middle dot; a chat without lastSender
// reads "unavailable".
const QString kNote = QStringLiteral("Choose an iMessage conversation or Let Messages choose to enable iMessage only.");
const QString kSendingNote = QStringLiteral("Messages controls the sending number within each conversation.");
const QString kAutomatic = QStringLiteral("Let Messages choose");
const QString kIMessageLabel = QStringLiteral("iMessage \u00B7 last sent from me@icloud.com");
const QString kSMSLabel = QStringLiteral("SMS \u00B7 last sent from unavailable");

// Two chats for the same handle, and only the iMessage chat has a lastSender.
const std::string kBothChats =
    R"([{"id":"iMessage;-;+15550001111","lastSender":"me@icloud.com"},{"id":"SMS;-;+15550001111"}])";

// An empty `selected` is written as JSON null, meaning no chat is pinned.
std::string answer(const std::string& chats, const std::string& selected, bool iMessageOnly) {
  return R"({"chats":)" + chats + R"(,"iMessageOnly":)" + (iMessageOnly ? "true" : "false") + R"(,"selected":)" +
         (selected.empty() ? "null" : "\"" + selected + "\"") + "}\n";
}

class RoutePickerViewTest : public ::testing::Test {
 protected:
  // A new view, shown, once its first read has ended.
  ConversationRoutePickerView& shownView() {
    view_ = std::make_unique<ConversationRoutePickerView>(
        new ConversationRoutePicker(QStringLiteral("+15550001111"), QStringLiteral("loc-1"), runner_));
    view_->show();
    settle();
    return *view_;
  }
  void settle() {
    // EXPECT rather than ASSERT, so a picker that never settles is reported while the test still
    // continues.
    EXPECT_TRUE(spinUntil([&] { return !view_->picker().working(); }));
  }
  QStringList menuItems() const {
    QStringList items;
    for (const QAction* action : view_->routeMenu()->actions()) items << action->text();
    return items;
  }
  bool shows(const QString& text) const { return view_test::label(*view_, text) != nullptr; }

  review_test::StandInAgent agent_;
  platform::FakeClock clock_;
  platform::QtProcessLauncher processes_;
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock_, processes_};
  std::unique_ptr<ConversationRoutePickerView> view_;
};

TEST_F(RoutePickerViewTest, AFailedFirstReadShowsOnlyTheErrorLine) {
  agent_.answer("reply-route", "", 1);
  ConversationRoutePickerView& view = shownView();
  // Exactly one read, with handle and location, is made when the view is built.
  EXPECT_EQ(agent_.runs(), (std::vector<std::string>{"review reply-route +15550001111 loc-1"}));
  EXPECT_TRUE(view_test::visibleButtons(view).empty());
  std::vector<QString> labels;
  for (const QLabel* label : view.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&view)) labels.push_back(label->text());
  }
  // After a failed first read the only visible label is the picker's unverified text.
  EXPECT_EQ(labels, std::vector<QString>{ConversationRoutePicker::kUnverified});
}

TEST_F(RoutePickerViewTest, ShowsTheAnsweredRouteAndWhatTheSwitchMayDo) {
  struct Case {
    const char* what;
    std::string reply;
    QString current;
    bool on;
    bool switchEnabled;
    QStringList menu;
  };
  // A pinned chat, including one that no longer exists, disables the switch. iMessage only removes
  // the SMS item from the menu. With no chats, only the automatic item is left.
  const std::vector<Case> cases = {
      {"automatic", answer(kBothChats, "", false), kAutomatic, false, true, {kAutomatic, kIMessageLabel, kSMSLabel}},
      {"pinned SMS chat",
       answer(kBothChats, "SMS;-;+15550001111", false),
       kSMSLabel,
       false,
       false,
       {kAutomatic, kIMessageLabel, kSMSLabel}},
      {"pinned chat gone",
       answer(kBothChats, "iMessage;-;gone", false),
       QStringLiteral("Saved conversation unavailable"),
       false,
       false,
       {kAutomatic, kIMessageLabel, kSMSLabel}},
      {"iMessage only",
       answer(kBothChats, "iMessage;-;+15550001111", true),
       kIMessageLabel,
       true,
       true,
       {kAutomatic, kIMessageLabel}},
      {"no chats", answer("[]", "", false), kAutomatic, false, true, {kAutomatic}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agent_.answer("reply-route", c.reply);
    ConversationRoutePickerView& view = shownView();
    EXPECT_EQ(view_test::buttonTexts(view), (std::vector<QString>{QStringLiteral("Route CRM replies: ") + c.current,
                                                                  QStringLiteral("iMessage only")}));
    EXPECT_TRUE(view.routeButton()->isEnabled());
    EXPECT_EQ(menuItems(), c.menu);
    EXPECT_EQ(view.iMessageOnlySwitch()->isChecked(), c.on);
    EXPECT_EQ(view.iMessageOnlySwitch()->isEnabled(), c.switchEnabled);
    // The explanatory note is visible exactly when the switch is disabled.
    EXPECT_EQ(shows(kNote), !c.switchEnabled);
    EXPECT_TRUE(shows(kSendingNote));
    EXPECT_FALSE(shows(ConversationRoutePicker::kUnverified));
  }
}

TEST_F(RoutePickerViewTest, TheSwitchAsksTheAgentToFlipAndShowsItsAnswer) {
  agent_.answer("reply-route", answer(kBothChats, "", false));
  ConversationRoutePickerView& view = shownView();
  // Run 2 is the flip that the click starts, so it gets its own answer and is held. Later runs
  // fall back to the reply-route answer.
  agent_.answer("2", answer(kBothChats, "", true));
  agent_.hold(2);
  view.iMessageOnlySwitch()->click();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(2); }));
  // Until the agent answers, the switch shows the setting as it was, and
  // neither control takes another choice.
  EXPECT_FALSE(view.iMessageOnlySwitch()->isChecked());
  EXPECT_FALSE(view.iMessageOnlySwitch()->isEnabled());
  EXPECT_FALSE(view.routeButton()->isEnabled());
  agent_.release(2);
  settle();
  // Turning the switch on sends "imessage-only", and turning it off sends "allow-carrier".
  EXPECT_EQ(agent_.runs().back(), "review reply-route +15550001111 loc-1 imessage-only");
  EXPECT_TRUE(view.iMessageOnlySwitch()->isChecked());
  EXPECT_EQ(menuItems(), (QStringList{kAutomatic, kIMessageLabel}));

  // Refused by the agent: the error line joins what was shown before.
  agent_.answer("reply-route", "", 1);
  view.iMessageOnlySwitch()->click();
  settle();
  EXPECT_EQ(agent_.runs().back(), "review reply-route +15550001111 loc-1 allow-carrier");
  EXPECT_TRUE(view.iMessageOnlySwitch()->isChecked());
  EXPECT_TRUE(shows(ConversationRoutePicker::kUnverified));
}

TEST_F(RoutePickerViewTest, MenuItemsSendTheirChoiceWords) {
  agent_.answer("reply-route", answer(kBothChats, "", false));
  ConversationRoutePickerView& view = shownView();
  // Menu item 2 is the SMS chat and item 0 is automatic; each item sends its chat id or the word
  // "automatic".
  const std::vector<std::pair<int, std::string>> picks = {{2, "SMS;-;+15550001111"}, {0, "automatic"}};
  for (const auto& [item, word] : picks) {
    view.routeMenu()->actions().at(item)->trigger();
    settle();
    EXPECT_EQ(agent_.runs().back(), "review reply-route +15550001111 loc-1 " + word);
  }
}

}  // namespace
