// The reply route's record and picker model, the latter against the scripted
// stand-in agent.
#include "app/model/review/conversation_route_picker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"

namespace {

using app_model_test::spinUntil;
using Chat = ConversationReplyPreferences::Chat;

const QString kIMessage = QStringLiteral("iMessage;-;+15550001111");
const QString kSMS = QStringLiteral("SMS;-;+15550001111");

ConversationReplyPreferences preferences(std::vector<Chat> chats, std::optional<QString> selected, bool iMessageOnly) {
  return {std::move(selected), iMessageOnly, std::move(chats)};
}

TEST(ReplyPreferences, DecodesTheAgentsAnswerAndRefusesOtherShapes) {
  const auto decode = [](const std::string& json) {
    return ReviewCommandRunner::decodeReply<ConversationReplyPreferences>(QByteArray::fromStdString(json));
  };
  const auto both =
      decode(R"({"chats":[{"id":"iMessage;-;a","lastSender":"me@icloud.com"},{"id":"SMS;-;a","lastSender":null}],)"
             R"("iMessageOnly":true,"selected":"SMS;-;a","ok":true})");
  ASSERT_TRUE(both.ok()) << both.failure().description().toStdString();
  EXPECT_EQ(both.value(), preferences({{QStringLiteral("iMessage;-;a"), QStringLiteral("me@icloud.com")},
                                       {QStringLiteral("SMS;-;a"), std::nullopt}},
                                      QStringLiteral("SMS;-;a"), true));
  // Snake-case keys are the same fields; `selected` may be missing.
  const auto snake = decode(R"({"chats":[{"id":"x","last_sender":"y"}],"i_message_only":false})");
  ASSERT_TRUE(snake.ok()) << snake.failure().description().toStdString();
  EXPECT_EQ(snake.value(), preferences({{QStringLiteral("x"), QStringLiteral("y")}}, std::nullopt, false));

  for (const std::string bad : {
           R"({"chats":[],"selected":null})",                         // no iMessageOnly
           R"({"iMessageOnly":false})",                               // no chats
           R"({"chats":{},"iMessageOnly":false})",                    // chats not a list
           R"({"chats":[],"iMessageOnly":"false"})",                  // flag not a Boolean
           R"({"chats":[{"lastSender":"y"}],"iMessageOnly":false})",  // chat without id
           R"({"chats":[{"id":7}],"iMessageOnly":false})",            // id not text
           R"({"chats":[{"id":"x","lastSender":1}],"iMessageOnly":false})",
           R"({"chats":[],"iMessageOnly":false,"selected":3})",
           R"([])",
       }) {
    EXPECT_FALSE(decode(bad).ok()) << bad;
  }
}

TEST(ReplyPreferences, TellsIMessageChatsByTheirServicePart) {
  const std::vector<std::pair<QString, bool>> cases = {
      {QStringLiteral("iMessage;-;+1"), true},
      {QStringLiteral("IMESSAGE;-;+1"), true},
      {QStringLiteral("iMessageLite;-;+1"), true},
      {QStringLiteral("SMS;-;+1"), false},
      {QStringLiteral("RCS;-;+1"), false},
      {QStringLiteral("iMessage"), false},
      {QStringLiteral("iMessages;-;+1"), false},
      {QStringLiteral(";iMessage;-;+1"), false},
      {QStringLiteral(""), false},
  };
  for (const auto& [id, iMessage] : cases)
    EXPECT_EQ((Chat{id, std::nullopt}.isIMessage()), iMessage) << id.toStdString();
}

TEST(ReplyPreferences, DerivedValues) {
  const Chat iMessage{kIMessage, QStringLiteral("me@icloud.com")};
  const Chat sms{kSMS, std::nullopt};
  const Chat bare{QStringLiteral("iMessage"), std::nullopt};
  struct Case {
    const char* what;
    ConversationReplyPreferences preferences;
    std::vector<QString> selectable;
    bool canEnable;
    QString next;
  };
  const std::vector<Case> cases = {
      {"nothing pinned",
       preferences({iMessage, sms}, std::nullopt, false),
       {kIMessage, kSMS},
       true,
       QStringLiteral("imessage-only")},
      {"iMessage only",
       preferences({sms, iMessage, bare}, std::nullopt, true),
       {kIMessage},
       true,
       QStringLiteral("allow-carrier")},
      {"SMS pinned",
       preferences({iMessage, sms}, kSMS, false),
       {kIMessage, kSMS},
       false,
       QStringLiteral("imessage-only")},
      {"iMessage pinned",
       preferences({iMessage, sms}, kIMessage, false),
       {kIMessage, kSMS},
       true,
       QStringLiteral("imessage-only")},
      {"pinned chat not listed",
       preferences({iMessage}, QStringLiteral("iMessage;-;gone"), false),
       {kIMessage},
       false,
       QStringLiteral("imessage-only")},
      {"pinned chat without service part",
       preferences({bare}, QStringLiteral("iMessage"), false),
       {QStringLiteral("iMessage")},
       false,
       QStringLiteral("imessage-only")},
      {"no chats", preferences({}, std::nullopt, true), {}, true, QStringLiteral("allow-carrier")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QString> ids;
    for (const Chat& chat : c.preferences.selectableChats()) ids.push_back(chat.id);
    EXPECT_EQ(ids, c.selectable);
    EXPECT_EQ(c.preferences.canEnableIMessageOnly(), c.canEnable);
    EXPECT_EQ(c.preferences.nextServiceChoice(), c.next);
  }
}

TEST(RoutePickerLabels, NameTheServiceAndTheLastSender) {
  const std::vector<std::pair<Chat, QString>> labels = {
      {{kIMessage, QStringLiteral("me@icloud.com")}, QStringLiteral("iMessage \u00B7 last sent from me@icloud.com")},
      {{kSMS, std::nullopt}, QStringLiteral("SMS \u00B7 last sent from unavailable")},
      {{QStringLiteral("IMESSAGE;-;a;b"), QStringLiteral("+1")}, QStringLiteral("IMESSAGE \u00B7 last sent from +1")},
      {{QStringLiteral("chat42"), std::nullopt}, QStringLiteral("chat42 \u00B7 last sent from unavailable")},
  };
  for (const auto& [chat, text] : labels) EXPECT_EQ(ConversationRoutePicker::label(chat), text);

  const Chat sms{kSMS, QStringLiteral("+15559990000")};
  const std::vector<std::pair<ConversationReplyPreferences, QString>> current = {
      {preferences({sms}, std::nullopt, false), QStringLiteral("Let Messages choose")},
      {preferences({sms}, kSMS, false), QStringLiteral("SMS \u00B7 last sent from +15559990000")},
      // Named from all chats, even one iMessage-only leaves out of the menu.
      {preferences({sms}, kSMS, true), QStringLiteral("SMS \u00B7 last sent from +15559990000")},
      {preferences({sms}, QStringLiteral("SMS;-;gone"), false), QStringLiteral("Saved conversation unavailable")},
  };
  for (const auto& [prefs, text] : current) EXPECT_EQ(ConversationRoutePicker::currentChoice(prefs), text);
}

std::string answer(const std::string& selected, bool iMessageOnly) {
  return R"({"chats":[{"id":"iMessage;-;+15550001111","lastSender":"me@icloud.com"},{"id":"SMS;-;+15550001111","lastSender":null}],)"
         R"("iMessageOnly":)" +
         std::string(iMessageOnly ? "true" : "false") + R"(,"selected":)" +
         (selected.empty() ? "null" : "\"" + selected + "\"") + "}\n";
}

class RoutePickerTest : public ::testing::Test {
 protected:
  void settle() {
    ASSERT_TRUE(spinUntil([&] { return !picker_.working(); }));
  }

  review_test::StandInAgent agent_;
  platform::FakeClock clock_;
  platform::QtProcessLauncher processes_;
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock_, processes_};
  ConversationRoutePicker picker_{QStringLiteral("+15550001111"), QStringLiteral("loc-1"), runner_};
};

TEST_F(RoutePickerTest, EachChoiceWordReachesTheAgentAndItsAnswerIsShown) {
  struct Step {
    std::optional<QString> choice;
    std::string reply;
    std::optional<QString> selected;
    bool iMessageOnly;
  };
  const std::vector<Step> steps = {
      {std::nullopt, answer("", false), std::nullopt, false},
      {kSMS, answer("SMS;-;+15550001111", false), kSMS, false},
      {QStringLiteral("automatic"), answer("", false), std::nullopt, false},
      {QStringLiteral("imessage-only"), answer("", true), std::nullopt, true},
      {kIMessage, answer("iMessage;-;+15550001111", true), kIMessage, true},
      {QStringLiteral("allow-carrier"), answer("iMessage;-;+15550001111", false), kIMessage, false},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    agent_.answer("reply-route", step.reply);
    picker_.load(step.choice);
    EXPECT_TRUE(picker_.working());
    settle();
    expected.push_back("review reply-route +15550001111 loc-1" + (step.choice ? " " + step.choice->toStdString() : ""));
    ASSERT_TRUE(picker_.choices());
    EXPECT_EQ(picker_.choices()->selected, step.selected);
    EXPECT_EQ(picker_.choices()->iMessageOnly, step.iMessageOnly);
    EXPECT_EQ(picker_.choices()->chats.size(), 2u);
  }
  EXPECT_EQ(agent_.runs(), expected);
}

TEST_F(RoutePickerTest, AFailureKeepsTheChoicesShownUntilTheNextAnswer) {
  agent_.answer("reply-route", answer("SMS;-;+15550001111", false));
  picker_.load();
  settle();
  const auto before = picker_.choices();
  for (const auto& [reply, status] : std::vector<std::pair<std::string, int>>{{answer("", true), 1},
                                                                              {R"({"chats":[]})"
                                                                               "\n",
                                                                               0},
                                                                              {"", 0}}) {
    agent_.answer("reply-route", reply, status);
    picker_.load(QStringLiteral("imessage-only"));
    settle();
    EXPECT_EQ(picker_.error(), ConversationRoutePicker::kUnverified);
    EXPECT_EQ(picker_.choices(), before);
  }
  agent_.answer("reply-route", answer("", false));
  picker_.load(QStringLiteral("automatic"));
  settle();
  EXPECT_TRUE(picker_.error().isEmpty());
  EXPECT_EQ(picker_.choices()->selected, std::nullopt);
}

TEST_F(RoutePickerTest, ALoadWhileAnotherRunsIsDropped) {
  agent_.answer("reply-route", answer("", false));
  agent_.hold(1);
  picker_.load();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  picker_.load(QStringLiteral("imessage-only"));
  picker_.loadShown();
  agent_.release(1);
  settle();
  spinUntil([] { return false; }, std::chrono::milliseconds(200));  // a second run would have started by now
  EXPECT_EQ(agent_.runs(), (std::vector<std::string>{"review reply-route +15550001111 loc-1"}));
  EXPECT_TRUE(picker_.choices());
}

TEST_F(RoutePickerTest, OnlyTheShownViewsOwnReadIsCancelled) {
  agent_.answer("reply-route", answer("", false));
  agent_.hold(1);
  picker_.loadShown();
  picker_.cancelShownLoad();
  agent_.release(1);
  settle();
  EXPECT_FALSE(picker_.choices());
  EXPECT_TRUE(picker_.error().isEmpty());

  // A control's load is its own task: cancelling the view's read leaves it be.
  agent_.hold(2);
  picker_.load(QStringLiteral("automatic"));
  picker_.cancelShownLoad();
  agent_.release(2);
  settle();
  EXPECT_TRUE(picker_.choices());
}

TEST_F(RoutePickerTest, AReadThatNeverAnswersFailsAtTheReadLimitWhileAChangeWaits) {
  agent_.hold(1);
  picker_.load();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  clock_.advance(ReviewCommandRunner::kReadRunLimit - std::chrono::milliseconds(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(picker_.working());
  clock_.advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(picker_.error(), ConversationRoutePicker::kUnverified);

  // A choice changes the route: the picker waits for the agent's answer.
  agent_.answer("reply-route", answer("SMS;-;+15550001111", false));
  agent_.hold(2);
  picker_.load(kSMS);
  ASSERT_TRUE(spinUntil([&] { return agent_.started(2); }));
  clock_.advance(std::chrono::hours(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(picker_.working());
  agent_.release(2);
  settle();
  EXPECT_TRUE(picker_.error().isEmpty());
  EXPECT_EQ(picker_.choices()->selected, kSMS);
}

}  // namespace
