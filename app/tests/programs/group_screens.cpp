#include "app/tests/programs/group_screens.hpp"
#include "app/tests/programs/screen_files.hpp"

#include <QLineEdit>
#include <QToolButton>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "app/ui/review/group_conversation_dialog.hpp"
#include "app/ui/review/group_review_sheet_dialog.hpp"

namespace {

using app_model_test::spinUntil;

// The members' contact id is set, empty, null or absent. The third group has a null name and no
// members.
const std::string kGroups =
    R"({"locationId":"L1","groups":[)"
    R"({"id":"iMessage;+;chat1","name":"Front desk","members":[)"
    R"({"address":"+14155550142","contactId":"C9"},{"address":"maria.lopez@icloud.com","contactId":""},)"
    R"({"address":"+14155550199","contactId":null}]},)"
    R"({"id":"iMessage;+;chat2","name":"Hygiene team","members":[{"address":"+16505550123"},{"address":"j.chen@example.com"}]},)"
    R"({"id":"iMessage;+;chat3","name":null,"members":[]}]})"
    "\n";

// Times of the history: Tuesday 14 November 2023, a few minutes apart.
const std::string kHistory =
    R"({"messages":[)"
    R"({"id":"m1","outgoing":false,"sender":"+14155550142","body":"Can someone cover the 3 pm cleaning on Friday?","at":1699992000000,"attachments":0},)"
    R"({"id":"m2","outgoing":false,"sender":null,"body":"Here are the X-rays from this morning.","at":1699992300000,"attachments":3},)"
    R"({"id":"m3","outgoing":true,"sender":"frontdesk@harbordental.com","body":"I can take it \u2014 I\u2019ll move my lunch.","at":1699992600000,"attachments":0},)"
    R"({"id":"m4","outgoing":false,"sender":"maria.lopez@icloud.com","body":"","at":1699992900000,"attachments":1}]})"
    "\n";

class Harness final : public app_model_test::AppModelFixture {
 public:
  // The answers are registered before start(), so they are in place for any run the started model
  // makes. The runner is built from the agent's bundle path and the fixture's clock and processes.
  Harness() {
    agent.answer("groups", kGroups);
    agent.answer("group-history", kHistory);
    start();
    access().setConversationsURL(QStringLiteral("https://app.crm.example/v2/location/L1/conversations/conversations"));
    runner = std::make_unique<ReviewCommandRunner>(QString::fromStdString(agent.bundle().string()),
                                                   QProcessEnvironment::systemEnvironment(), clock, processes);
  }
  // An empty TestBody lets the fixture be created directly, outside a gtest run.
  void TestBody() override {}

  using AppModelFixture::model;
  using AppModelFixture::workspace;
  review_test::StandInAgent agent;
  std::unique_ptr<ReviewCommandRunner> runner;
};

struct Screen {
  const char* name;
  // Makes the view and brings it into its state.
  std::function<std::unique_ptr<QWidget>(Harness&)> state;
};

std::unique_ptr<GroupReviewSheetDialog> sheet(Harness& h) {
  auto dialog = std::make_unique<GroupReviewSheetDialog>(h.model(), *h.runner, h.workspace);
  dialog->show();
  return dialog;
}

// Returns only once the model has a membership or an error message, so the capture shows a
// finished read rather than loading.
std::unique_ptr<QWidget> settledSheet(Harness& h) {
  auto dialog = sheet(h);
  GroupReviewSheet& model = dialog->sheet();
  spinUntil([&] { return model.membership() || model.errorMessage(); });
  return dialog;
}

// Mirrors the first group of kGroups, with both its empty and its null contact id given as
// nullopt.
GroupConversationView::Group frontDesk() {
  return {QStringLiteral("iMessage;+;chat1"),
          QStringLiteral("Front desk"),
          {{QStringLiteral("+14155550142"), QStringLiteral("C9")},
           {QStringLiteral("maria.lopez@icloud.com"), std::nullopt},
           {QStringLiteral("+14155550199"), std::nullopt}}};
}

// The conversation, shown and with its first read done.
std::unique_ptr<GroupConversationDialog> conversation(Harness& h) {
  auto dialog = std::make_unique<GroupConversationDialog>(frontDesk(), QStringLiteral("L1"), *h.runner, h.workspace);
  // Tall enough for the whole history; the dialog itself starts at its minimum.
  dialog->setFixedSize(GroupConversationDialog::kMinimumWidth, 560);
  dialog->show();
  GroupConversationView& view = dialog->view();
  // Waits for entries or a notice, so both a loaded and a failed history read settle.
  spinUntil([&] { return view.entries() || !view.notice().isEmpty(); });
  return dialog;
}

// Types `text` and presses Send, then waits for the outcome.
void reply(GroupConversationDialog& dialog, const QString& text) {
  // The line edit shows the typed text while the view's draft holds the text send() uses. The wait
  // then ends when the view is no longer sending, whatever the outcome.
  dialog.findChild<QLineEdit*>()->setText(text);
  dialog.view().setDraft(text);
  dialog.view().send();
  spinUntil([&] { return !dialog.view().sending(); });
}

const std::vector<Screen>& screens() {
  static const std::vector<Screen> all = {
      {"groups-reading",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         // Keeps run 1 unfinished, so the sheet is captured while its read is still pending. The
         // render loop releases it afterwards.
         h.agent.hold(1);
         return sheet(h);
       }},
      {"groups-failed",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         // Gives run 1 empty output instead of the groups JSON, so the sheet settles on its error
         // message.
         h.agent.answer("groups", "", 1);
         return settledSheet(h);
       }},
      {"groups-empty",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         h.agent.answer("groups", R"({"locationId":"L1","groups":[]})"
                                  "\n");
         return settledSheet(h);
       }},
      {"groups-listed",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         auto dialog = settledSheet(h);
         // Opens the rows titled Front desk and Unnamed group. The fixed height set below fits
         // both open rows.
         for (auto* row : dialog->findChildren<QToolButton*>()) {
           if (row->text() == QStringLiteral("Front desk") || row->text() == QStringLiteral("Unnamed group")) {
             row->click();
           }
         }
         // Tall enough for both open rows; the sheet itself starts at its minimum.
         dialog->setFixedSize(GroupReviewSheetDialog::kMinimumWidth, 500);
         return dialog;
       }},
      {"group-history",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         auto dialog = conversation(h);
         dialog->view().setDraft(QStringLiteral("See you all at 3"));
         dialog->findChild<QLineEdit*>()->setText(QStringLiteral("See you all at 3"));
         return dialog;
       }},
      {"group-empty",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         // An empty message list, so the conversation settles on its empty state.
         h.agent.answer("group-history", R"({"messages":[]})"
                                         "\n");
         return conversation(h);
       }},
      {"group-read-failed",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         h.agent.answer("group-history", "", 1);
         return conversation(h);
       }},
      {"group-sent",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         auto dialog = conversation(h);
         // The reply answer is set after the history read has finished, and reply() waits for the
         // send to end.
         h.agent.answer("group-reply", R"({"status":"sent"})"
                                       "\n");
         reply(*dialog, QStringLiteral("See you all at 3"));
         return dialog;
       }},
      {"group-locked",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         auto dialog = conversation(h);
         // An unknown status, in contrast with sent in the previous state, gives the locked
         // picture.
         h.agent.answer("group-reply", R"({"status":"unknown"})"
                                       "\n");
         reply(*dialog, QStringLiteral("See you all at 3"));
         return dialog;
       }},
      {"group-sending",
       [](Harness& h) -> std::unique_ptr<QWidget> {
         auto dialog = conversation(h);
         // Holds run 2, the send that follows run 1's history read, so the view is captured
         // mid-send. Unlike reply(), nothing waits here.
         h.agent.hold(2);
         dialog->findChild<QLineEdit*>()->setText(QStringLiteral("See you all at 3"));
         dialog->view().setDraft(QStringLiteral("See you all at 3"));
         dialog->view().send();
         return dialog;
       }},
  };
  return all;
}

}  // namespace

int renderGroupScreens(const QDir& output, const std::function<QImage(QWidget&)>& capture) {
  int failures = 0;
  for (const Screen& screen : screens()) {
    Harness harness;
    std::unique_ptr<QWidget> view = screen.state(harness);
    const QImage image = capture(*view);
    // Runs held for the picture end before the next state starts.
    for (int n = 1; n <= static_cast<int>(harness.agent.runs().size()); ++n) harness.agent.release(n);
    // Waits until each run has ended, so no process outlives this harness into the next state.
    spinUntil([&] {
      for (int n = 1; n <= static_cast<int>(harness.agent.runs().size()); ++n) {
        if (!harness.agent.ended(n)) return false;
      }
      return true;
    });
    // A failed save is counted, and the loop still renders the remaining states.
    if (!saveScreen(output, screen.name, image)) ++failures;
  }
  return failures;
}
