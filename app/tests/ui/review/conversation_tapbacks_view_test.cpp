// The reaction controls drawn offscreen over the stand-in agent.
#include "app/ui/review/conversation_tapbacks_view.hpp"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/model/review/conversation_tapbacks.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_workspace.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "app/tests/helpers/widget_helpers.hpp"

namespace {

using app_model_test::spinUntil;

class TapbacksViewTest : public ::testing::Test {
 protected:
  // The workspace answers requests by itself and lists the Messages app, and the chat lookup
  // resolves the handle.
  TapbacksViewTest() {
    workspace_.autoAnswer = true;
    workspace_.applications = {ConversationTapbacks::kMessagesBundleIdentifier};
    agent_.answer("messages-chat", R"({"identifier":"+15550001111"})"
                                   "\n");
    // The view is shown so visibility checks on its children reflect the real layout.
    view_.show();
  }
  ConversationTapbacks& tapbacks() { return view_.tapbacks(); }
  void settle() {
    ASSERT_TRUE(spinUntil([&] { return !tapbacks().busy(); }));
  }
  QAction* reaction(const QString& label) {
    for (QAction* action : view_.reactionMenu()->actions()) {
      if (action->text() == label) return action;
    }
    return nullptr;
  }
  // Searches for a label showing the model's current notice, so the result is null while no notice
  // line is visible.
  QLabel* notice() { return view_test::label(view_, tapbacks().notice()); }

  review_test::StandInAgent agent_;
  platform::FakeClock clock_;
  platform::QtProcessLauncher processes_;
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock_, processes_};
  platform::FakeWorkspace workspace_;
  ConversationTapbacksView view_{new ConversationTapbacks(QStringLiteral("iMessage;-;+15550001111"),
                                                          QStringLiteral("loc-1"), runner_, workspace_)};
};

TEST_F(TapbacksViewTest, TheMenuOpensWithALineThatCannotBeChosen) {
  EXPECT_EQ(view_test::buttonTexts(view_),
            (std::vector<QString>{QStringLiteral("Open in Messages"), QStringLiteral("React in Messages\u2026")}));
  const QList<QAction*> actions = view_.reactionMenu()->actions();
  // Seven actions in total: a disabled hint line followed by the six reactions.
  ASSERT_EQ(actions.size(), 7);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Applies to the selected or last message in this chat"));
  EXPECT_FALSE(actions[0]->isEnabled());
  const QStringList labels = {QStringLiteral("Heart"), QStringLiteral("Thumbs up"),   QStringLiteral("Thumbs down"),
                              QStringLiteral("Laugh"), QStringLiteral("Exclamation"), QStringLiteral("Question")};
  for (int i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(actions[i + 1]->text(), labels[i]);
    EXPECT_TRUE(actions[i + 1]->isEnabled());
  }
  EXPECT_EQ(view_.reactButton()->menu(), view_.reactionMenu());
  EXPECT_TRUE(view_.openButton()->isEnabled());
  EXPECT_TRUE(view_.reactButton()->isEnabled());
  EXPECT_EQ(notice(), nullptr);  // no notice line yet
}

TEST_F(TapbacksViewTest, AnItemSendsItsReactionAndBothButtonsWaitForIt) {
  agent_.answer("tapback", R"({"targetText":"<b>Lunch?</b>"})"
                           "\n");
  // Holds run 1, the reaction's run, so the busy state can be observed.
  agent_.hold(1);
  reaction(QStringLiteral("Thumbs down"))->trigger();
  // Both buttons are disabled as soon as the reaction is triggered, before the run has even
  // started.
  EXPECT_FALSE(view_.openButton()->isEnabled());
  EXPECT_FALSE(view_.reactButton()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  // The first 48 characters cover the command, chat id, location and the start of the reaction
  // argument.
  EXPECT_EQ(agent_.runs()[0].substr(0, 48), "review tapback iMessage;-;+15550001111 loc-1 dis");
  agent_.release(1);
  settle();
  EXPECT_TRUE(view_.openButton()->isEnabled());
  EXPECT_TRUE(view_.reactButton()->isEnabled());
  ASSERT_NE(notice(), nullptr);
  // The message's own text, markup and all, never drawn as markup.
  EXPECT_EQ(notice()->text(), QStringLiteral("Reacted to \u201C<b>Lunch?</b>\u201D."));
  EXPECT_EQ(notice()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(notice()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(TapbacksViewTest, AfterAnUnverifiedReactionOnlyOpeningIsLeft) {
  // The tapback exits with status 1, so the reaction is left unverified.
  agent_.answer("tapback", "", 1);
  reaction(QStringLiteral("Heart"))->trigger();
  settle();
  EXPECT_FALSE(view_.reactButton()->isEnabled());
  EXPECT_TRUE(view_.openButton()->isEnabled());
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(notice()->text(), ConversationTapbacks::kUnverified);

  view_.openButton()->click();
  settle();
  // Opening makes exactly one workspace request and leaves the react button disabled.
  EXPECT_EQ(workspace_.requests.size(), 1u);
  EXPECT_FALSE(view_.reactButton()->isEnabled());
}

}  // namespace
