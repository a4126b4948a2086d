// The groups sheet and a group reply against the build's agent, the stand-in
// send helper, the cloud stand-in and a Messages database with a group chat.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/model/review/group_conversation_view.hpp"
#include "app/model/review/group_review_sheet.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "common/sqlite.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/sendhelm.hpp"
#include "testing/store_rows.hpp"

namespace {

using namespace app_model_test;
using testkit::Reply;

constexpr auto kAgentLimit = std::chrono::seconds(60);

class GroupEndToEnd : public AppModelFixture {
 protected:
  GroupEndToEnd() : chat_(home() / "Library/Messages/chat.db") {
    cloud_.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc1"})"));
    cloud_.script("GET", "/v1/devices/conversations/links?approved=1",
                  Reply::json(R"({"history_enabled":true,"links":[)"
                              R"({"handle":"+15550001111","approved":true,"contact_id":"C1"}]})"));
    group_ = chat_.group_chat({"+15550001111", "friend@example.com"});
    chat_.db().execute("UPDATE chat SET display_name='Front desk' WHERE ROWID=" + std::to_string(group_.rowid));
    chat_.message(group_, {{"guid", "G-1"}, {"text", "Who can take the 3 pm?"}});

    environment.variables.insert(QStringLiteral("IMESSAGE_CHAT_DB"), QString::fromStdString(chat_.path().string()));
    environment.variables.insert(QStringLiteral("SENDHELM_STANDIN_LOG"), QString::fromStdString(log_.string()));
    runner_ = std::make_unique<ReviewCommandRunner>(QStringLiteral(TIDEWICK_TEST_BUNDLE), environment.forChild(), clock,
                                                    processes);
    keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
    standardValues()[QStringLiteral("cloudBase")] = platform::PlistValue{QString::fromStdString(cloud_.base())};
    start();
  }

  // Outgoing rows of the group chat with this text, as Messages keeps them.
  int sentRows(const std::string& text) {
    sqlite::Statement query = chat_.db().prepare(
        "SELECT COUNT(*) FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID "
        "WHERE j.chat_id=? AND m.is_from_me=1 AND m.text=?");
    query.bind(1, group_.rowid);
    query.bind(2, text);
    EXPECT_TRUE(query.step());
    return static_cast<int>(query.int64(0));
  }

  testkit::CloudStandIn cloud_;
  testkit::MessagesDb chat_;
  testkit::Chat group_;
  testkit::TempDir logs_;
  std::filesystem::path log_ = logs_.path() / "sendhelm.log";
  std::unique_ptr<ReviewCommandRunner> runner_;
};

TEST_F(GroupEndToEnd, TheSheetListsTheGroupWithItsLinkedParticipant) {
  access().setConversationsURL(QStringLiteral("https://crm.example/v2/location/loc1/conversations/conversations"));
  GroupReviewSheet sheet(model().account(), *runner_, workspace);
  sheet.load();
  ASSERT_TRUE(spinUntil([&] { return sheet.membership() || sheet.errorMessage(); }, kAgentLimit));
  ASSERT_TRUE(sheet.membership()) << sheet.errorMessage()->toStdString();
  const auto& membership = *sheet.membership();
  EXPECT_EQ(membership.locationId, QStringLiteral("loc1"));
  ASSERT_EQ(membership.groups.size(), 1u);
  const auto& group = membership.groups[0];
  EXPECT_EQ(group.id, QString::fromStdString(group_.guid));
  EXPECT_EQ(GroupReviewSheet::title(group), QStringLiteral("Front desk"));
  ASSERT_EQ(group.members.size(), 2u);
  EXPECT_EQ(group.members[0].address, QStringLiteral("+15550001111"));
  EXPECT_EQ(sheet.contactLink(group.members[0]).url,
            QUrl(QStringLiteral("https://crm.example/v2/location/loc1/contacts/detail/C1")));
  EXPECT_EQ(group.members[1].address, QStringLiteral("friend@example.com"));
  EXPECT_EQ(group.members[1].contactId, std::nullopt);
}

TEST_F(GroupEndToEnd, AReplyIsSentOnceAndItsRequestIdNeverSendsAgain) {
  GroupReviewSheet::Membership::Group group{
      QString::fromStdString(group_.guid),
      QStringLiteral("Front desk"),
      {{QStringLiteral("+15550001111"), QStringLiteral("C1")}, {QStringLiteral("friend@example.com"), std::nullopt}}};
  GroupConversationView view(group, QStringLiteral("loc1"), *runner_);
  view.refresh();
  ASSERT_TRUE(spinUntil([&] { return view.entries() || !view.notice().isEmpty(); }, kAgentLimit));
  ASSERT_TRUE(view.entries()) << view.notice().toStdString();
  ASSERT_EQ(view.entries()->size(), 1u);
  EXPECT_EQ(view.entries()->at(0).body, QStringLiteral("Who can take the 3 pm?"));

  const std::string text = " I can \u2014 Sam ";
  view.setDraft(QString::fromStdString(text));
  ASSERT_TRUE(view.canSend());
  view.send();
  ASSERT_TRUE(spinUntil([&] { return !view.sending(); }, kAgentLimit));
  EXPECT_EQ(view.notice(), GroupConversationView::kSent);
  EXPECT_FALSE(view.uncertain());
  EXPECT_TRUE(view.draft().isEmpty());
  ASSERT_EQ(testkit::sendhelm_runs(log_).size(), 1u);
  EXPECT_EQ(sentRows(text), 1);
  // The history was read again and holds the reply.
  ASSERT_TRUE(view.entries());
  ASSERT_EQ(view.entries()->size(), 2u);
  EXPECT_TRUE(view.entries()->at(1).outgoing);

  // The same request again, straight through the runner: nothing more is sent.
  sqlite::Database store = testkit::open_store_rows(configFolder() / "review.sqlite");
  sqlite::Statement claims = store.prepare("SELECT id FROM outbox_receipts WHERE id LIKE 'group/%'");
  ASSERT_TRUE(claims.step());
  const std::string key = claims.text(0);
  EXPECT_FALSE(claims.step());
  const std::string prefix = "group/loc1/" + group_.guid + "/";
  ASSERT_EQ(key.rfind(prefix, 0), 0u) << key;
  const GroupConversationView::Reply repeat{QString::fromStdString(key.substr(prefix.size())),
                                            {QStringLiteral("+15550001111"), QStringLiteral("friend@example.com")},
                                            QString::fromStdString(text)};
  std::optional<ReviewOutcome<QByteArray>> again;
  runner_->runNative({QStringLiteral("review"), QStringLiteral("group-reply"), group.id, QStringLiteral("loc1")},
                     repeat.encoded(), &model(), [&](const ReviewOutcome<QByteArray>& output) { again = output; });
  ASSERT_TRUE(spinUntil([&] { return again.has_value(); }, kAgentLimit));
  ASSERT_TRUE(again->ok());
  EXPECT_EQ(tidewick::parse_json(again->value().toStdString()), tidewick::Json({{"status", "sent"}}));
  EXPECT_EQ(testkit::sendhelm_runs(log_).size(), 1u);
  EXPECT_EQ(sentRows(text), 1);
}

}  // namespace
