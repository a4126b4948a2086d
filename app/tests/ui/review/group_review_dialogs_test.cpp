// The groups sheet and the group conversation, drawn offscreen over the
// review window, on a scripted stand-in agent.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/model/common/date_text.hpp"
#include "app/model/review/conversation_review_model.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/platform/fakes/fake_contacts.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "app/ui/review/conversation_review_window.hpp"
#include "app/ui/review/conversation_tapbacks_view.hpp"
#include "app/ui/review/group_conversation_dialog.hpp"
#include "app/ui/review/group_review_sheet_dialog.hpp"

namespace {

using namespace app_model_test;

// A listing with two groups. The first group's three members carry a contact id, an empty id and a
// null id, so only the first member can have a CRM link. The second group has a null name and no
// members; it shows as "Unnamed group" with the details notice.
const std::string kGroups =
    R"({"locationId":"L1","groups":[)"
    R"({"id":"iMessage;+;chat1","name":"Front desk","members":[)"
    R"({"address":"+15550001111","contactId":"C9"},{"address":"ann@example.org","contactId":""},)"
    R"({"address":"bo@example.org","contactId":null}]},)"
    R"({"id":"iMessage;+;chat2","name":null,"members":[]}]})"
    "\n";

class GroupDialogsTest : public AppModelFixture {
 protected:
  GroupDialogsTest() {
    // Replies are scripted before start(); the same command is answered again on each run until a
    // test scripts another reply.
    agent_.answer("list", R"({"conversations":[],"history_enabled":true,"ok":true,"pending_count":0})"
                          "\n");
    agent_.answer("groups", kGroups);
    agent_.answer("group-history", R"({"messages":[]})"
                                   "\n");
    start();
    access().setToken(QStringLiteral("tok"));
    // The CRM contact link is built from this conversations URL. For C9 it becomes the location's
    // contacts/detail/C9 page, as the first test checks.
    access().setConversationsURL(QStringLiteral("https://crm.example/v2/location/L1/conversations/conversations"));
    review_ = std::make_unique<ConversationReviewModel>(model().session(), model().counts(), runner_, contacts_);
    // The window is shown so visibility checks are meaningful and so the sheets it opens have a
    // shown parent.
    window_ = std::make_unique<ConversationReviewWindow>(*review_, model());
    window_->show();
  }
  // Lets the runs a test left going end with it.
  ~GroupDialogsTest() override {
    // Releases every run, including any a test still holds. The loop then waits until each has
    // ended, and runs events for another 100 ms so late replies land before the members are
    // destroyed. Members go in reverse order, so the window goes before the runner and the agent.
    for (int n = 1; n <= static_cast<int>(agent_.runs().size()); ++n) agent_.release(n);
    spinUntil([&] {
      for (int n = 1; n <= static_cast<int>(agent_.runs().size()); ++n) {
        if (!agent_.ended(n)) return false;
      }
      return true;
    });
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
  }

  // Presses the toolbar's "View groups".
  GroupReviewSheetDialog* viewGroups() {
    // Notes which sheets exist before the press and returns the first one that is new. Sheets from
    // earlier presses can still be children of the window. Returns nullptr if no action has that
    // text or the press made no sheet.
    for (QAction* action : window_->findChild<QToolBar*>()->actions()) {
      if (action->text() == QStringLiteral("View groups")) {
        const auto before = window_->findChildren<GroupReviewSheetDialog*>();
        action->trigger();
        for (auto* sheet : window_->findChildren<GroupReviewSheetDialog*>()) {
          if (!before.contains(sheet)) return sheet;
        }
      }
    }
    return nullptr;
  }
  GroupReviewSheetDialog* listedSheet() {
    GroupReviewSheetDialog* sheet = viewGroups();
    EXPECT_TRUE(sheet);
    // Waits until the sheet has its group listing, for tests that only look at a listed sheet.
    EXPECT_TRUE(spinUntil([&] { return sheet->sheet().membership().has_value(); }));
    return sheet;
  }

  template <class W>
  static W* shown(const QWidget& root, const QString& text) {
    for (W* widget : root.findChildren<W*>()) {
      if (widget->text() == text && widget->isVisibleTo(&root)) return widget;
    }
    return nullptr;
  }
  // Looks at QLabel text only, not buttons.
  static bool showsText(const QWidget& root, const QString& text) { return shown<QLabel>(root, text) != nullptr; }

  // The conversation opened from the sheet's first group.
  GroupConversationDialog* openFirstGroup(GroupReviewSheetDialog& sheet) {
    // Expanding the group first is needed: the Open conversation button is hidden while every
    // group is collapsed.
    shown<QToolButton>(sheet, QStringLiteral("Front desk"))->click();
    shown<QPushButton>(sheet, QStringLiteral("Open conversation"))->click();
    // The conversation is created as a child of the sheet, so it is found under it.
    auto* conversation = sheet.findChild<GroupConversationDialog*>();
    EXPECT_TRUE(conversation);
    return conversation;
  }

  review_test::StandInAgent agent_;
  // agent_ is declared before runner_, and members initialise in declaration order. That order
  // lets the runner take the agent's bundle path.
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock, processes};
  platform::FakeContacts contacts_;
  std::unique_ptr<ConversationReviewModel> review_;
  std::unique_ptr<ConversationReviewWindow> window_;
};

TEST_F(GroupDialogsTest, TheSheetReadsThenListsCollapsedGroups) {
  // Run 1 is the groups read. Holding it keeps the sheet in its reading state long enough to check
  // it.
  agent_.hold(1);
  GroupReviewSheetDialog* sheet = viewGroups();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), window_.get());
  EXPECT_TRUE(showsText(*sheet, QStringLiteral("Reading groups\u2026")));
  agent_.release(1);
  ASSERT_TRUE(spinUntil([&] { return sheet->sheet().membership().has_value(); }));
  EXPECT_FALSE(showsText(*sheet, QStringLiteral("Reading groups\u2026")));

  // Collapsed at first: only the titles show.
  ASSERT_TRUE(shown<QToolButton>(*sheet, QStringLiteral("Front desk")));
  ASSERT_TRUE(shown<QToolButton>(*sheet, QStringLiteral("Unnamed group")));
  // While collapsed, neither the Open conversation button nor any member address is visible.
  EXPECT_FALSE(shown<QPushButton>(*sheet, QStringLiteral("Open conversation")));
  EXPECT_FALSE(showsText(*sheet, QStringLiteral("bo@example.org")));

  shown<QToolButton>(*sheet, QStringLiteral("Front desk"))->click();
  for (const QString& address :
       {QStringLiteral("+15550001111"), QStringLiteral("ann@example.org"), QStringLiteral("bo@example.org")}) {
    // Expanding shows every member address, including both members that have no contact id.
    EXPECT_TRUE(showsText(*sheet, address)) << address.toStdString();
  }
  EXPECT_TRUE(showsText(*sheet, QStringLiteral("CRM link unavailable")));
  EXPECT_FALSE(showsText(*sheet, QStringLiteral("Participant details are unavailable.")));
  QLabel* link = nullptr;
  // The contact link is a label found by accessible name; the last visible match wins.
  for (QLabel* label : sheet->findChildren<QLabel*>()) {
    if (label->accessibleName() == QStringLiteral("Open contact") && label->isVisibleTo(sheet)) link = label;
  }
  ASSERT_TRUE(link);
  // The link signal is emitted directly, with the label's own text, in place of a click.
  Q_EMIT link->linkActivated(link->text());
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(QStringLiteral("https://crm.example/v2/location/L1/contacts/detail/C9")));

  // Without the account's conversations page no link can be formed, also in an open sheet.
  access().assignConversationsURL(QString());
  // Clearing the URL hides the link that is already shown, without reopening the sheet. The test
  // then expects exactly two visible unavailable labels.
  EXPECT_FALSE(link->isVisibleTo(sheet));
  int unavailable = 0;
  for (QLabel* label : sheet->findChildren<QLabel*>()) {
    if (label->text() == QStringLiteral("CRM link unavailable") && label->isVisibleTo(sheet)) ++unavailable;
  }
  EXPECT_EQ(unavailable, 2);

  // The memberless group shows the details notice instead of a member list.
  shown<QToolButton>(*sheet, QStringLiteral("Unnamed group"))->click();
  EXPECT_TRUE(showsText(*sheet, QStringLiteral("Participant details are unavailable.")));
}

TEST_F(GroupDialogsTest, TheSheetShowsNoGroupsOrTheFailure) {
  agent_.answer("groups", R"({"locationId":"L1","groups":[]})"
                          "\n");
  GroupReviewSheetDialog* empty = listedSheet();
  EXPECT_TRUE(showsText(*empty, QStringLiteral("No groups found in Messages.")));
  EXPECT_FALSE(showsText(*empty, QStringLiteral("Reading groups\u2026")));
  // Closes the first sheet before the next press.
  empty->reject();

  // An empty groups reply, which the sheet must show as its load failure rather than as no groups.
  agent_.answer("groups", "", 1);
  GroupReviewSheetDialog* failed = viewGroups();
  ASSERT_TRUE(spinUntil([&] { return failed->sheet().errorMessage().has_value(); }));
  EXPECT_TRUE(showsText(*failed, GroupReviewSheet::kLoadFailed));
  EXPECT_FALSE(showsText(*failed, QStringLiteral("No groups found in Messages.")));
}

TEST_F(GroupDialogsTest, AGroupNameIsShownAsMessagesHasIt) {
  agent_.answer("groups", R"({"locationId":"L1","groups":[{"id":"g1","name":"Mom & Dad","members":[]}]})"
                          "\n");
  GroupReviewSheetDialog* sheet = listedSheet();
  // "&" is a character here, not the mark of a shortcut letter.
  QToolButton* title = shown<QToolButton>(*sheet, QStringLiteral("Mom && Dad"));
  ASSERT_TRUE(title);
  // No shortcut is registered, so the doubled "&" was taken as text.
  EXPECT_TRUE(title->shortcut().isEmpty());
}

TEST_F(GroupDialogsTest, EscapeClosesTheSheetAndALateListingGoesNowhere) {
  agent_.hold(1);
  // QPointer becomes null once the sheet is deleted, which shows that Escape deletes the sheet as
  // well as hiding it.
  QPointer<GroupReviewSheetDialog> sheet = viewGroups();
  ASSERT_TRUE(sheet);
  // Waits until the read has started, so Escape cancels a read that is running.
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  QTest::keyClick(sheet.data(), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));
  // The listing arrives for a sheet that is gone.
  agent_.release(1);
  ASSERT_TRUE(spinUntil([&] { return agent_.ended(1); }));
  // Runs events for 200 ms so the late reply's delivery has happened. The test passes only if that
  // reply is dropped without touching the deleted sheet.
  spinUntil([] { return false; }, std::chrono::milliseconds(200));

  // Each press makes a new sheet, which reads anew.
  GroupReviewSheetDialog* again = listedSheet();
  // The second press reads again: run 2 is its own groups read.
  EXPECT_EQ(agent_.runs().back(), "review groups");
  EXPECT_EQ(agent_.runs().size(), 2u);
  // A third press makes a new sheet even while the second is open. The deleted first sheet is not
  // among the window's children.
  GroupReviewSheetDialog* third = viewGroups();
  EXPECT_NE(third, again);
  EXPECT_EQ(window_->findChildren<GroupReviewSheetDialog*>().size(), 2u);
}

TEST_F(GroupDialogsTest, TheConversationOpensOverTheSheetAndGuardsItsSend) {
  GroupReviewSheetDialog* sheet = listedSheet();
  // Holds run 2, the history read that opening the conversation starts.
  agent_.hold(2);  // the history read
  GroupConversationDialog* conversation = openFirstGroup(*sheet);
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(shown<QLabel>(*conversation, QStringLiteral("Front desk")));
  EXPECT_TRUE(showsText(*conversation, QStringLiteral("+15550001111, ann@example.org, bo@example.org")));
  auto* draft = conversation->findChild<QLineEdit*>();
  QPushButton* send = shown<QPushButton>(*conversation, QStringLiteral("Send"));
  QPushButton* done = shown<QPushButton>(*conversation, QStringLiteral("Done"));
  ASSERT_TRUE(draft && send && done);
  EXPECT_EQ(draft->placeholderText(), QStringLiteral("Message to group"));
  // The reactions act on this group's chat, for the listing's location.
  auto* reactions = conversation->reactions()->findChild<ConversationTapbacksView*>();
  ASSERT_TRUE(reactions);
  // The reactions view is set to the group's chat id and the listing's location.
  EXPECT_EQ(reactions->tapbacks().chat(), QStringLiteral("iMessage;+;chat1"));
  EXPECT_EQ(reactions->tapbacks().location(), QStringLiteral("L1"));

  // Before the history is read: no list, no send, no reactions.
  QTest::keyClicks(draft, QStringLiteral("Running late"));
  // Text in the draft does not enable Send until the history has been read.
  EXPECT_FALSE(send->isEnabled());
  EXPECT_FALSE(conversation->reactions()->isEnabled());
  EXPECT_FALSE(reactions->openButton()->isEnabled());
  EXPECT_FALSE(showsText(*conversation, QStringLiteral("No messages in this group.")));
  agent_.release(2);
  ASSERT_TRUE(spinUntil([&] { return conversation->view().entries().has_value(); }));
  EXPECT_TRUE(showsText(*conversation, QStringLiteral("No messages in this group.")));
  EXPECT_TRUE(send->isEnabled());
  // An empty history enables Send but leaves reactions disabled. They are enabled once a message
  // is listed.
  EXPECT_FALSE(conversation->reactions()->isEnabled());

  // Return in the composer sends nothing.
  QTest::keyClick(draft, Qt::Key_Return);
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  // Still two runs: Return did not start a reply.
  EXPECT_EQ(agent_.runs().size(), 2u);
  EXPECT_TRUE(conversation->isVisible());

  // While the reply is on its way the dialog stays.
  agent_.answer("group-reply", R"({"status":"sent"})"
                               "\n");
  // The history read after the send returns the sent message, so the new row can be checked.
  agent_.answer(
      "group-history",
      R"({"messages":[{"id":"m1","outgoing":true,"sender":null,"body":"Running late","at":1700000000000,"attachments":0}]})"
      "\n");
  // Holds run 3, the reply, so the dialog can be checked while it is still sending.
  agent_.hold(3);
  send->click();
  ASSERT_TRUE(conversation->view().sending());
  EXPECT_FALSE(done->isEnabled());
  EXPECT_FALSE(send->isEnabled());
  EXPECT_FALSE(draft->isEnabled());
  EXPECT_FALSE(shown<QPushButton>(*conversation, QStringLiteral("Refresh messages"))->isEnabled());
  EXPECT_FALSE(conversation->reactions()->isEnabled());
  QTest::keyClick(conversation, Qt::Key_Escape);
  // Both Escape and close() are refused while sending; close() returns false.
  EXPECT_FALSE(conversation->close());
  EXPECT_TRUE(conversation->isVisible());
  agent_.release(3);
  ASSERT_TRUE(spinUntil([&] { return !conversation->view().sending(); }));
  // Sending has ended, but the new rows are added by queued events, which processEvents() runs.
  QCoreApplication::processEvents();  // new rows show once the loop runs
  EXPECT_TRUE(showsText(*conversation, QStringLiteral("Sent to group.")));
  EXPECT_TRUE(draft->text().isEmpty());
  EXPECT_TRUE(done->isEnabled());
  // The outgoing message is shown with "You" as sender and a time formatted by shortMomentText()
  // for the system locale and time zone.
  EXPECT_TRUE(showsText(*conversation, QStringLiteral("You")));
  EXPECT_TRUE(showsText(*conversation, shortMomentText(1700000000000, QLocale::system(), QTimeZone::systemTimeZone())));
  EXPECT_TRUE(conversation->reactions()->isEnabled());

  // Closing the conversation leaves the sheet and its listing.
  QPointer<GroupConversationDialog> closing = conversation;
  done->click();
  ASSERT_TRUE(spinUntil([&] { return closing.isNull(); }));
  // Closing clears the sheet's selected group and leaves the sheet open. Four runs in all: groups,
  // history, reply, and the history read again.
  EXPECT_EQ(sheet->sheet().selectedGroup(), std::nullopt);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(agent_.runs().size(), 4u);
}

TEST_F(GroupDialogsTest, AnUnclearSendLocksOnlyTheComposer) {
  // An incoming message with a null sender, an empty body and 3 attachments. It shows "Sender
  // unavailable" and "3 attachments".
  agent_.answer(
      "group-history",
      R"({"messages":[{"id":"m1","outgoing":false,"sender":null,"body":"","at":1700000000000,"attachments":3}]})"
      "\n");
  agent_.answer("group-reply", R"({"status":"unknown"})"
                               "\n");
  GroupReviewSheetDialog* sheet = listedSheet();
  GroupConversationDialog* conversation = openFirstGroup(*sheet);
  ASSERT_TRUE(spinUntil([&] { return conversation->view().entries().has_value(); }));
  QCoreApplication::processEvents();  // new rows show once the loop runs
  EXPECT_TRUE(showsText(*conversation, QStringLiteral("Sender unavailable")));
  EXPECT_TRUE(showsText(*conversation, QStringLiteral("3 attachments")));
  EXPECT_TRUE(conversation->reactions()->isEnabled());
  auto* draft = conversation->findChild<QLineEdit*>();
  QTest::keyClicks(draft, QStringLiteral("hello"));
  shown<QPushButton>(*conversation, QStringLiteral("Send"))->click();
  ASSERT_TRUE(spinUntil([&] { return !conversation->view().sending(); }));
  // An unclear reply status shows its notice and locks only the draft and Send. Refresh, Done and
  // reactions stay enabled.
  EXPECT_TRUE(showsText(*conversation, GroupConversationView::kUnknown));
  EXPECT_FALSE(draft->isEnabled());
  EXPECT_FALSE(shown<QPushButton>(*conversation, QStringLiteral("Send"))->isEnabled());
  EXPECT_TRUE(shown<QPushButton>(*conversation, QStringLiteral("Refresh messages"))->isEnabled());
  EXPECT_TRUE(shown<QPushButton>(*conversation, QStringLiteral("Done"))->isEnabled());
  EXPECT_TRUE(conversation->reactions()->isEnabled());
}

TEST(ShortMomentText, AbbreviatedMonthDayAndTimeInTheLocalesOwnOrderAndClock) {
  const std::int64_t at = 1700000000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* locale;
    const char* zone;
    std::vector<QString> parts;  // each shown, in this order
    bool twelveHour;
  };
  const Case cases[] = {
      {"en_US", "UTC", {QStringLiteral("Nov"), QStringLiteral("14"), QStringLiteral("10:13")}, true},
      {"en_GB", "UTC", {QStringLiteral("14"), QStringLiteral("Nov"), QStringLiteral("22:13")}, false},
      {"de_DE", "Europe/Berlin", {QStringLiteral("14."), QStringLiteral("Nov"), QStringLiteral("23:13")}, false},
  };
  // Each case lists parts that must appear in this order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const QString text = shortMomentText(at, QLocale(QString::fromLatin1(c.locale)), QTimeZone(c.zone));
    qsizetype from = 0;
    for (const QString& part : c.parts) {
      // The search starts after the previous part. On a miss, `from` stays put, so later parts are
      // still checked.
      const qsizetype found = text.indexOf(part, from);
      EXPECT_GE(found, 0) << text.toStdString() << " lacks " << part.toStdString();
      from = found < 0 ? from : found + part.size();
    }
    // Only the 12-hour case shows "PM", where 22:13 becomes 10:13. No case shows the year or the
    // seconds. The Berlin case reads 23:13, an hour later than UTC.
    EXPECT_EQ(text.contains(QStringLiteral("PM")), c.twelveHour) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("2023"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral(":20"))) << text.toStdString();
  }
}

}  // namespace
