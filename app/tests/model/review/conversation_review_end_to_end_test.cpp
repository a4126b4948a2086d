// The review model against the build's agent, the cloud stand-in and a
// Messages database with messages held for review.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/src/store.hpp"
#include "app/model/review/conversation_review_model.hpp"
#include "app/model/review/conversation_route_picker.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/platform/fakes/fake_contacts.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "common/json.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/store_rows.hpp"

namespace {

using namespace app_model_test;
using testkit::Reply;
using tidewick::Json;

// Ann's and Bo's handles; the scripted contact lookup returns Ann Lee whatever handle is sent.
constexpr const char* kAnn = "+15550001111";
constexpr const char* kBo = "+15550002222";
// The links list is scripted empty at first and replaced in the first test, so the reload after a
// connect sees Ann approved.
constexpr const char* kLinks = "/v1/devices/conversations/links?approved=1";
constexpr const char* kImports = "/v1/devices/imports";
// 86,400,000 ms in a day.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Message dates are placed relative to the real current time: Ann's at three and two days back,
// Bo's at four.
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
// A Messages date (nanoseconds since 2001) for a Unix time in milliseconds.
std::int64_t appleDate(std::int64_t unixMs) { return (unixMs - 978'307'200'000) * 1'000'000; }

class ReviewEndToEnd : public AppModelFixture {
 protected:
  // The Messages database, its held rows in the review store, the database path in the
  // environment, and the paired token and cloud base all exist before start(), so the model starts
  // against a complete setup.
  ReviewEndToEnd() : chat_(home() / "Library/Messages/chat.db") {
    cloud_.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc-1"})"));
    cloud_.script("GET", kLinks, Reply::json(R"({"history_enabled":true,"links":[]})"));
    cloud_.script("POST", "/v1/devices/contacts/lookup",
                  Reply::json(R"({"contacts":[{"id":"c-1","name":"Ann Lee","email":"ann@example.org"}]})"));
    cloud_.script("POST", "/v1/devices/conversations/link", Reply::json(R"({"history_enabled":true})"));
    cloud_.script("POST", kImports, Reply::json(R"({"session":{"id":"s-1"}})"));
    // Two imported matches Ann's two messages, the batch the first test expects.
    cloud_.script("POST", std::string(kImports) + "/s-1/messages",
                  Reply::json(R"({"imported":2,"skipped":0,"duplicates":0})"));
    cloud_.script("POST", std::string(kImports) + "/s-1/complete", Reply::json("{}"));

    // Ann's two messages are newer than Bo's one, which decides the order of the conversation
    // list.
    const std::int64_t now = nowMs();
    const testkit::Chat& ann = ann_;
    const testkit::Chat bo = chat_.direct_chat(kBo);
    chat_.message(ann, {{"guid", "A-1"}, {"date", appleDate(now - 3 * kDayMs)}, {"text", "Is Friday free?"}});
    chat_.message(ann, {{"guid", "A-2"}, {"date", appleDate(now - 2 * kDayMs)}, {"text", "Thanks!"}});
    chat_.message(bo, {{"guid", "B-1"}, {"date", appleDate(now - 4 * kDayMs)}, {"text", "Hello"}});
    // Three held messages for location loc-1, two for Ann and one for Bo, give pending counts of 2
    // and 1.
    store::Store held = store::Store::open(configFolder() / "review.sqlite");
    held.queue("loc-1", "A-1", kAnn, 1);
    held.queue("loc-1", "A-2", kAnn, 2);
    held.queue("loc-1", "B-1", kBo, 3);

    // The path is set before the runner is built from environment.forChild(), so the commands it
    // runs find this database.
    environment.variables.insert(QStringLiteral("IMESSAGE_CHAT_DB"), QString::fromStdString(chat_.path().string()));
    runner_ = std::make_unique<ReviewCommandRunner>(QStringLiteral(TIDEWICK_TEST_BUNDLE), environment.forChild(), clock,
                                                    processes);
    // The paired app model writes the agent's settings with its token and cloud base.
    keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
    standardValues()[QStringLiteral("cloudBase")] = platform::PlistValue{QString::fromStdString(cloud_.base())};
    start();
  }

  testkit::CloudStandIn cloud_;
  testkit::MessagesDb chat_;
  // Declared after chat_, so the database exists when this chat is created.
  testkit::Chat ann_ = chat_.direct_chat(kAnn);
  std::unique_ptr<ReviewCommandRunner> runner_;
  platform::FakeContacts contacts_;
};

// Loads the held conversations, then connects Ann's with a seven-day import. Checks the link,
// import session and batch the cloud received, and then the reload that follows.
TEST_F(ReviewEndToEnd, ListsHeldConversationsAndConnectsOneWithTheLastSevenDays) {
  ConversationReviewModel review(model().session(), model().counts(), *runner_, contacts_);
  review.reload();
  ASSERT_TRUE(spinUntil([&] { return !review.isLoading(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(review.errorMessage().isEmpty()) << review.errorMessage().toStdString();
  ASSERT_EQ(review.conversations().size(), 2u);
  EXPECT_EQ(model().pendingReviewCount(), 2);
  EXPECT_TRUE(review.historyEnabled());
  // The one with the newest message and held messages comes first and is current.
  const ReviewConversation first = review.conversations()[0];
  // Ann comes first: her newest message is two days old, against Bo's four.
  EXPECT_EQ(first.handle, QString::fromUtf8(kAnn));
  EXPECT_EQ(first.pendingCount, 2);
  EXPECT_EQ(review.selectedId(), first.id);
  ASSERT_EQ(review.contacts().size(), 1u);
  EXPECT_EQ(review.selectedContactId(), QStringLiteral("c-1"));
  EXPECT_EQ(review.displayTitle(first), QStringLiteral("Ann Lee"));
  // The lookup body carries only the handle.
  EXPECT_EQ(Json::parse(cloud_.requests("POST", "/v1/devices/contacts/lookup").at(0).body), (Json{{"handle", kAnn}}));

  cloud_.script("GET", kLinks,
                Reply::json(std::string(R"({"history_enabled":true,"links":[{"handle":")") + kAnn +
                            R"(","approved":true,"contact_id":"c-1"}]})"));
  // 7d is sent as the import's range, and after the connect the range returns to new.
  review.setImportRange(QStringLiteral("7d"));
  ASSERT_TRUE(review.canConnect());
  review.connectSelected();
  ASSERT_TRUE(spinUntil([&] { return !review.isWorking() && !review.isLoading(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(review.errorMessage().isEmpty()) << review.errorMessage().toStdString();
  EXPECT_EQ(review.resultMessage(), QStringLiteral("Connected. Imported 2 messages."));
  EXPECT_EQ(review.importRange(), QStringLiteral("new"));

  const auto link = cloud_.requests("POST", "/v1/devices/conversations/link");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(Json::parse(link[0].body)["contactId"], "c-1");
  EXPECT_EQ(Json::parse(link[0].body)["handle"], kAnn);
  ASSERT_EQ(cloud_.requests("POST", kImports).size(), 1u);
  EXPECT_EQ(Json::parse(cloud_.requests("POST", kImports)[0].body)["range"], "7d");
  const auto batches = cloud_.requests("POST", std::string(kImports) + "/s-1/messages");
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> guids;
  const Json batch = Json::parse(batches[0].body);
  for (const Json& record : batch["messages"]) guids.push_back(record["guid"]);
  // Only Ann's messages, A-1 before A-2, go out in the single batch; Bo's held message is not
  // sent.
  EXPECT_EQ(guids, (std::vector<std::string>{"A-1", "A-2"}));

  // The reload after the connect: the held messages are gone and the link shows.
  EXPECT_EQ(model().pendingReviewCount(), 1);
  // Only Bo's held message is left, so the pending count falls from 2 to 1, and the reselected
  // conversation shows the contact from the rescripted links.
  const auto connected = review.selectedConversation();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->pendingCount, 0);
  EXPECT_EQ(connected->linkedContactId, QStringLiteral("c-1"));
}

// A love reaction goes to Ann's chat through the runner. The receipt row it wrote is read back and
// its request id replayed, which must fail and add no second reaction.
TEST_F(ReviewEndToEnd, AReactionGoesOutOnceAndItsRequestIdNeverAgain) {
  const QString chat = QString::fromStdString(ann_.guid);
  // The outgoing reactions to Ann's last message in the Messages database.
  const auto reactions = [&] {
    // Counts outgoing reaction rows aimed at A-2, Ann's last message, which is why the notice
    // quotes its text.
    sqlite::Statement count = chat_.db().prepare(
        "SELECT COUNT(*) FROM message WHERE is_from_me=1 AND associated_message_type=2000 "
        "AND associated_message_guid='p:0/A-2'");
    count.step();
    return count.int64(0);
  };
  ConversationTapbacks tapbacks(chat, QStringLiteral("loc-1"), *runner_, workspace);
  tapbacks.send(QStringLiteral("love"));
  ASSERT_TRUE(spinUntil([&] { return !tapbacks.busy(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(tapbacks.uncertain());
  EXPECT_EQ(tapbacks.notice(), QStringLiteral("Reacted to \u201CThanks!\u201D."));
  EXPECT_EQ(reactions(), 1);

  // The agent claimed the request id before sending; the same id again sends nothing.
  std::vector<std::string> claims;
  {
    sqlite::Database store = testkit::open_store_rows(configFolder() / "review.sqlite");
    // Receipt ids have the form tapback/loc-1/<chat guid>/<request id>; the part after the prefix
    // is the request id to replay.
    sqlite::Statement query = store.prepare("SELECT id FROM outbox_receipts WHERE id LIKE 'tapback/%'");
    while (query.step()) claims.push_back(query.text(0));
  }
  const std::string prefix = "tapback/loc-1/" + ann_.guid + "/";
  ASSERT_EQ(claims.size(), 1u);
  ASSERT_TRUE(claims[0].starts_with(prefix)) << claims[0];
  const QString request = QString::fromStdString(claims[0].substr(prefix.size()));
  std::optional<ReviewOutcome<ConversationTapbacks::Confirmation>> again;
  // This is the same tapback command, rebuilt with the claimed request id.
  runner_->decode<ConversationTapbacks::Confirmation>(
      {QStringLiteral("tapback"), chat, QStringLiteral("loc-1"), QStringLiteral("love"), request}, &model(),
      [&](const ReviewOutcome<ConversationTapbacks::Confirmation>& outcome) { again = outcome; });
  ASSERT_TRUE(spinUntil([&] { return again.has_value(); }, std::chrono::seconds(60)));
  ASSERT_FALSE(again->ok());
  // A claimed id is refused as a failed command rather than sent again.
  EXPECT_EQ(again->failure().command, ReviewCommandError::failed);
  EXPECT_EQ(reactions(), 1);
}

// An SMS chat for Ann's handle gives the picker two routes; pinning one through load must be what
// a fresh picker reads back.
TEST_F(ReviewEndToEnd, APinnedReplyRouteIsWhatTheNextReadFinds) {
  const testkit::Chat sms = chat_.direct_chat(kAnn, "SMS");
  const auto settled = [](ConversationRoutePicker& picker) {
    return spinUntil([&] { return !picker.working(); }, std::chrono::seconds(60));
  };
  ConversationRoutePicker picker(QString::fromUtf8(kAnn), QStringLiteral("loc-1"), *runner_);
  picker.load();
  ASSERT_TRUE(settled(picker));
  ASSERT_TRUE(picker.choices()) << picker.error().toStdString();
  EXPECT_EQ(picker.choices()->selected, std::nullopt);
  std::vector<QString> ids;
  for (const auto& chat : picker.choices()->chats) ids.push_back(chat.id);
  std::vector<QString> expected = {QString::fromStdString(ann_.guid), QString::fromStdString(sms.guid)};
  // The picker lists chats by id, so the expected guids are sorted to match.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  picker.load(QString::fromStdString(sms.guid));
  ASSERT_TRUE(settled(picker));
  ASSERT_TRUE(picker.error().isEmpty());
  EXPECT_EQ(picker.choices()->selected, QString::fromStdString(sms.guid));
  // With the SMS route pinned, iMessage-only cannot be turned on.
  EXPECT_FALSE(picker.choices()->canEnableIMessageOnly());

  // A separate picker shows the pin was stored rather than held in the first picker's memory.
  ConversationRoutePicker reread(QString::fromUtf8(kAnn), QStringLiteral("loc-1"), *runner_);
  reread.load();
  ASSERT_TRUE(settled(reread));
  ASSERT_TRUE(reread.choices()) << reread.error().toStdString();
  EXPECT_EQ(reread.choices()->selected, QString::fromStdString(sms.guid));
  EXPECT_FALSE(reread.choices()->iMessageOnly);
}

}  // namespace
