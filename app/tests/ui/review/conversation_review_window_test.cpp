// The review window's content, drawn offscreen, on a review model driven
// through a scripted stand-in agent.
#include "app/ui/review/conversation_review_window.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/model/review/conversation_review_model.hpp"
#include "app/model/review/conversation_route_picker.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/platform/fakes/fake_contacts.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "app/ui/review/conversation_route_picker_view.hpp"
#include "app/ui/review/conversation_tapbacks_view.hpp"

namespace {

using namespace app_model_test;

// Builds one conversation row of the list reply as JSON text. The handle also serves as the title,
// and preview, chat id and timestamp are fixed. `linked` writes linkedContactId "c-1" instead of
// null, and "c-1" is the id kAnn returns. Pieces are joined without escaping, so ids and handles
// must not contain quotes.
std::string row(const std::string& id, const std::string& handle, int pending, bool linked = false) {
  return R"({"id":")" + id + R"(","chatId":1,"handle":")" + handle + R"(","service":"iMessage","title":")" + handle +
         R"(","preview":"hi","lastMessageAt":1,"pendingCount":)" + std::to_string(pending) +
         R"(,"ignored":false,"linkedContactId":)" + (linked ? "\"c-1\"" : "null") + "}";
}

// Joins the rows with a comma before every row but the first, so an empty vector gives
// "conversations":[]. pending_count is always 1 whatever the rows hold. The trailing newline ends
// the reply line.
std::string listOf(const std::vector<std::string>& rows, bool history = true) {
  std::string joined;
  for (const std::string& r : rows) joined += (joined.empty() ? "" : ",") + r;
  return R"({"conversations":[)" + joined + R"(],"history_enabled":)" + (history ? "true" : "false") +
         R"(,"ok":true,"pending_count":1})"
         "\n";
}

// A lookup reply with a single contact whose id matches the linkedContactId that row(..., true)
// writes.
const std::string kAnn = R"({"contacts":[{"id":"c-1","name":"Ann Lee","email":"ann@x.org"}]})"
                         "\n";

// Adds to the app model fixture a scripted agent, a command runner that launches it, contacts, the
// review model and a window that is built on first use.
class ReviewWindowTest : public AppModelFixture {
 protected:
  // Members start in declaration order, so agent_, runner_, contacts_ and a null reviewModel_
  // already exist when startModel runs. Its assignment to reviewModel_ therefore is not undone by
  // a later default initialisation.
  ReviewWindowTest() : review_(startModel()) {}

  ConversationReviewModel& startModel() {
    agent_.answer("list",
                  listOf({row("A", "+15550000001", 0), row("B", "+15550000002", 1), row("C", "+15550000003", 2)}));
    agent_.answer("lookup", R"({"contacts":[]})"
                            "\n");
    agent_.answer("last-sender", R"({"sender":"me@icloud.com"})"
                                 "\n");
    start();
    // The token is set after start; the last test clears it again to get a reload with no session.
    access().setToken(QStringLiteral("tok"));
    reviewModel_ = std::make_unique<ConversationReviewModel>(model().session(), model().counts(), runner_, contacts_);
    return *reviewModel_;
  }

  // Lets the reads a test left running end with it (or be ended by their limit).
  ~ReviewWindowTest() override {
    // The predicate is never true, so this always waits the full 300 ms and gives launched runs
    // time to register before their state is read.
    spinUntil([] { return false; }, std::chrono::milliseconds(300));  // runs still starting
    // Runs are numbered from 1, and this waits until each one has either ended or is no longer
    // alive.
    spinUntil([&] {
      for (int n = 1; n <= static_cast<int>(agent_.runs().size()); ++n) {
        if (!agent_.ended(n) && agent_.alive(n)) return false;
      }
      return true;
    });
    spinUntil([] { return false; }, std::chrono::milliseconds(100));  // and Qt reaps them
  }

  // Tests call window() before reloaded() so the window is already watching the model when the
  // load lands.
  ConversationReviewWindow& window() {
    if (!window_) window_ = std::make_unique<ConversationReviewWindow>(review_, model());
    return *window_;
  }
  // ASSERT_TRUE inside a void helper returns only from the helper, so a load that never finishes
  // records a failure but the test body goes on.
  void reloaded() {
    review_.reload();
    ASSERT_TRUE(spinUntil([&] { return !review_.isLoading(); }));
  }
  // Throwing on an unknown id fails the test at the call instead of selecting nothing.
  const ReviewConversation& conversation(const QString& id) {
    for (const auto& c : review_.conversations()) {
      if (c.id == id) return c;
    }
    throw std::runtime_error("no such conversation");
  }
  // The visible label or button showing exactly `text`.
  template <class W>
  W* shown(const QString& text) {
    for (W* widget : window().findChildren<W*>()) {
      // isVisibleTo checks visibility relative to the window, so the check works even though the
      // window itself is never shown here.
      if (widget->text() == text && widget->isVisibleTo(&window())) return widget;
    }
    return nullptr;
  }
  bool showsText(const QString& text) { return shown<QLabel>(text) != nullptr; }
  QPushButton* button(const QString& text) { return shown<QPushButton>(text); }

  review_test::StandInAgent agent_;
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock, processes};
  platform::FakeContacts contacts_;
  std::unique_ptr<ConversationReviewModel> reviewModel_;
  ConversationReviewModel& review_;
  std::unique_ptr<ConversationReviewWindow> window_;
};

// For each conversation, at most one of the three waiting texts may be visible. A has pendingCount
// 0 and must show none of them, not "0 messages". B uses the singular form.
TEST_F(ReviewWindowTest, TheWaitingLabelCountsHeldMessages) {
  window();
  reloaded();
  struct Case {
    const char* id;
    std::optional<QString> label;
  };
  for (const Case& c : {Case{"B", QStringLiteral("1 message waiting for your review")},
                        Case{"C", QStringLiteral("2 messages waiting for your review")}, Case{"A", std::nullopt}}) {
    review_.select(conversation(QString::fromLatin1(c.id)));
    bool any = false;
    for (const QString& text :
         {QStringLiteral("1 message waiting for your review"), QStringLiteral("2 messages waiting for your review"),
          QStringLiteral("0 messages waiting for your review")}) {
      if (showsText(text)) {
        any = true;
        EXPECT_EQ(text, c.label) << c.id;
      }
    }
    // Requiring `any` to equal has_value catches a missing label as well as one shown where none
    // should be.
    EXPECT_EQ(any, c.label.has_value()) << c.id;
  }
}

TEST_F(ReviewWindowTest, TheLastSenderLineFollowsTheShownConversation) {
  struct Case {
    std::string reply;
    int status;
    QString shown;
  };
  // A sender string is shown as given. A null or absent sender reads "Unavailable". A nonzero exit
  // status, or a reply that is not an object, shows the read error instead.
  const Case cases[] = {
      {R"({"sender":"me@icloud.com"})", 0, QStringLiteral("me@icloud.com")},
      {R"({"sender":null})", 0, QStringLiteral("Unavailable")},
      {R"({})", 0, QStringLiteral("Unavailable")},
      {"", 1, QStringLiteral("Couldn\u2019t read Messages")},
      {"[1]", 0, QStringLiteral("Couldn\u2019t read Messages")},
  };
  window();
  reloaded();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    agent_.answer("last-sender", c.reply + "\n", c.status);
    // Alternating B and A makes every case select a conversation other than the one before.
    review_.select(conversation(n++ % 2 == 0 ? QStringLiteral("B") : QStringLiteral("A")));
    ASSERT_TRUE(spinUntil([&] {
      // The window's accessor and the visible prefixed label must both show the expected text.
      return window().lastSenderText() == c.shown && showsText(QStringLiteral("Last sent from: ") + c.shown);
    }));
  }

  // A slow answer for the conversation left behind never lands on the next one.
  agent_.hold("last-sender.C");
  agent_.answer("last-sender.C", R"({"sender":"old@icloud.com"})"
                                 "\n");
  agent_.answer("last-sender", R"({"sender":"new@icloud.com"})"
                               "\n");
  review_.select(conversation(QStringLiteral("C")));
  int slow = 0;
  // Keeps the run number of C's read so the test can later wait for that run to end.
  ASSERT_TRUE(spinUntil([&] { return (slow = agent_.run("review last-sender C")) > 0; }));
  EXPECT_EQ(window().lastSenderText(), QStringLiteral("Unavailable"));  // while it reads
  review_.select(conversation(QStringLiteral("B")));
  ASSERT_TRUE(spinUntil([&] { return window().lastSenderText() == QStringLiteral("new@icloud.com"); }));
  agent_.release("last-sender.C");
  ASSERT_TRUE(spinUntil([&] { return agent_.ended(slow); }));
  // After the held read ends, a fixed 200 ms lets any late delivery land before checking that B's
  // sender is still shown.
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(window().lastSenderText(), QStringLiteral("new@icloud.com"));
}

TEST_F(ReviewWindowTest, ActionsFollowTheModelsStates) {
  // With Ann returned by lookup, the chosen conversation has an exact match, so Connect is offered
  // instead of Create.
  agent_.answer("lookup", kAnn);
  window();
  reloaded();
  ASSERT_NE(button(QStringLiteral("Connect conversation")), nullptr);
  EXPECT_EQ(button(QStringLiteral("Create contact and connect")), nullptr);
  EXPECT_TRUE(button(QStringLiteral("Connect conversation"))->isEnabled());
  EXPECT_TRUE(showsText(QStringLiteral("Exact CRM match")));

  // The range combo is the window's only QComboBox; index 0 gives an empty importRange and index 2
  // gives "7d".
  auto* range = window().findChild<QComboBox*>();
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->currentText(), QStringLiteral("New messages only"));
  range->setCurrentIndex(0);
  // Qt emits activated only for user choices, not for setCurrentIndex, so the test emits it
  // itself.
  Q_EMIT range->activated(0);
  EXPECT_EQ(review_.importRange(), QString());
  EXPECT_FALSE(button(QStringLiteral("Connect conversation"))->isEnabled());
  range->setCurrentIndex(2);
  Q_EMIT range->activated(2);
  EXPECT_EQ(review_.importRange(), QStringLiteral("7d"));

  // While the connect runs nothing else can start, keep private included.
  agent_.hold("connect");
  agent_.answer("connect", R"({"ok":true})"
                           "\n");
  button(QStringLiteral("Connect conversation"))->click();
  EXPECT_TRUE(showsText(QStringLiteral("Connecting\u2026")));
  EXPECT_FALSE(button(QStringLiteral("Connect conversation"))->isEnabled());
  EXPECT_FALSE(button(QStringLiteral("Keep private"))->isEnabled());
  agent_.release("connect");
  // Waits for both the connect work and any load after it to finish before reading the result
  // text.
  ASSERT_TRUE(spinUntil([&] { return !review_.isWorking() && !review_.isLoading(); }));
  EXPECT_FALSE(showsText(QStringLiteral("Connecting\u2026")));
  EXPECT_TRUE(showsText(QStringLiteral("Connected. New messages will appear in this CRM conversation.")));
  EXPECT_TRUE(button(QStringLiteral("Keep private"))->isEnabled());
}

TEST_F(ReviewWindowTest, NamesAndHandlesAreShownAsTheyCome) {
  // The name holds "&" and HTML tags so the test can check how both are rendered.
  agent_.answer("lookup", R"({"contacts":[{"id":"c-9","name":"Smith & <b>Sons</b>","email":"s@x.org"}]})"
                          "\n");
  window();
  reloaded();
  // Never markup, and "&" is no shortcut mark.
  int shown = 0;
  for (auto* label : window().findChildren<QLabel*>()) {
    if (label->text() != QStringLiteral("+15550000001")) continue;
    ++shown;
    // Every label that shows the handle must render as plain text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
  EXPECT_GT(shown, 0);
  QRadioButton* choice = nullptr;
  for (auto* radio : window().findChildren<QRadioButton*>()) {
    // The "&" is doubled to "&&" so QAbstractButton draws a literal ampersand, and the name and
    // email are on separate lines.
    if (radio->text() == QStringLiteral("Smith && <b>Sons</b>\ns@x.org")) choice = radio;
  }
  ASSERT_NE(choice, nullptr);
  EXPECT_TRUE(choice->shortcut().isEmpty());
}

TEST_F(ReviewWindowTest, WithoutHistoryOnlyNewMessagesCanBeChosen) {
  agent_.answer("list", listOf({row("A", "+15550000001", 0)}, false));
  // History is off in the list reply, and contacts access is refused.
  contacts_.grant = false;
  window();
  reloaded();
  auto* range = window().findChild<QComboBox*>();
  // The combo's items come from a QStandardItemModel. The first two items stay enabled and the two
  // longer ranges are disabled.
  auto* items = qobject_cast<QStandardItemModel*>(range->model());
  ASSERT_NE(items, nullptr);
  EXPECT_TRUE(items->item(0)->isEnabled());
  EXPECT_TRUE(items->item(1)->isEnabled());
  EXPECT_FALSE(items->item(2)->isEnabled());
  EXPECT_FALSE(items->item(3)->isEnabled());
  EXPECT_TRUE(showsText(QStringLiteral(
      "Recent history isn\u2019t available in this release. Choose New messages only to connect the conversation.")));
  EXPECT_TRUE(showsText(QStringLiteral("Enter a name. Tidewick won\u2019t read Mac Contacts without access.")));

  // The name field writes the model; a name enables the create button.
  EXPECT_FALSE(button(QStringLiteral("Create contact and connect"))->isEnabled());
  QLineEdit* name = nullptr;
  for (QLineEdit* field : window().findChildren<QLineEdit*>()) {
    if (field->accessibleName() == QStringLiteral("New CRM contact name")) name = field;
  }
  ASSERT_NE(name, nullptr);
  name->setText(QStringLiteral("Ann"));
  // QLineEdit emits textEdited only for user edits, not for setText, so the test emits it to reach
  // the model.
  Q_EMIT name->textEdited(QStringLiteral("Ann"));
  EXPECT_EQ(review_.contactName(), QStringLiteral("Ann"));
  EXPECT_TRUE(button(QStringLiteral("Create contact and connect"))->isEnabled());
}

TEST_F(ReviewWindowTest, AListThatNeverAnswersLeavesLoadingAtTheReadLimit) {
  const QString failed =
      QStringLiteral("Tidewick couldn\u2019t finish that request. Check the connection and try again.");
  window();
  // Holds run 1, which is the first run of this test, as the later size check of 1 shows.
  agent_.hold(1);
  // The reloads made while one list read is loading start no further run.
  for (int link = 0; link < 10; ++link) review_.reload();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  EXPECT_TRUE(showsText(QStringLiteral("Loading conversations\u2026")));
  // Moving the fixture clock by the read limit ends the held run as failed. That leaves the
  // generic failure message and no rows.
  clock.advance(ReviewCommandRunner::kReadRunLimit);
  ASSERT_TRUE(spinUntil([&] { return !review_.isLoading(); }));
  // The sidebar keeps its empty state; the placeholder beside it shows the error.
  EXPECT_FALSE(showsText(QStringLiteral("Loading conversations\u2026")));
  EXPECT_TRUE(showsText(QStringLiteral("No conversations to connect")));
  EXPECT_EQ(review_.errorMessage(), failed);
  EXPECT_EQ(agent_.runs().size(), 1u);

  // With rows shown, the error line of the current conversation says it.
  agent_.release(1);
  reloaded();
  const auto lists = [&] {
    const std::vector<std::string> all = agent_.runs();
    return std::count(all.begin(), all.end(), "review list");
  };
  const auto listsBefore = lists();
  // Keeps the number of the latest list run; a larger number means a new read has started.
  const int previous = agent_.run("review list");
  agent_.hold("list");
  for (int link = 0; link < 10; ++link) review_.reload();
  ASSERT_TRUE(spinUntil([&] { return agent_.run("review list") > previous; }));
  clock.advance(ReviewCommandRunner::kReadRunLimit);
  ASSERT_TRUE(spinUntil([&] { return !review_.isLoading(); }));
  EXPECT_TRUE(showsText(failed));
  // Ten reloads made during one held read add exactly one list run.
  EXPECT_EQ(lists(), listsBefore + 1);
  agent_.release("list");
}

TEST_F(ReviewWindowTest, AFailedListReadShowsWhileNoConversationIsChosen) {
  struct Case {
    const char* what;
    int status;
    bool stuck;  // never answers: ended at the read limit
  };
  const QString empty = QStringLiteral("No conversations to connect");
  const QString choose = QStringLiteral("Choose a conversation");
  // The visible error line, whatever it says.
  const auto errorLine = [&]() -> QWidget* {
    for (QWidget* widget : window().findChildren<QWidget*>()) {
      if (widget->accessibleName().startsWith(QStringLiteral("Error: ")) && widget->isVisibleTo(&window())) {
        return widget;
      }
    }
    return nullptr;
  };
  // The window is sized and shown so the layout gives real geometry for the wrapped-height check.
  window().resize(960, 660);  // the window's content size
  window().show();
  // One case is held past the read limit; the other exits with status 1 and an empty reply.
  for (const Case& c : {Case{"never answers", 0, true}, Case{"fails", 1, false}}) {
    SCOPED_TRACE(c.what);
    const int previous = agent_.run("review list");
    agent_.answer("list", "", c.status);
    if (c.stuck) agent_.hold("list");
    review_.reload();
    ASSERT_TRUE(spinUntil([&] { return agent_.run("review list") > previous; }));
    if (c.stuck) clock.advance(ReviewCommandRunner::kReadRunLimit);
    ASSERT_TRUE(spinUntil([&] { return !review_.isLoading(); }));
    const QString message = review_.errorMessage();
    ASSERT_FALSE(message.isEmpty());
    EXPECT_FALSE(review_.selectedConversation());
    EXPECT_TRUE(showsText(empty));
    EXPECT_TRUE(showsText(choose));
    QWidget* line = errorLine();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->accessibleName(), QStringLiteral("Error: ") + message);
    QLabel* text = shown<QLabel>(message);
    ASSERT_NE(text, nullptr);
    spinUntil([] { return false; }, std::chrono::milliseconds(100));  // the layout settles
    // Every wrapped line of the text fits the height it was given.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    // The held run is released so it ends before the next case scripts the agent.
    if (c.stuck) agent_.release("list");

    // A read that succeeds clears the error, and the line goes with it.
    agent_.answer("list", listOf({}));
    reloaded();
    EXPECT_TRUE(review_.errorMessage().isEmpty());
    EXPECT_EQ(errorLine(), nullptr);
    EXPECT_FALSE(showsText(message));
    EXPECT_TRUE(showsText(empty));
    EXPECT_TRUE(showsText(choose));
  }
}

TEST_F(ReviewWindowTest, TheSidebarShowsAtMostAHundredRowsAndItsState) {
  window();
  EXPECT_TRUE(showsText(QStringLiteral("Choose a conversation")));
  std::vector<std::string> rows;
  // Row 0 has 3 waiting messages, row 1 is linked, and handles run from +15551001000 to
  // +15551001249.
  for (int i = 0; i < 250; ++i)
    rows.push_back(row("R" + std::to_string(i), "+1555100" + std::to_string(1000 + i), i == 0 ? 3 : 0, i == 1));
  agent_.answer("list", listOf(rows));
  // Runs are numbered from 1, so this is the number the reload's run will get.
  const int first = static_cast<int>(agent_.runs().size()) + 1;
  agent_.hold(first);
  review_.reload();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(first); }));
  EXPECT_TRUE(showsText(QStringLiteral("Loading conversations\u2026")));
  agent_.release(first);
  ASSERT_TRUE(spinUntil([&] { return !review_.isLoading(); }));
  auto* list = window().findChild<QListWidget*>();
  // Only the first 100 of the 250 rows get sidebar items, and the note shows the full total.
  EXPECT_EQ(list->count(), 100);
  EXPECT_TRUE(showsText(QStringLiteral("Showing 100 of 250. Search to narrow.")));
  bool badge = false;
  bool check = false;
  for (QLabel* label : list->itemWidget(list->item(0))->findChildren<QLabel*>())
    badge |= label->accessibleName() == QStringLiteral("3 waiting messages");
  for (QLabel* label : list->itemWidget(list->item(1))->findChildren<QLabel*>())
    check |= label->accessibleName() == QStringLiteral("Connected");
  EXPECT_TRUE(badge);
  EXPECT_TRUE(check);

  // Choosing a row makes its conversation current.
  list->setCurrentRow(5);
  EXPECT_EQ(review_.selectedId(), QStringLiteral("R5"));
  EXPECT_EQ(list->currentRow(), 5);

  // The handles are "+1555100" followed by 1000+i, so "555100104" matches only 1040 to 1049, which
  // are rows R40 to R49.
  review_.setSearch(QStringLiteral("555100104"));  // R40..R49
  EXPECT_EQ(list->count(), 10);
  EXPECT_TRUE(showsText(QStringLiteral("Only 1:1 conversations")));
  review_.setSearch(QStringLiteral("nothing like it"));
  EXPECT_TRUE(showsText(QStringLiteral("No conversations to connect")));
  // The current conversation stays in the detail pane though no row shows it.
  EXPECT_TRUE(showsText(QStringLiteral("+15551001005")));
}

}  // namespace

TEST_F(ReviewWindowTest, AConnectedConversationHostsItsRouteAndReactionsAfreshPerChatAndLocation) {
  // A and B are linked and C is not. Route reads find no chats, and tapbacks exit with status 1.
  agent_.answer("list", listOf({row("A", "+15550000001", 0, true), row("B", "+15550000002", 0, true),
                                row("C", "+15550000003", 0)}));
  agent_.answer("reply-route", R"({"chats":[],"iMessageOnly":false})"
                               "\n");
  agent_.answer("tapback", "", 1);
  access().setLastLocationId(QStringLiteral("loc-1"));
  window().show();
  reloaded();
  // What the pane hosts now: chat, location and handle of each, or none.
  const auto hosted = [&]() -> std::optional<std::pair<ConversationTapbacks*, ConversationRoutePicker*>> {
    const auto tapbacks = window().findChildren<ConversationTapbacksView*>();
    const auto pickers = window().findChildren<ConversationRoutePickerView*>();
    EXPECT_EQ(tapbacks.size(), pickers.size());
    if (tapbacks.size() != 1 || pickers.size() != 1) return std::nullopt;
    return std::pair{&tapbacks[0]->tapbacks(), &pickers[0]->picker()};
  };
  auto shown = hosted();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first->chat(), QStringLiteral("A"));
  EXPECT_EQ(shown->first->location(), QStringLiteral("loc-1"));
  EXPECT_EQ(shown->second->peer(), QStringLiteral("+15550000001"));
  EXPECT_EQ(shown->second->location(), QStringLiteral("loc-1"));
  ASSERT_TRUE(spinUntil([&] { return shown->second->choices().has_value(); }));

  // An unverified reaction holds for this view only: a new location makes both anew.
  shown->first->send(QStringLiteral("love"));
  ASSERT_TRUE(spinUntil([&] { return shown->first->uncertain() && !shown->first->busy(); }));
  access().setLastLocationId(QStringLiteral("loc-2"));
  // After the location-changed signal both views are built again for loc-2, so the new tapbacks
  // model starts with no uncertainty and no notice.
  Q_EMIT model().lastLocationIdChanged();
  shown = hosted();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->first->uncertain());
  EXPECT_TRUE(shown->first->notice().isEmpty());
  EXPECT_EQ(shown->first->location(), QStringLiteral("loc-2"));
  EXPECT_EQ(shown->second->location(), QStringLiteral("loc-2"));
  ASSERT_TRUE(spinUntil([&] { return shown->second->choices().has_value(); }));

  // C has no linked contact, so nothing is hosted for it.
  review_.select(conversation(QStringLiteral("C")));
  EXPECT_FALSE(hosted());
  review_.select(conversation(QStringLiteral("B")));
  shown = hosted();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first->chat(), QStringLiteral("B"));
  EXPECT_EQ(shown->second->peer(), QStringLiteral("+15550000002"));
  ASSERT_TRUE(spinUntil([&] { return shown->second->choices().has_value(); }));
  std::vector<std::string> reads;
  // Exactly one route read is made for each handle and location that was shown, in order: A at
  // loc-1, A at loc-2 and B at loc-2. Selecting C adds none.
  for (const std::string& run : agent_.runs()) {
    if (run.starts_with("review reply-route")) reads.push_back(run);
  }
  EXPECT_EQ(reads,
            (std::vector<std::string>{"review reply-route +15550000001 loc-1", "review reply-route +15550000001 loc-2",
                                      "review reply-route +15550000002 loc-2"}));

  // With no conversation left to show (an unpaired reload), they go too.
  access().setToken(std::nullopt);
  review_.reload();
  EXPECT_FALSE(hosted());
}
