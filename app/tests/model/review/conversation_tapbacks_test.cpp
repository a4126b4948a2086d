// Reactions and "Open in Messages" against the scripted stand-in agent and a
// fake workspace.
#include "app/model/review/conversation_tapbacks.hpp"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_workspace.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"

namespace {

using app_model_test::spinUntil;

const QString kChat = QStringLiteral("iMessage;-;+15550001111");
const QString kLocation = QStringLiteral("loc-1");

class TapbacksTest : public ::testing::Test {
 protected:
  TapbacksTest() {
    workspace_.autoAnswer = true;
    workspace_.applications = {ConversationTapbacks::kMessagesBundleIdentifier};
    agent_.answer("messages-chat", R"({"identifier":"+15550001111"})"
                                   "\n");
  }

  ConversationTapbacks& tapbacks() { return *tapbacks_; }
  void settle() {
    ASSERT_TRUE(spinUntil([&] { return !tapbacks().busy(); }));
  }
  void react(const QString& word) {
    tapbacks().send(word);
    settle();
  }
  void open() {
    tapbacks().openChat();
    settle();
  }
  // The words of run `n` (from 1).
  QStringList words(std::size_t n) const { return QString::fromStdString(agent_.runs().at(n - 1)).split(u' '); }

  review_test::StandInAgent agent_;
  platform::FakeClock clock_;
  platform::QtProcessLauncher processes_;
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock_, processes_};
  platform::FakeWorkspace workspace_;
  std::unique_ptr<ConversationTapbacks> tapbacks_ =
      std::make_unique<ConversationTapbacks>(kChat, kLocation, runner_, workspace_);
};

bool isRequestId(const QString& text) {
  static const QRegularExpression uuid(
      QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
  return uuid.match(text).hasMatch();
}

TEST_F(TapbacksTest, EachReactionSendsItsWordAndShowsWhatItReactedTo) {
  struct Case {
    std::string target;  // as the agent answers it
    QString notice;
  };
  const std::vector<Case> cases = {
      {"", QStringLiteral("Reaction added in Messages.")},
      {"See you at \\\"noon\\\" \u2014 ok?", QStringLiteral("Reacted to \u201CSee you at \"noon\" \u2014 ok?\u201D.")},
  };
  std::size_t run = 0;
  for (const auto& reaction : ConversationTapbacks::reactions()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(reaction.word.toStdString() + " / " + c.target);
      agent_.answer("tapback", R"({"status":"sent","targetText":")" + c.target + "\"}\n");
      react(reaction.word);
      ++run;
      const QStringList sent = words(run);
      ASSERT_EQ(sent.size(), 6);
      EXPECT_EQ(sent.mid(0, 5),
                (QStringList{QStringLiteral("review"), QStringLiteral("tapback"), kChat, kLocation, reaction.word}));
      EXPECT_TRUE(isRequestId(sent[5])) << sent[5].toStdString();
      EXPECT_EQ(tapbacks().notice(), c.notice);
      EXPECT_FALSE(tapbacks().uncertain());
    }
  }
  const std::vector<QString> wordsInOrder = {QStringLiteral("love"),     QStringLiteral("like"),
                                             QStringLiteral("dislike"),  QStringLiteral("laugh"),
                                             QStringLiteral("emphasis"), QStringLiteral("question")};
  std::vector<QString> table;
  for (const auto& reaction : ConversationTapbacks::reactions()) table.push_back(reaction.word);
  EXPECT_EQ(table, wordsInOrder);
}

TEST_F(TapbacksTest, TwoPressesAreTwoRequests) {
  agent_.answer("tapback", R"({"targetText":"hi"})"
                           "\n");
  react(QStringLiteral("like"));
  react(QStringLiteral("like"));
  ASSERT_EQ(agent_.runs().size(), 2u);
  EXPECT_NE(words(1)[5], words(2)[5]);
}

TEST_F(TapbacksTest, AnUnverifiedReactionTurnsReactionsOffButNotOpening) {
  struct Case {
    const char* what;
    std::string reply;
    int status;
  };
  const std::vector<Case> failures = {
      {"agent failed",
       R"({"status":"sent","targetText":"x"})"
       "\n",
       1},
      {"no target text",
       R"({"status":"sent"})"
       "\n",
       0},
      {"target text not a string",
       R"({"targetText":7})"
       "\n",
       0},
      {"not JSON", "sent\n", 0},
  };
  for (const Case& failure : failures) {
    SCOPED_TRACE(failure.what);
    tapbacks_ = std::make_unique<ConversationTapbacks>(kChat, kLocation, runner_, workspace_);
    const std::size_t before = agent_.runs().size();
    agent_.answer("tapback", failure.reply, failure.status);
    react(QStringLiteral("love"));
    EXPECT_TRUE(tapbacks().uncertain());
    EXPECT_EQ(tapbacks().notice(), ConversationTapbacks::kUnverified);

    // Refused from now on: nothing runs.
    agent_.answer("tapback", R"({"targetText":""})"
                             "\n");
    tapbacks().send(QStringLiteral("like"));
    EXPECT_FALSE(tapbacks().busy());
    // Opening still works, and leaves the notice alone.
    const std::size_t opened = workspace_.requests.size();
    open();
    ASSERT_EQ(agent_.runs().size(), before + 2);
    EXPECT_EQ(words(before + 2)[1], QStringLiteral("messages-chat"));
    EXPECT_EQ(workspace_.requests.size(), opened + 1);
    EXPECT_EQ(tapbacks().notice(), ConversationTapbacks::kUnverified);
    EXPECT_TRUE(tapbacks().uncertain());
  }
}

TEST_F(TapbacksTest, ABusyViewRefusesAReaction) {
  agent_.answer("tapback", R"({"targetText":""})"
                           "\n");
  agent_.hold(1);
  tapbacks().send(QStringLiteral("love"));
  EXPECT_TRUE(tapbacks().busy());
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  tapbacks().send(QStringLiteral("like"));
  agent_.release(1);
  settle();
  EXPECT_EQ(agent_.runs().size(), 1u);
  EXPECT_EQ(tapbacks().notice(), QStringLiteral("Reaction added in Messages."));
}

TEST_F(TapbacksTest, OpenAsksMessagesForTheChatUnderItsIdentifier) {
  open();
  EXPECT_EQ(agent_.runs(), (std::vector<std::string>{"review messages-chat " + kChat.toStdString() + " loc-1"}));
  ASSERT_EQ(workspace_.requests.size(), 1u);
  EXPECT_EQ(workspace_.requests[0].url.toString(QUrl::FullyEncoded),
            QStringLiteral("sms://open?groupid=%2B15550001111"));
  EXPECT_EQ(workspace_.requests[0].application,
            *workspace_.application(ConversationTapbacks::kMessagesBundleIdentifier));
  EXPECT_TRUE(tapbacks().notice().isEmpty());
}

TEST_F(TapbacksTest, EveryFailedOpenShowsOneText) {
  struct Case {
    const char* what;
    std::string reply;
    int status;
    bool installed;
    bool opens;
    std::size_t opened;  // requests the workspace got
  };
  const std::vector<Case> cases = {
      {"agent failed",
       R"({"identifier":"+1"})"
       "\n",
       1, true, true, 0},
      {"no identifier",
       R"({"id":"+1"})"
       "\n",
       0, true, true, 0},
      {"no Messages app",
       R"({"identifier":"+1"})"
       "\n",
       0, false, true, 0},
      {"workspace failed",
       R"({"identifier":"+1"})"
       "\n",
       0, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = agent_.runs().size();
    platform::FakeWorkspace workspace;
    workspace.autoAnswer = c.opens;
    if (c.installed) workspace.applications = {ConversationTapbacks::kMessagesBundleIdentifier};
    tapbacks_ = std::make_unique<ConversationTapbacks>(kChat, kLocation, runner_, workspace);
    agent_.answer("messages-chat", c.reply, c.status);
    open();
    EXPECT_EQ(agent_.runs().size(), before + 1);
    EXPECT_EQ(workspace.requests.size(), c.opened);
    EXPECT_EQ(tapbacks().notice(), ConversationTapbacks::kOpenFailed);
    EXPECT_FALSE(tapbacks().uncertain());
  }
}

TEST(TapbacksURL, KeepsLettersAndDigitsAndEncodesEveryOtherByte) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("+15550001111"), QStringLiteral("%2B15550001111")},
      {QStringLiteral("abcXYZ019"), QStringLiteral("abcXYZ019")},
      {QStringLiteral("ann.lee-1@example.org"), QStringLiteral("ann%2Elee%2D1%40example%2Eorg")},
      {QStringLiteral("chat123;+;x_y~z"), QStringLiteral("chat123%3B%2B%3Bx%5Fy%7Ez")},
      {QStringLiteral("Jos\u00E9 \U0001F600\u0663"), QStringLiteral("Jos\u00E9%20%F0%9F%98%80\u0663")},
      {QString(), QString()},
  };
  for (const auto& [identifier, encoded] : cases) {
    EXPECT_EQ(ConversationTapbacks::percentEncoded(identifier), encoded) << identifier.toStdString();
    const auto url = ConversationTapbacks::messagesURL(identifier);
    ASSERT_TRUE(url) << identifier.toStdString();
    EXPECT_TRUE(url->toString().startsWith(QStringLiteral("sms://open?groupid="))) << identifier.toStdString();
  }
}

TEST_F(TapbacksTest, OpeningEndsAtTheReadLimitWhileAReactionWaits) {
  agent_.hold(1);
  tapbacks().openChat();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  clock_.advance(ReviewCommandRunner::kReadRunLimit);
  settle();
  EXPECT_EQ(tapbacks().notice(), ConversationTapbacks::kOpenFailed);
  EXPECT_TRUE(workspace_.requests.empty());

  // A reaction sends: it waits for the agent's word, however long.
  agent_.answer("tapback", R"({"targetText":""})"
                           "\n");
  agent_.hold(2);
  tapbacks().send(QStringLiteral("love"));
  ASSERT_TRUE(spinUntil([&] { return agent_.started(2); }));
  clock_.advance(std::chrono::hours(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(tapbacks().busy());
  agent_.release(2);
  settle();
  EXPECT_FALSE(tapbacks().uncertain());
}

}  // namespace
