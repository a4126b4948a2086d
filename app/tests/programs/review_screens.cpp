#include "app/tests/programs/review_screens.hpp"
#include "app/tests/programs/screen_files.hpp"

#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/review/conversation_review_model.hpp"
#include "app/model/review/conversation_route_picker.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/platform/fakes/fake_contacts.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/review/conversation_review_window.hpp"
#include "app/ui/review/conversation_route_picker_view.hpp"
#include "app/ui/review/conversation_tapbacks_view.hpp"

namespace {

using app_model_test::spinUntil;

// Builds one conversation row as JSON text by plain concatenation, with no escaping, so the
// strings passed in must hold no quotes or backslashes. `linked` sets linkedContactId to "c-7",
// otherwise null. For example, row("C", …, 0, true) gives pendingCount 0 and linkedContactId
// "c-7".
std::string row(const std::string& id, const std::string& handle, const std::string& title, const std::string& preview,
                int pending, bool linked = false) {
  return R"({"id":")" + id + R"(","chatId":1,"handle":")" + handle + R"(","service":"iMessage","title":")" + title +
         R"(","preview":")" + preview + R"(","lastMessageAt":1,"pendingCount":)" + std::to_string(pending) +
         R"(,"ignored":false,"linkedContactId":)" + (linked ? "\"c-7\"" : "null") + "}";
}

// Wraps rows in the agent's list reply. `pending` becomes the top-level pending_count and is
// independent of the rows' own counts. The trailing newline ends the reply line.
std::string listOf(const std::vector<std::string>& rows, int pending, bool history = true) {
  std::string joined;
  // Adds a comma only before the second and later rows, so listOf({}, 0) yields
  // "conversations":[].
  for (const std::string& r : rows) joined += (joined.empty() ? "" : ",") + r;
  return R"({"conversations":[)" + joined + R"(],"history_enabled":)" + (history ? "true" : "false") +
         R"(,"ok":true,"pending_count":)" + std::to_string(pending) + "}\n";
}

// Rows A and B are pending (3 and 1). C is already linked to c-7, the contact that connected()
// answers as Dan Ortiz. D and E are idle. The Harness lists these with a top-level pending_count
// of 2.
const std::vector<std::string> kRows = {
    row("A", "+14155550142", "+1 (415) 555-0142", "Can we move my cleaning to Friday afternoon?", 3),
    row("B", "maria.lopez@icloud.com", "maria.lopez@icloud.com", "Thanks, see you then!", 1),
    row("C", "+14155550199", "+1 (415) 555-0199", "Is parking available near the office?", 0, true),
    row("D", "+16505550123", "+1 (650) 555-0123", "Got it \u2014 I\u2019ll bring the forms.", 0),
    row("E", "j.chen@example.com", "j.chen@example.com", "Sounds good.", 0),
};
// Two lookup matches, so a contact must be chosen. c-1 is the one the working and failed states
// select.
const std::string kTwoContacts =
    R"({"contacts":[{"id":"c-1","name":"Priya Natarajan","email":"priya@harbordental.com"},)"
    R"({"id":"c-2","name":"Priya N.","phone":"+1 415 555 0142"}]})"
    "\n";

// The fixture's model and fakes, used outside a test.
class Harness final : public app_model_test::AppModelFixture {
 public:
  // The token is stored in the fake keychain before start(), and the default answers are scripted
  // before any reload can ask for them. The runner is built after start() from the agent's bundle
  // path and the fixture's clock and processes. The review model is then built on the runner.
  Harness() {
    keychainToken(DeviceCredentials::keychainService, QStringLiteral("device-token-1"));
    agent.answer("list", listOf(kRows, 2));
    agent.answer("lookup", R"({"contacts":[]})"
                           "\n");
    agent.answer("last-sender", R"({"sender":"frontdesk@harbordental.com"})"
                                "\n");
    start();
    runner = std::make_unique<ReviewCommandRunner>(QString::fromStdString(agent.bundle().string()),
                                                   QProcessEnvironment::systemEnvironment(), clock, processes);
    review = std::make_unique<ConversationReviewModel>(model().session(), model().counts(), *runner, contacts);
  }
  // Empty, so the fixture can be built directly; no test body runs.
  void TestBody() override {}

  AppModel& app() { return model(); }

  // Starts a reload and spins the event loop until it is done, so a state function can act on the
  // loaded list.
  void reloaded() {
    review->reload();
    spinUntil([&] { return !review->isLoading(); });
  }

  review_test::StandInAgent agent;
  platform::FakeContacts contacts;
  // Declared before `review`, so it is destroyed after the model that holds a reference to it.
  std::unique_ptr<ReviewCommandRunner> runner;
  std::unique_ptr<ConversationReviewModel> review;
};

// One rendered state: `name` becomes the file name, `state` drives the fresh harness, and `dark`
// holds a dark appearance for that state.
struct Screen {
  const char* name;
  std::function<void(Harness&)> state;
  bool dark = false;
  // Run once the window is on screen; a popup it opens is drawn too.
  std::function<void(ConversationReviewWindow&)> shown = nullptr;
  // When set, the picture is grabbed from the screen instead of through `capture`, so a menu
  // opened by `shown` is included.
  bool popup = false;
};

// The lookup answers with two matches before the reload, so the pane offers a choice.
void withContacts(Harness& h) {
  h.agent.answer("lookup", kTwoContacts);
  h.reloaded();
}

// The reply route of the connected conversation C as the agent answers it.
std::string route(const std::string& selected, bool iMessageOnly) {
  // Two chats for C's number. An empty `selected` gives null, so no route is pinned;
  // route("SMS;-;+14155550199", false) pins the SMS chat.
  return R"({"chats":[{"id":"iMessage;-;+14155550199","lastSender":"frontdesk@harbordental.com"},)"
         R"({"id":"SMS;-;+14155550199","lastSender":"+14155550100"}],"iMessageOnly":)" +
         std::string(iMessageOnly ? "true" : "false") + R"(,"selected":)" +
         (selected.empty() ? "null" : "\"" + selected + "\"") + "}\n";
}

// Conversation C, connected, with the route read answered by `reply` (and `status`).
std::function<void(Harness&)> connected(const std::string& reply, int status = 0) {
  // Captures by value because the returned function is kept in the static state table and runs
  // long after this call.
  return [reply, status](Harness& h) {
    h.agent.answer("lookup", R"({"contacts":[{"id":"c-7","name":"Dan Ortiz","email":"dan@ortiz.me"}]})"
                             "\n");
    h.agent.answer("reply-route", reply, status);
    h.agent.answer("messages-chat", R"({"identifier":"+14155550199"})"
                                    "\n");
    h.reloaded();
    // Selects C by id among the loaded rows. The spin that follows waits out any load that the
    // selection starts.
    for (const ReviewConversation& conversation : h.review->conversations()) {
      if (conversation.id == QStringLiteral("C")) h.review->select(conversation);
    }
    spinUntil([&] { return !h.review->isLoading(); });
  };
}

// Waits for the route read the pane started when it was shown.
void routeRead(ConversationReviewWindow& window) {
  // Done once a route picker view exists and its picker has stopped working.
  spinUntil([&] {
    const auto pickers = window.findChildren<ConversationRoutePickerView*>();
    return !pickers.empty() && !pickers[0]->picker().working();
  });
}

// A reaction chosen once the route has been read, and its outcome.
std::function<void(ConversationReviewWindow&)> reacted(const QString& word) {
  // After the route read, sends the reaction through the view's tapbacks model and waits until it
  // is no longer busy, so the outcome is what gets drawn.
  return [word](ConversationReviewWindow& window) {
    routeRead(window);
    ConversationTapbacks& tapbacks = window.findChild<ConversationTapbacksView*>()->tapbacks();
    tapbacks.send(word);
    spinUntil([&] { return !tapbacks.busy(); });
  };
}

const std::vector<Screen>& screens() {
  // Built once on first call and reused by every render.
  static const std::vector<Screen> all = {
      {"review-empty",
       [](Harness& h) {
         h.agent.answer("list", listOf({}, 0));
         h.reloaded();
       }},
      // The first list read failed: nothing to choose, the failure under the placeholder.
      {"review-list-failed",
       [](Harness& h) {
         // An empty reply with exit status 1 makes the list read fail.
         h.agent.answer("list", "", 1);
         h.reloaded();
       }},
      {"review-loading",
       [](Harness& h) {
         // The agent is held and the reload is not awaited, so the window is captured while still
         // loading.
         h.agent.hold(1);
         h.review->reload();
       }},
      {"review-list",
       [](Harness& h) {
         // Contacts access is granted with one card whose email matches row B's handle.
         h.contacts.grant = true;
         h.contacts.cards = {
             {QStringLiteral("Maria"), QStringLiteral("Lopez"), {}, {QStringLiteral("maria.lopez@icloud.com")}, {}}};
         h.reloaded();
       }},
      {"review-many",
       [](Harness& h) {
         std::vector<std::string> rows;
         // 250 rows R0 to R249 with numbers +14155551000 to +14155551249. Only the first three are
         // pending, with 2 each. For example, i = 5 gives "+14155551005".
         for (int i = 0; i < 250; ++i) {
           const std::string number = "+1415555" + std::to_string(1000 + i);
           rows.push_back(row("R" + std::to_string(i), number, number, "Message " + std::to_string(i), i < 3 ? 2 : 0));
         }
         h.agent.answer("list", listOf(rows, 3));
         h.reloaded();
       }},
      {"review-contacts", withContacts},
      {"review-contacts-dark", withContacts, true},
      {"review-one-contact-no-history",
       [](Harness& h) {
         // History is off, and the one match has no email or phone.
         h.agent.answer("list", listOf(kRows, 2, false));
         h.agent.answer("lookup", R"({"contacts":[{"id":"c-1","name":"Priya Natarajan"}]})"
                                  "\n");
         h.reloaded();
       }},
      {"review-no-contacts",
       [](Harness& h) {
         // Contacts are denied; the name is set by hand after the load.
         h.contacts.grant = false;
         h.reloaded();
         h.review->setContactName(QStringLiteral("Priya Natarajan"));
       }},
      {"review-working",
       [](Harness& h) {
         h.agent.answer("lookup", kTwoContacts);
         h.reloaded();
         h.review->setSelectedContactId(QStringLiteral("c-1"));
         h.review->setImportRange(QStringLiteral("7d"));
         // Only the connect command is held, and connectSelected is not awaited, so the window
         // shows the connect in progress.
         h.agent.hold("connect");
         h.review->connectSelected();
       }},
      {"review-failed",
       [](Harness& h) {
         h.agent.answer("lookup", kTwoContacts);
         // Connect exits with status 1. The spin below waits until the model stops working, so the
         // failure is drawn.
         h.agent.answer("connect", "", 1);
         h.reloaded();
         h.review->setSelectedContactId(QStringLiteral("c-1"));
         h.review->connectSelected();
         spinUntil([&] { return !h.review->isWorking(); });
       }},
      {"review-connected",
       [](Harness& h) {
         h.agent.answer("lookup", R"({"contacts":[{"id":"c-7","name":"Dan Ortiz","email":"dan@ortiz.me"}]})"
                                  "\n");
         h.agent.answer("connect",
                        R"({"history":{"capped":false,"duplicates":0,"imported":42,"skipped":2,"skippedFiles":1}})"
                        "\n");
         h.reloaded();
         h.review->setImportRange(QStringLiteral("30d"));
         h.review->connectSelected();
         // The list answer changes before the spin, so any list read after the connect sees A
         // linked and no longer pending.
         h.agent.answer("list", listOf({row("A", "+14155550142", "+1 (415) 555-0142",
                                            "Can we move my cleaning to Friday afternoon?", 0, true)},
                                       0));
         spinUntil([&] { return !h.review->isWorking() && !h.review->isLoading(); });
       }},
      {"review-reactions-idle", connected(route("", false)), false, routeRead},
      {"review-reactions-notice",
       [](Harness& h) {
         connected(route("", false))(h);
         // The tapback answer is scripted here and used only when `reacted` sends during the shown
         // step.
         h.agent.answer("tapback", R"({"status":"sent","targetText":"Is parking available near the office?"})"
                                   "\n");
       },
       false, reacted(QStringLiteral("like"))},
      {"review-reactions-uncertain",
       [](Harness& h) {
         connected(route("", false))(h);
         // A failed tapback run with no reply.
         h.agent.answer("tapback", "", 1);
       },
       false, reacted(QStringLiteral("love"))},
      {"review-reactions-menu", connected(route("", false)), false,
       [](ConversationReviewWindow& window) {
         routeRead(window);
         auto* view = window.findChild<ConversationTapbacksView*>();
         // Opens the reaction menu just below the react button's bottom-left corner. The wait lets
         // the menu, which is a separate window, draw before the screen grab.
         view->reactionMenu()->popup(view->reactButton()->mapToGlobal(QPoint(0, view->reactButton()->height())));
         QTest::qWait(200);
       },
       true},
      {"review-route-pinned-sms", connected(route("SMS;-;+14155550199", false)), false, routeRead},
      {"review-route-imessage-only", connected(route("iMessage;-;+14155550199", true)), false, routeRead},
      {"review-route-error", connected("", 1), false, routeRead},
  };
  return all;
}

}  // namespace

// Each state builds its own harness and window, so no state leaks into the next. `dark` is
// declared before the harness and so outlives it and the window.
int renderReviewScreens(const QDir& output, const std::function<QImage(QWidget&)>& capture) {
  int failures = 0;
  for (const Screen& screen : screens()) {
    std::optional<view_test::DarkAppearance> dark;
    if (screen.dark) dark.emplace();
    Harness harness;
    screen.state(harness);
    // The window is built on the review model that the state already drove.
    ConversationReviewWindow window(*harness.review, harness.app());
    window.setWindowTitle(QStringLiteral("Connect conversations"));
    // A fixed size gives every picture the same dimensions.
    window.setFixedSize(960, 660);  // the window's content size
    // The last-sender line reads once the window shows its pane.
    spinUntil([&] { return window.lastSenderText() != QStringLiteral("Unavailable"); },
              std::chrono::milliseconds(1500));
    // Only states with a `shown` step show the window here; the others are shown by `capture`.
    if (screen.shown) {
      window.move(0, 0);
      window.show();
      // A window that is not exposed is only reported, and the state still goes on.
      if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "window not exposed\n");
      screen.shown(window);
    }
    QImage image;
    if (screen.popup) {
      // The menu is a window of its own: take the screen where both lie.
      if (QScreen* display = QGuiApplication::primaryScreen()) {
        // Grabs the screen's top-left area the size of the window. The window was moved to (0, 0),
        // so a menu drawn within that area is included.
        image = display->grabWindow(0, 0, 0, window.width(), window.height()).toImage();
      }
    } else {
      image = capture(window);
    }
    // A null or unsavable image adds one failure; the loop goes on to the next state.
    if (!saveScreen(output, screen.name, image)) ++failures;
  }
  return failures;
}
