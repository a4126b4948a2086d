// The review model against a scripted stand-in agent and fake Contacts.
#include "app/model/review/conversation_review_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/contacts_linux.hpp"
#include "app/platform/fakes/fake_contacts.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_model_test;
using platform::ContactsAuthorization;

// Exact text the runner is expected to show when a run ends badly. Tests compare errorMessage()
// against it after a non-zero exit, a run cut off at the read time limit, and a run cut off at the
// output limit.
const QString kFailed =
    QStringLiteral("Tidewick couldn\u2019t finish that request. Check the connection and try again.");

// Builds one conversation object as JSON text by plain concatenation, so ids, handles and titles
// must not contain quotes or backslashes. An empty title falls back to the handle, and an empty
// linked id becomes JSON null. For example, row("A", h, 2) gives title h, pendingCount 2 and
// linkedContactId null.
std::string row(const std::string& id, const std::string& handle, int pending = 0, const std::string& linked = {},
                const std::string& title = {}) {
  return R"({"id":")" + id + R"(","chatId":1,"handle":")" + handle + R"(","service":"iMessage","title":")" +
         (title.empty() ? handle : title) + R"(","preview":"hi","lastMessageAt":1,"pendingCount":)" +
         std::to_string(pending) + R"(,"ignored":false,"linkedContactId":)" +
         (linked.empty() ? "null" : "\"" + linked + "\"") + "}";
}

// Wraps rows in the list reply envelope and ends it with a newline, like every other scripted
// reply. The pending argument becomes pending_count, which a reload copies into the app model's
// count; the default of 1 is what the tests expect after a reload.
std::string listOf(const std::vector<std::string>& rows, int pending = 1, bool history = true) {
  std::string joined;
  // The first row gets no comma because joined is still empty; an empty vector yields an empty
  // array.
  for (const std::string& r : rows) joined += (joined.empty() ? "" : ",") + r;
  return R"({"conversations":[)" + joined + R"(],"history_enabled":)" + (history ? "true" : "false") +
         R"(,"ok":true,"pending_count":)" + std::to_string(pending) + "}\n";
}

// Lookup reply with no CRM contacts; the adjacent literal appends the line end.
const std::string kNoContacts = R"({"contacts":[]})"
                                "\n";
// Lookup reply with exactly one contact. Tests that use it expect c-1 to be picked as the only
// match and its name to title the conversation.
const std::string kAnn = R"({"contacts":[{"id":"c-1","name":"Ann Lee","email":"ann@x.org"}]})"
                         "\n";

// Every test starts paired, with a two-row list: A has a phone handle and two pending, B has an
// email handle. Lookups return no contacts, and ignore and unlink succeed.
class ReviewModelTest : public AppModelFixture {
 protected:
  // Replies are scripted before start() and the token is set before the review model exists.
  // Without a token a reload runs nothing and reports kNotPaired.
  ReviewModelTest() {
    answer("list", listOf({row("A", "+15550001111", 2), row("B", "bo@example.org")}));
    answer("lookup", kNoContacts);
    answer("ignore", "{\"ok\":true}\n");
    answer("unlink", "{\"ok\":true}\n");
    start();
    access().setToken(QStringLiteral("tok"));
    // The model keeps the session, counts, runner and contacts it is given. runner_ and contacts_
    // are declared before review_, so they are destroyed after it.
    review_ = std::make_unique<ConversationReviewModel>(model().session(), model().counts(), runner_, contacts_);
  }

  // The key is a command word such as list or lookup. The tests also use a run number written as
  // text, which scripts a single run. A non-zero status with an empty reply is how a failed run is
  // scripted.
  void answer(const std::string& key, const std::string& reply, int status = 0) { agent_.answer(key, reply, status); }
  // Runs are numbered from 1 in the order the agent starts them. A held run does not finish until
  // released, which lets a test act while a command is still out.
  void hold(int run) { agent_.hold(run); }
  void release(int run) { agent_.release(run); }
  bool started(int run) const { return agent_.started(run); }
  std::vector<std::string> runs() const { return agent_.runs(); }

  // review_ is replaced in place by some tests, so a reference from here must not be kept across a
  // replacement.
  ConversationReviewModel& review() { return *review_; }
  // Starts a reload and waits for all of it, the contact lookup included.
  void reloaded() {
    // A fatal assertion here leaves only this helper, not the calling test. The wait covers the
    // list and the contact lookup that follows it, because isLoading() stays true until both end.
    review().reload();
    ASSERT_TRUE(spinUntil([&] { return !review().isLoading(); }));
  }
  // Ten links in a row open the window: each asks for the list.
  void reloadTenTimes() {
    // All ten calls happen before the event loop can deliver any reply. The tests expect them to
    // share one list run.
    for (int link = 0; link < 10; ++link) review().reload();
  }
  // The one list run those reloads started failed and is over.
  void expectOneFailedListRun() {
    EXPECT_EQ(review().errorMessage(), kFailed);
    EXPECT_TRUE(review().conversations().empty());
    // Checks that run 1 is no longer alive and that no other run started, so none of the repeated
    // reloads started a second list.
    EXPECT_TRUE(spinUntil([&] { return !agent_.alive(1); }));
    EXPECT_EQ(runs().size(), 1u);
  }
  void settleWork() {
    // Waits on both flags, because a successful action is followed by a list reload.
    ASSERT_TRUE(spinUntil([&] { return !review().isWorking() && !review().isLoading(); }));
  }
  // Returns a reference into the model's current list, valid only until the next reload replaces
  // it. An unknown id throws instead of returning a dangling reference.
  const ReviewConversation& conversation(const QString& id) {
    for (const auto& c : review().conversations()) {
      if (c.id == id) return c;
    }
    throw std::runtime_error("no such conversation");
  }

  review_test::StandInAgent agent_;
  // agent_ is declared first so its bundle path exists here. The runner gets the fixture's clock,
  // which tests advance to reach kReadRunLimit without waiting in real time.
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock, processes};
  platform::FakeContacts contacts_;
  std::unique_ptr<ConversationReviewModel> review_;
};

// After one full reload there are two runs (list and lookup). Clearing the token empties the list
// with no third run. The selected id survives, but selectedConversation() finds no row for it.
TEST_F(ReviewModelTest, AnUnpairedReloadEmptiesTheListAndRunsNothing) {
  reloaded();
  ASSERT_EQ(review().conversations().size(), 2u);
  access().setToken(std::nullopt);
  review().reload();
  EXPECT_TRUE(review().conversations().empty());
  EXPECT_EQ(review().errorMessage(), ConversationReviewModel::kNotPaired);
  EXPECT_FALSE(review().isLoading());
  EXPECT_EQ(review().selectedId(), QStringLiteral("A"));  // the selection stays
  EXPECT_EQ(review().selectedConversation(), std::nullopt);
  EXPECT_EQ(runs().size(), 2u);
}

// The first row is selected and looked up by its handle. The app model's pending count of 9 is
// overwritten by the reply's pending_count of 1. canCreate() is false because no name has been
// typed.
TEST_F(ReviewModelTest, AReloadListsSelectsTheFirstRowAndLooksUpItsContacts) {
  answer("lookup", kAnn);
  model().setPendingReviewCount(9);
  reloaded();
  EXPECT_EQ(runs(), (std::vector<std::string>{"review list", "review lookup +15550001111"}));
  EXPECT_EQ(review().selectedId(), QStringLiteral("A"));
  EXPECT_TRUE(review().historyEnabled());
  EXPECT_EQ(model().pendingReviewCount(), 1);
  ASSERT_EQ(review().contacts().size(), 1u);
  EXPECT_EQ(review().selectedContactId(), QStringLiteral("c-1"));
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("A"))), QStringLiteral("Ann Lee"));
  EXPECT_TRUE(review().canConnect());
  EXPECT_FALSE(review().canCreate());
  EXPECT_TRUE(review().errorMessage().isEmpty());

  // A failed reload keeps the rows and shows the runner's text.
  answer("list", "", 1);
  reloaded();
  EXPECT_EQ(review().conversations().size(), 2u);
  EXPECT_EQ(review().errorMessage(), kFailed);
  // One that does not decode shows the decoder's text.
  answer("list", R"({"conversations":[],"pending_count":0})"
                 "\n");
  reloaded();
  EXPECT_TRUE(review().errorMessage().contains(QStringLiteral("historyEnabled")))
      << review().errorMessage().toStdString();
  // Without a helper to run, the text says so.
  std::filesystem::permissions(agent_.macos() / "TidewickAgent", std::filesystem::perms::owner_read);
  reloaded();
  EXPECT_EQ(review().errorMessage(),
            QStringLiteral("The Tidewick helper is not available. Reinstall Tidewick and try again."));
  EXPECT_EQ(review().conversations().size(), 2u);
}

// Five cases. Two contacts and no approval pick nothing. An approved contact that is listed is
// picked, and its name is recorded for the handle. An approved id that is not listed stays picked
// but gives no name. A single listed contact names the handle even when another id is approved. No
// contacts pick nothing.
TEST_F(ReviewModelTest, TheLookupChoosesTheApprovedOrOnlyContact) {
  struct Case {
    std::string reply;
    std::optional<QString> chosen;
    bool chosenIsListed;
    std::optional<QString> crmName;
  };
  const std::string two = R"([{"id":"c-1","name":"Ann"},{"id":"c-2","name":"Bea"}])";
  const Case cases[] = {
      {R"({"contacts":)" + two + "}", std::nullopt, false, std::nullopt},
      {R"({"contacts":)" + two + R"(,"approved_contact_id":"c-2"})", QStringLiteral("c-2"), true,
       QStringLiteral("Bea")},
      {R"({"contacts":)" + two + R"(,"approved_contact_id":"c-9"})", QStringLiteral("c-9"), false, std::nullopt},
      {R"({"contacts":[{"id":"c-1","name":"Ann"}],"approved_contact_id":"c-9"})", QStringLiteral("c-9"), false,
       QStringLiteral("Ann")},
      {R"({"contacts":[]})", std::nullopt, false, std::nullopt},
  };
  // n gives each pass a new row id and handle. For n = 1 the handle normalizes to the key
  // 5550001111.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh model each time, so no name is left over.
    review_ = std::make_unique<ConversationReviewModel>(model().session(), model().counts(), runner_, contacts_);
    answer("lookup", c.reply + "\n");
    ++n;
    answer("list", listOf({row("A" + std::to_string(n), "+1555000111" + std::to_string(n))}));
    reloaded();
    EXPECT_EQ(review().selectedContactId(), c.chosen);
    EXPECT_EQ(review().selectedContact().has_value(), c.chosenIsListed);
    EXPECT_EQ(review().canConnect(), c.chosenIsListed);
    EXPECT_FALSE(review().canCreate());  // no name typed, or contacts to choose from
    const auto names = review().crmContactNames();
    // Dereferences the selection, relying on reload having selected the only row.
    const auto found = names.find(ConversationReviewModel::normalize(review().selectedConversation()->handle));
    EXPECT_EQ(found == names.end() ? std::nullopt : std::optional<QString>(found->second), c.crmName);
  }
}

TEST_F(ReviewModelTest, SelectingResetsTheFormAndLooksUpOnlyANewConversation) {
  reloaded();
  review().setImportRange(QStringLiteral("7d"));
  review().setContactName(QStringLiteral("typed"));
  // Selecting the current row changes nothing: the typed name stays and no lookup starts, so the
  // run count is still two.
  review().select(conversation(QStringLiteral("A")));  // already current
  EXPECT_EQ(review().contactName(), QStringLiteral("typed"));
  EXPECT_EQ(runs().size(), 2u);

  answer("lookup", kAnn);
  // Another row resets the range to new and clears the name and contacts at once. Its lookup then
  // fills the contacts later.
  review().select(conversation(QStringLiteral("B")));
  EXPECT_EQ(review().selectedId(), QStringLiteral("B"));
  EXPECT_EQ(review().importRange(), QStringLiteral("new"));
  EXPECT_TRUE(review().contactName().isEmpty());
  EXPECT_TRUE(review().contacts().empty());
  ASSERT_TRUE(spinUntil([&] { return review().contacts().size() == 1; }));
  EXPECT_EQ(runs().back(), "review lookup bo@example.org");
}

// Result texts: zero delivered falls back to the plain connected text, and delivered counts are
// pluralized. Imports report the imported count and the sum of skipped and skippedFiles (2 + 1 =
// 3); duplicates and capped do not change the text.
TEST_F(ReviewModelTest, AConnectShowsWhatTheAgentDidAndReloads) {
  struct Case {
    std::string reply;
    QString result;
  };
  const Case cases[] = {
      {R"({"ok":true})", QStringLiteral("Connected. New messages will appear in this CRM conversation.")},
      {R"({"pending":{"delivered":0,"missing":2}})",
       QStringLiteral("Connected. New messages will appear in this CRM conversation.")},
      {R"({"pending":{"delivered":1,"missing":0}})", QStringLiteral("Connected. Recovered 1 waiting message.")},
      {R"({"pending":{"delivered":3,"missing":0}})", QStringLiteral("Connected. Recovered 3 waiting messages.")},
      {R"({"history":{"capped":false,"duplicates":4,"imported":1,"skipped":0,"skippedFiles":0}})",
       QStringLiteral("Connected. Imported 1 messages.")},
      {R"({"history":{"capped":true,"duplicates":0,"imported":12,"skipped":2,"skippedFiles":1}})",
       QStringLiteral("Connected. Imported 12 messages and skipped 3 unsupported items.")},
  };
  answer("lookup", kAnn);
  reloaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    answer("connect", c.reply + "\n");
    review().setImportRange(QStringLiteral("7d"));
    const std::size_t before = runs().size();
    // Busy state is set synchronously: isWorking() is true and canConnect() is false before any
    // reply arrives.
    review().connectSelected();
    EXPECT_TRUE(review().isWorking());
    EXPECT_FALSE(review().canConnect());
    settleWork();
    EXPECT_EQ(review().resultMessage(), c.result);
    EXPECT_EQ(review().importRange(), QStringLiteral("new"));
    const auto all = runs();
    ASSERT_GE(all.size(), before + 2);
    // Connect arguments are handle, selected contact id, range and service. The next run is the
    // list reload that follows success, after which the range is back to new.
    EXPECT_EQ(all[before], "review connect +15550001111 c-1 7d iMessage");
    EXPECT_EQ(all[before + 1], "review list");  // the reload that follows
  }
}

// A failed connect leaves the range at 30d and shows no result. The last run is the connect
// itself, so no reload was started.
TEST_F(ReviewModelTest, AFailedConnectKeepsTheRangeAndDoesNotReload) {
  answer("lookup", kAnn);
  reloaded();
  answer("connect", "", 1);
  review().setImportRange(QStringLiteral("30d"));
  review().connectSelected();
  settleWork();
  EXPECT_EQ(review().errorMessage(), kFailed);
  EXPECT_TRUE(review().resultMessage().isEmpty());
  EXPECT_EQ(review().importRange(), QStringLiteral("30d"));
  EXPECT_EQ(runs().back(), "review connect +15550001111 c-1 30d iMessage");

  // An import reply missing a count fails with the decoder's text, though the link was made.
  answer("connect", R"({"history":{"capped":false,"duplicates":0,"imported":1,"skipped":0}})"
                    "\n");
  review().connectSelected();
  settleWork();
  EXPECT_TRUE(review().errorMessage().contains(QStringLiteral("skippedFiles")));
  EXPECT_EQ(runs().back(), "review connect +15550001111 c-1 30d iMessage");
}

// canCreate() needs a name that is not blank after trimming and a non-empty range.
// createAndConnect() with an empty range starts nothing, so the run count stays at two.
TEST_F(ReviewModelTest, CreateAndConnectNamesTheContactThenConnectsIt) {
  reloaded();
  EXPECT_FALSE(review().canCreate());
  review().setContactName(QStringLiteral("   "));
  EXPECT_FALSE(review().canCreate());
  review().setContactName(QStringLiteral("  Cleo Park \n"));
  review().setImportRange(QString());
  EXPECT_FALSE(review().canCreate());
  review().createAndConnect();  // no range: nothing runs
  EXPECT_EQ(runs().size(), 2u);
  review().setImportRange(QStringLiteral("new"));
  EXPECT_TRUE(review().canCreate());

  answer("create", R"({"contact":{"id":"c-5","name":"Cleo Park"},"ok":true})"
                   "\n");
  answer("connect", R"({"pending":{"delivered":2,"missing":0}})"
                    "\n");
  // canCreate() drops to false at once while the creation is out.
  review().createAndConnect();
  EXPECT_FALSE(review().canCreate());
  settleWork();
  const auto all = runs();
  // The name is trimmed and passed as one argument. The connect then uses the id returned by
  // create, and the created name is recorded under the handle's normalized key.
  EXPECT_EQ(all[2], "review create +15550001111 Cleo Park iMessage");  // trimmed; one word
  EXPECT_EQ(all[3], "review connect +15550001111 c-5 new iMessage");
  EXPECT_EQ(review().resultMessage(), QStringLiteral("Connected. Recovered 2 waiting messages."));
  EXPECT_EQ(review().crmContactNames().at(QStringLiteral("5550001111")), QStringLiteral("Cleo Park"));

  // A failed creation connects nothing.
  answer("create", "", 1);
  const std::size_t before = runs().size();
  review().createAndConnect();
  settleWork();
  EXPECT_EQ(review().errorMessage(), kFailed);
  EXPECT_EQ(runs().size(), before + 1);
}

TEST_F(ReviewModelTest, KeepPrivateAndUnlinkRunTheirWordAndReload) {
  answer("lookup", kAnn);
  reloaded();
  // Both words share one path. A connect first gives a result message, and later steps check that
  // it survives or is replaced.
  for (const std::string word : {"ignore", "unlink"}) {
    SCOPED_TRACE(word);
    const auto keepPrivate = [&] { word == "ignore" ? review().ignoreSelected() : review().unlinkSelected(); };
    answer("connect", R"({"ok":true})"
                      "\n");
    review().connectSelected();
    settleWork();
    const QString connected = review().resultMessage();
    ASSERT_FALSE(connected.isEmpty());

    // A failure shows its text and keeps the last result.
    answer(word, "", 1);
    keepPrivate();
    settleWork();
    EXPECT_EQ(review().errorMessage(), kFailed);
    EXPECT_EQ(review().resultMessage(), connected);

    answer(word, "{\"ok\":true}\n");
    // Runs count from 1, so the next run's number is the current count plus one.
    const int run = static_cast<int>(runs().size()) + 1;
    hold(run);
    keepPrivate();
    // While the action is held, the error is already cleared but the earlier result is still
    // shown. Only success replaces it with kKeptPrivate, then the list reloads.
    EXPECT_TRUE(review().isWorking());
    EXPECT_TRUE(review().errorMessage().isEmpty());
    EXPECT_EQ(review().resultMessage(), connected);
    release(run);
    settleWork();
    EXPECT_EQ(review().resultMessage(), ConversationReviewModel::kKeptPrivate);
    const auto all = runs();
    ASSERT_GE(all.size(), static_cast<std::size_t>(run + 1));
    EXPECT_EQ(all[run - 1], "review " + word + " +15550001111");
    EXPECT_EQ(all[run], "review list");
  }
}

// While the connect is held, ignore and unlink are refused outright rather than queued. After
// release no ignore or unlink run appears, and keeping private is allowed again.
TEST_F(ReviewModelTest, NothingButTheRunningActionCanStartWhileOneRuns) {
  answer("lookup", kAnn);
  reloaded();
  EXPECT_TRUE(review().canKeepPrivate());
  const int connectRun = static_cast<int>(runs().size()) + 1;
  hold(connectRun);
  review().connectSelected();
  ASSERT_TRUE(spinUntil([&] { return started(connectRun); }));
  EXPECT_FALSE(review().canConnect());
  EXPECT_FALSE(review().canKeepPrivate());
  review().ignoreSelected();
  review().unlinkSelected();
  release(connectRun);
  settleWork();
  for (const std::string& run : runs()) {
    EXPECT_FALSE(run.starts_with("review ignore") || run.starts_with("review unlink")) << run;
  }
  EXPECT_TRUE(review().canKeepPrivate());
}

TEST_F(ReviewModelTest, OutcomesForAConversationNoLongerSelectedAreDropped) {
  // Choosing B starts run 3 (lookup of B). Run 4 looks up A and is held with its own reply.
  // Choosing B again starts run 5, so run 4's outcome belongs to a row no longer selected.
  reloaded();  // runs 1 and 2; A is current
  // A lookup for A that ends after B was chosen.
  answer("lookup", kAnn);
  review().select(conversation(QStringLiteral("B")));
  ASSERT_TRUE(spinUntil([&] { return started(3); }));
  hold(4);
  answer("4", R"({"contacts":[{"id":"c-A","name":"Old"}]})"
              "\n");
  review().select(conversation(QStringLiteral("A")));
  ASSERT_TRUE(spinUntil([&] { return started(4); }));
  review().select(conversation(QStringLiteral("B")));
  ASSERT_TRUE(spinUntil([&] { return started(5); }));
  release(4);
  ASSERT_TRUE(spinUntil([&] { return agent_.ended(4) && agent_.ended(5); }));
  // Gives a late outcome time to arrive before checking that B's contacts were not overwritten.
  spinUntil([] { return false; }, std::chrono::milliseconds(100));
  ASSERT_EQ(review().contacts().size(), 1u);
  EXPECT_EQ(review().contacts()[0].id, QStringLiteral("c-1"));

  // A connect of B that ends after A was chosen: no texts on A, but the list reloads.
  const int connectRun = static_cast<int>(runs().size()) + 1;
  // The connect of B is held while A is chosen. A's lookup starts first and takes the next run
  // number, so the reload after the connect is run connectRun + 2, found at zero-based index
  // connectRun + 1.
  hold(connectRun);
  answer("connect", R"({"pending":{"delivered":1,"missing":0}})"
                    "\n");
  review().setImportRange(QStringLiteral("7d"));
  review().connectSelected();
  ASSERT_TRUE(spinUntil([&] { return started(connectRun); }));
  answer("lookup", kNoContacts);
  review().select(conversation(QStringLiteral("A")));
  review().setImportRange(QStringLiteral("30d"));
  // The lookup takes its run number before the connect may end and reload.
  ASSERT_TRUE(spinUntil([&] { return started(connectRun + 1); }));
  release(connectRun);
  settleWork();
  EXPECT_TRUE(review().resultMessage().isEmpty());
  // A keeps its own range and shows no result from B's connect, yet the list still reloads.
  EXPECT_EQ(review().importRange(), QStringLiteral("30d"));
  EXPECT_EQ(runs().at(connectRun + 1), "review list");  // after the lookup of A

  // A creation for A that ends after B was chosen still connects A, and leaves B's contacts alone.
  answer("lookup", kNoContacts);
  // A is reloaded with no contacts. The creation for A is held while B is chosen and looked up.
  reloaded();
  review().setContactName(QStringLiteral("Ann"));
  review().setImportRange(QStringLiteral("7d"));
  const int createRun = static_cast<int>(runs().size()) + 1;
  hold(createRun);
  answer("create", R"({"contact":{"id":"c-new","name":"Ann"}})"
                   "\n");
  answer("connect", R"({"ok":true})"
                    "\n");
  review().createAndConnect();
  ASSERT_TRUE(spinUntil([&] { return started(createRun); }));
  review().select(conversation(QStringLiteral("B")));
  ASSERT_TRUE(spinUntil([&] { return started(createRun + 1); }));
  release(createRun);
  settleWork();
  // The creation still connects A with the new id, but B's empty contacts, unset selection and
  // empty result are left alone.
  EXPECT_TRUE(review().contacts().empty());
  EXPECT_EQ(review().selectedContactId(), std::nullopt);
  EXPECT_TRUE(review().resultMessage().isEmpty());
  EXPECT_EQ(runs().at(createRun + 1), "review connect +15550001111 c-new 7d iMessage");
}

// Ten reloads while run 1 is held start only that run. After release, one list and one lookup have
// run. A later reload reads the list again, giving four runs.
TEST_F(ReviewModelTest, ReloadsWhileTheListIsOutShareItsRun) {
  hold(1);
  reloadTenTimes();
  ASSERT_TRUE(spinUntil([&] { return started(1); }));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(review().isLoading());
  release(1);
  ASSERT_TRUE(spinUntil([&] { return !review().isLoading(); }));
  EXPECT_EQ(runs(), (std::vector<std::string>{"review list", "review lookup +15550001111"}));
  EXPECT_EQ(review().conversations().size(), 2u);

  // Once the list is in, the next reload reads it again.
  reloaded();
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(ReviewModelTest, AListThatNeverAnswersFailsAtTheReadLimit) {
  hold(1);
  reloadTenTimes();
  ASSERT_TRUE(spinUntil([&] { return started(1); }));
  // The fixture clock stops 1 ms short of kReadRunLimit. After a real 200 ms the list must still
  // be loading with no error; the final millisecond ends it with kFailed.
  clock.advance(ReviewCommandRunner::kReadRunLimit - std::chrono::milliseconds(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(review().isLoading());
  EXPECT_TRUE(review().errorMessage().isEmpty());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return !review().isLoading(); }));
  expectOneFailedListRun();
}

// The reply now never ends. The runner must stop reading at its output limit and fail the single
// list run.
TEST_F(ReviewModelTest, AListWithoutEndIsCutAtTheOutputLimit) {
  fs::remove(agent_.macos() / "reply.list");
  fs::create_symlink("/dev/zero", agent_.macos() / "reply.list");  // the stand-in prints it with cat
  reloadTenTimes();
  ASSERT_TRUE(spinUntil([&] { return !review().isLoading(); }));
  expectOneFailedListRun();
}

// Run 3 is a held list whose reply would show one row and a pending count of 7. The ignore (run 4)
// finishes while it is out and starts no list of its own.
TEST_F(ReviewModelTest, AChangeWhileTheListIsOutReadsTheListAgain) {
  reloaded();  // runs 1 and 2; A is current
  answer("3", listOf({row("OLD", "+15550002222")}, 7));
  hold(3);
  review().reload();
  ASSERT_TRUE(spinUntil([&] { return started(3); }));
  review().ignoreSelected();  // run 4, answered at once
  ASSERT_TRUE(spinUntil([&] { return agent_.ended(4) && !review().isWorking(); }));
  EXPECT_EQ(runs().size(), 4u);  // no second list while one is out
  release(3);
  // Because something changed while run 3 was out, its reply is dropped and a fresh list (run 5)
  // and lookup (run 6) follow. So row A and a pending count of 1 are shown, not run 3's data.
  ASSERT_TRUE(spinUntil([&] { return !review().isLoading(); }));
  // The list read before the change is dropped; the one after it is shown.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"review list", "review lookup +15550001111", "review list",
                                      "review ignore +15550001111", "review list", "review lookup +15550001111"}));
  ASSERT_EQ(review().conversations().size(), 2u);
  EXPECT_EQ(review().conversations()[0].id, QStringLiteral("A"));
  EXPECT_EQ(model().pendingReviewCount(), 1);
}

// Keys keep only the digits of a phone handle, and only the last ten when there are more. For
// example, 44207946095812 becomes 7946095812, while 123 stays whole. Address handles are trimmed
// and lowercased. Non-ASCII digits are kept unchanged, and a handle without digits such as
// business gets an empty key.
TEST_F(ReviewModelTest, HandlesAreKeyedByTheirAddressOrLastTenNumbers) {
  struct Case {
    QString handle;
    QString key;
  };
  const Case cases[] = {
      {QStringLiteral("+1 (555) 000-1111"), QStringLiteral("5550001111")},
      {QStringLiteral("+44 20 7946 0958 12"), QStringLiteral("7946095812")},
      {QStringLiteral("123"), QStringLiteral("123")},
      {QStringLiteral(" Ann@Example.ORG \n"), QStringLiteral("ann@example.org")},
      {QStringLiteral("\u0665\u0665\u0665"), QStringLiteral("\u0665\u0665\u0665")},  // Arabic-Indic digits
      {QStringLiteral("business"), QString()},
  };
  for (const Case& c : cases) EXPECT_EQ(ConversationReviewModel::normalize(c.handle), c.key) << c.handle.toStdString();
}

TEST_F(ReviewModelTest, ContactsNameConversationsAndSuggestANewContactsName) {
  contacts_.grant = true;
  // Card fields in order are given name, family name, organization, emails and phones. The third
  // card has no name at all.
  contacts_.cards = {
      {QStringLiteral("Ann"), QStringLiteral("Lee"), {}, {}, {QStringLiteral("(555) 000-1111")}},
      {{}, {}, QStringLiteral("Bo Ltd"), {QStringLiteral(" BO@example.org ")}, {}},
      {{}, {}, {}, {QStringLiteral("nobody@example.org")}, {}},
  };
  answer("list", listOf({row("A", "+15550001111"), row("B", "bo@example.org"), row("C", "nobody@example.org")}));
  reloaded();
  EXPECT_EQ(contacts_.requests, 1);
  EXPECT_FALSE(review().contactsPermissionDenied());
  // Titles come from given and family name, else organization. A card with no name leaves the
  // handle. B's card address matches after trimming and case folding.
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("A"))), QStringLiteral("Ann Lee"));
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("B"))), QStringLiteral("Bo Ltd"));
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("C"))), QStringLiteral("nobody@example.org"));
  // The current row's card name is offered as the new contact's name.
  EXPECT_EQ(review().contactName(), QStringLiteral("Ann Lee"));  // suggested for the current one

  review().select(conversation(QStringLiteral("B")));
  ASSERT_TRUE(spinUntil([&] { return review().contactName() == QStringLiteral("Bo Ltd"); }));
  // A typed name, even of spaces, is never replaced.
  review().select(conversation(QStringLiteral("A")));
  // A typed name, even a single space, is never replaced by the suggestion on a later reload.
  // Access is requested once per model.
  review().setContactName(QStringLiteral(" "));
  reloaded();
  EXPECT_EQ(review().contactName(), QStringLiteral(" "));
  EXPECT_EQ(contacts_.requests, 1);  // asked once per run

  // Search by contact name or handle, never the preview.
  review().setSearch(QStringLiteral("  ANN "));
  ASSERT_EQ(review().filteredConversations().size(), 1u);
  review().setSearch(QStringLiteral("example"));
  EXPECT_EQ(review().filteredConversations().size(), 2u);
  review().setSearch(QStringLiteral("hi"));
  EXPECT_TRUE(review().filteredConversations().empty());
  review().setSearch(QStringLiteral("   "));
  EXPECT_EQ(review().filteredConversations().size(), 3u);

  // A failed read keeps the names; an empty list leaves them too.
  contacts_.readFails = true;
  reloaded();
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("A"))), QStringLiteral("Ann Lee"));
  contacts_.readFails = false;
  answer("list", listOf({}, 0));
  reloaded();
  // After an empty list the names read earlier remain: two keys, Ann's phone and Bo's address,
  // since the nameless card adds none.
  EXPECT_EQ(review().macContactNames().size(), 2u);
}

// Both handles normalize to an empty key. So the card listing shop as an address names nothing,
// the lookup result is not recorded, and no name is suggested.
TEST_F(ReviewModelTest, HandlesWithoutAKeyGetNoName) {
  contacts_.grant = true;
  contacts_.cards = {{QStringLiteral("Wrong"), QStringLiteral("Person"), {}, {QStringLiteral("shop")}, {}}};
  answer("list", listOf({row("X", "shop"), row("Y", "bank")}));
  answer("lookup", R"({"contacts":[{"id":"c-1","name":"Shop CRM"}]})"
                   "\n");
  reloaded();
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("X"))), QStringLiteral("shop"));
  EXPECT_EQ(review().displayTitle(conversation(QStringLiteral("Y"))), QStringLiteral("bank"));
  EXPECT_TRUE(review().crmContactNames().empty());
  EXPECT_TRUE(review().contactName().isEmpty());
}

TEST_F(ReviewModelTest, RefusedContactsAreAskedForOnce) {
  struct Case {
    bool grant;
    std::optional<QString> error;
    bool denied;
  };
  // Refusal, or a grant that reports an error, counts as denied. Either way each model asks once
  // across two reloads.
  for (const Case& c :
       {Case{false, std::nullopt, true}, Case{true, QStringLiteral("broken"), true}, Case{true, std::nullopt, false}}) {
    // The fake contacts are declared before the model, so the model is destroyed first.
    platform::FakeContacts contacts;
    contacts.grant = c.grant;
    contacts.requestError = c.error;
    ConversationReviewModel review(model().session(), model().counts(), runner_, contacts);
    review.reload();
    ASSERT_TRUE(spinUntil([&] { return !review.isLoading(); }));
    review.reload();
    ASSERT_TRUE(spinUntil([&] { return !review.isLoading(); }));
    EXPECT_EQ(review.contactsPermissionDenied(), c.denied);
    EXPECT_EQ(contacts.requests, 1);
  }
  // Linux has no contact store: no access, and nobody is asked.
  platform::NoContacts none;
  // With no contact store, the model reports access denied and holds no names.
  ConversationReviewModel review(model().session(), model().counts(), runner_, none);
  review.reload();
  ASSERT_TRUE(spinUntil([&] { return !review.isLoading(); }));
  EXPECT_TRUE(review.contactsPermissionDenied());
  EXPECT_TRUE(review.macContactNames().empty());
}

TEST_F(ReviewModelTest, ManyConversationsShowTheFirstHundred) {
  // With 250 rows, 100 are visible and 150 hidden. With 80, all are visible and none hidden.
  for (int total : {250, 80}) {
    std::vector<std::string> rows;
    for (int i = 0; i < total; ++i) rows.push_back(row("R" + std::to_string(i), "+1555100" + std::to_string(1000 + i)));
    answer("list", listOf(rows));
    reloaded();
    EXPECT_EQ(review().visibleConversations().size(), std::min<std::size_t>(total, 100));
    EXPECT_EQ(review().hiddenConversationCount(), total > 100 ? std::size_t(total - 100) : 0u);
  }
}

TEST_F(ReviewModelTest, HandlesAndNamesThatLookLikeOptionsStayWords) {
  // Handles and names starting with dashes reach the agent as ordinary arguments. Lookup, create
  // and connect record them as given, and create and connect still finish.
  answer("list", listOf({row("D", "--help")}));
  reloaded();
  review().setContactName(QStringLiteral("-v"));
  answer("create", R"({"contact":{"id":"c-2","name":"-v"}})"
                   "\n");
  answer("connect", R"({"ok":true})"
                    "\n");
  review().createAndConnect();
  settleWork();
  const auto all = runs();
  EXPECT_EQ(all[1], "review lookup --help");
  EXPECT_EQ(all[2], "review create --help -v iMessage");
  EXPECT_EQ(all[3], "review connect --help c-2 new iMessage");
}

}  // namespace
