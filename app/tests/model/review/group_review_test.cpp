// The groups sheet's and the group conversation's models against a scripted
// stand-in agent.
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/model/review/group_conversation_view.hpp"
#include "app/model/review/group_review_sheet.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/review_standin_agent.hpp"
#include "common/json.hpp"

namespace {

using namespace app_model_test;
using Group = GroupReviewSheet::Membership::Group;
using Kind = GroupReviewSheet::ContactLink::Kind;
using tidewick::Json;

const QString kPage = QStringLiteral("https://app.crm.example:8443/v2/location/L1/conversations/conversations");

class GroupReviewTest : public AppModelFixture {
 protected:
  GroupReviewTest() {
    start();
    access().setConversationsURL(kPage);
  }

  std::unique_ptr<GroupReviewSheet> loadedSheet() {
    auto sheet = std::make_unique<GroupReviewSheet>(model().account(), runner_, workspace);
    sheet->load();
    EXPECT_TRUE(spinUntil([&] { return sheet->membership() || sheet->errorMessage(); }));
    return sheet;
  }

  review_test::StandInAgent agent_;
  ReviewCommandRunner runner_{QString::fromStdString(agent_.bundle().string()),
                              QProcessEnvironment::systemEnvironment(), clock, processes};
};

TEST_F(GroupReviewTest, TheSheetListsGroupsWithTheirTitlesAndContactLinks) {
  agent_.answer("groups", R"({"location_id":"L1","groups":[)"
                          R"({"id":"iMessage;+;chat1","name":"Front desk","members":[)"
                          R"({"address":"+15550001111","contact_id":"C9"},)"
                          R"({"address":"ann@example.org","contact_id":null},)"
                          R"({"address":"bo@example.org"},)"
                          R"({"address":"+15550001111","contact_id":""},)"
                          R"({"address":"cy@example.org","contact_id":"c-9"}]},)"
                          R"({"id":"iMessage;+;chat2","members":[]},)"
                          R"({"id":"iMessage;+;chat3","name":null,"members":[]},)"
                          R"({"id":"iMessage;+;chat4","name":"","members":[]},)"
                          R"({"id":"iMessage;+;chat5","name":" ","members":[],"extra":1}]})"
                          "\n");
  const auto sheet = loadedSheet();
  EXPECT_EQ(agent_.runs(), (std::vector<std::string>{"review groups"}));
  ASSERT_TRUE(sheet->membership());
  EXPECT_EQ(sheet->errorMessage(), std::nullopt);
  const auto& membership = *sheet->membership();
  EXPECT_EQ(membership.locationId, QStringLiteral("L1"));
  ASSERT_EQ(membership.groups.size(), 5u);
  std::vector<QString> titles;
  for (const Group& group : membership.groups) titles.push_back(GroupReviewSheet::title(group));
  EXPECT_EQ(titles, (std::vector<QString>{QStringLiteral("Front desk"), QStringLiteral("Unnamed group"),
                                          QStringLiteral("Unnamed group"), QStringLiteral("Unnamed group"),
                                          QStringLiteral(" ")}));

  // Lines keep the listing's order, a repeated address included.
  const auto& members = membership.groups[0].members;
  ASSERT_EQ(members.size(), 5u);
  struct Line {
    QString address;
    Kind kind;
    QString url;
  };
  const Line lines[] = {
      {QStringLiteral("+15550001111"), Kind::link,
       QStringLiteral("https://app.crm.example:8443/v2/location/L1/contacts/detail/C9")},
      {QStringLiteral("ann@example.org"), Kind::none, {}},
      {QStringLiteral("bo@example.org"), Kind::none, {}},
      {QStringLiteral("+15550001111"), Kind::unavailable, {}},
      {QStringLiteral("cy@example.org"), Kind::unavailable, {}},
  };
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(members[i].address, lines[i].address);
    const auto link = sheet->contactLink(members[i]);
    EXPECT_EQ(link.kind, lines[i].kind);
    EXPECT_EQ(link.url.toString(), lines[i].url);
  }

  // Without the CRM's address no participant gets a link.
  access().setConversationsURL(QString());
  EXPECT_EQ(sheet->contactLink(members[0]).kind, Kind::unavailable);

  sheet->openContact(QUrl(lines[0].url));
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(lines[0].url));

  // The nested conversation: set by a group, cleared by its closing.
  QSignalSpy selected(sheet.get(), &GroupReviewSheet::selectedGroupChanged);
  sheet->openConversation(membership.groups[1]);
  EXPECT_EQ(sheet->selectedGroup(), membership.groups[1]);
  sheet->closeConversation();
  EXPECT_EQ(sheet->selectedGroup(), std::nullopt);
  EXPECT_EQ(selected.count(), 2);
}

TEST_F(GroupReviewTest, AnEmptyListingAndEveryFailure) {
  agent_.answer("groups", R"({"locationId":"L1","groups":[]})"
                          "\n");
  const auto empty = loadedSheet();
  ASSERT_TRUE(empty->membership());
  EXPECT_TRUE(empty->membership()->groups.empty());

  struct Case {
    const char* what;
    std::string reply;
    int status;
  };
  const Case cases[] = {
      {"agent failure", R"({"locationId":"L1","groups":[]})", 1},
      {"no output", "", 0},
      {"not JSON", "groups\n", 0},
      {"no location", R"({"groups":[]})", 0},
      {"member without address", R"({"locationId":"L1","groups":[{"id":"g","members":[{"contactId":"C1"}]}]})", 0},
      {"name of another kind", R"({"locationId":"L1","groups":[{"id":"g","name":7,"members":[]}]})", 0},
      {"members not a list", R"({"locationId":"L1","groups":[{"id":"g","members":{}}]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agent_.answer("groups", c.reply, c.status);
    const auto sheet = loadedSheet();
    EXPECT_EQ(sheet->membership(), std::nullopt);
    EXPECT_EQ(sheet->errorMessage(), GroupReviewSheet::kLoadFailed);
  }
  EXPECT_EQ(GroupReviewSheet::kLoadFailed,
            QStringLiteral("Couldn\u2019t load Messages groups and their connected CRM contacts. Check the Mac\u2019s "
                           "connection and Full Disk Access."));
}

TEST_F(GroupReviewTest, ContactLinksComeOnlyFromThisLocationsSecureConversationsPage) {
  struct Case {
    QString page;
    QString location;
    QString contact;
    QString expected;  // empty: no link
  };
  const QString good = QStringLiteral("/v2/location/L1/conversations/conversations");
  const Case cases[] = {
      {QStringLiteral("https://app.crm.example:8443") + good + QStringLiteral("?tab=all#top"), QStringLiteral("L1"),
       QStringLiteral("C9"), QStringLiteral("https://app.crm.example:8443/v2/location/L1/contacts/detail/C9")},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("abcXYZ019"),
       QStringLiteral("https://app.crm.example/v2/location/L1/contacts/detail/abcXYZ019")},
      {QStringLiteral("https://app.crm.example/v2/location/L2/conversations/conversations"),
       QStringLiteral("L1"),
       QStringLiteral("C9"),
       {}},
      {QStringLiteral("https://app.crm.example") + good + QStringLiteral("/"),
       QStringLiteral("L1"),
       QStringLiteral("C9"),
       {}},
      {QStringLiteral("http://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("HTTPS://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https://me@app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https://me:secret@app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https://:secret@app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https://") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https:") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https://app.crm.example:99999") + good, QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QString(), QStringLiteral("L1"), QStringLiteral("C9"), {}},
      {QStringLiteral("https://app.crm.example") + good,
       QStringLiteral("L1"),
       QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       {}},
      {QStringLiteral("https://app.crm.example/v2/location/L-1/conversations/conversations"),
       QStringLiteral("L-1"),
       QStringLiteral("C9"),
       {}},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C_9"), {}},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C.9"), {}},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C 9"), {}},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C\u00E99"), {}},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QStringLiteral("C\uFF19"), {}},
      {QStringLiteral("https://app.crm.example") + good, QStringLiteral("L1"), QString(), {}},
      {QStringLiteral("https://app.crm.example/v2/location//conversations/conversations"),
       QString(),
       QStringLiteral("C9"),
       {}},
  };
  GroupReviewSheet sheet(model().account(), runner_, workspace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.toStdString() + " " + c.location.toStdString() + " " + c.contact.toStdString());
    // The address is read afresh at every call.
    access().setConversationsURL(c.page);
    const auto url = sheet.contactURL(c.location, c.contact);
    if (c.expected.isEmpty()) {
      EXPECT_EQ(url, std::nullopt) << url->toString().toStdString();
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->toString(), c.expected);
    }
  }
  EXPECT_TRUE(workspace.requests.empty());
}

// ---- the group conversation ----

const QString kGroupId = QStringLiteral("iMessage;+;chat42");

Group groupOf(std::vector<QString> addresses) {
  Group group{kGroupId, QStringLiteral("Front desk"), {}};
  for (QString& address : addresses) group.members.push_back({std::move(address), std::nullopt});
  return group;
}

const std::string kHistory =
    R"({"messages":[{"id":"m1","outgoing":false,"sender":"+15550001111","body":"Hi all","at":1700000000000,"attachments":0},)"
    R"({"id":"m2","outgoing":true,"sender":"+15550001111","body":"","at":1700000060000,"attachments":1},)"
    R"({"id":"m3","outgoing":false,"sender":null,"body":"Photos","at":1700000120000,"attachments":3}]})"
    "\n";

class GroupConversationTest : public GroupReviewTest {
 protected:
  GroupConversationTest() { agent_.answer("group-history", kHistory); }

  GroupConversationView& view(std::vector<QString> members = {QStringLiteral("+15550001111"),
                                                              QStringLiteral("friend@example.com")}) {
    view_ = std::make_unique<GroupConversationView>(groupOf(std::move(members)), QStringLiteral("L1"), runner_);
    return *view_;
  }
  void refreshed(GroupConversationView& v) {
    const std::size_t before = agent_.runs().size();
    v.refresh();
    ASSERT_TRUE(spinUntil([&] { return agent_.runs().size() > before && agent_.ended(int(before) + 1); }));
    ASSERT_TRUE(spinUntil([&] { return v.entries() || !v.notice().isEmpty(); }));
    spinUntil([] { return false; }, std::chrono::milliseconds(50));  // the answer is applied
  }
  void sent(GroupConversationView& v) {
    v.send();
    ASSERT_TRUE(v.sending());
    ASSERT_TRUE(spinUntil([&] { return !v.sending(); }));
  }

  std::unique_ptr<GroupConversationView> view_;
};

TEST_F(GroupConversationTest, TheHistoryIsReadAndItsRowsLabelled) {
  GroupConversationView& v = view();
  EXPECT_EQ(v.entries(), std::nullopt);
  refreshed(v);
  EXPECT_EQ(agent_.runs(), (std::vector<std::string>{"review group-history iMessage;+;chat42 L1"}));
  ASSERT_TRUE(v.entries());
  ASSERT_EQ(v.entries()->size(), 3u);
  const auto& e = *v.entries();
  EXPECT_EQ(e[0], (GroupConversationView::Entry{QStringLiteral("m1"), false, QStringLiteral("+15550001111"),
                                                QStringLiteral("Hi all"), 1700000000000, 0}));
  EXPECT_EQ(GroupConversationView::senderLabel(e[0]), QStringLiteral("+15550001111"));
  EXPECT_EQ(GroupConversationView::senderLabel(e[1]), QStringLiteral("You"));
  EXPECT_EQ(GroupConversationView::senderLabel(e[2]), QStringLiteral("Sender unavailable"));
  EXPECT_EQ(GroupConversationView::attachmentLine(e[0]), QString());
  EXPECT_EQ(GroupConversationView::attachmentLine(e[1]), QStringLiteral("1 attachment"));
  EXPECT_EQ(GroupConversationView::attachmentLine(e[2]), QStringLiteral("3 attachments"));
  EXPECT_TRUE(v.notice().isEmpty());

  // A failed read hides the history and says so; a later good read keeps the text.
  agent_.answer("group-history", "", 1);
  refreshed(v);
  EXPECT_EQ(v.entries(), std::nullopt);
  EXPECT_EQ(v.notice(), GroupConversationView::kReadFailed);
  agent_.answer("group-history", R"({"messages":[]})"
                                 "\n");
  refreshed(v);
  ASSERT_TRUE(v.entries());
  EXPECT_TRUE(v.entries()->empty());
  EXPECT_EQ(v.notice(), GroupConversationView::kReadFailed);
  // Output that does not decode is a failed read as well.
  agent_.answer("group-history", R"({"messages":[{"id":"m1","outgoing":"no","body":"","at":1,"attachments":0}]})"
                                 "\n");
  refreshed(v);
  EXPECT_EQ(v.entries(), std::nullopt);
}

TEST_F(GroupConversationTest, EachReplyStatusSetsTheNoticeDraftAndLock) {
  struct Case {
    const char* what;
    std::string reply;
    int status;
    QString notice;
    bool draftKept;
    bool locked;
  };
  const Case cases[] = {
      {"sent", R"({"status":"sent"})", 0, GroupConversationView::kSent, false, false},
      {"not sent", R"({"status":"not_sent"})", 0, GroupConversationView::kNotSent, true, false},
      {"failed", R"({"status":"failed"})", 0, GroupConversationView::kFailed, true, true},
      {"unknown", R"({"status":"unknown"})", 0, GroupConversationView::kUnknown, true, true},
      {"capitals", R"({"status":"SENT"})", 0, GroupConversationView::kUnknown, true, true},
      {"agent failure", R"({"status":"sent"})", 1, GroupConversationView::kUnverified, true, true},
      {"no status", R"({"ok":true})", 0, GroupConversationView::kUnverified, true, true},
      {"status of another kind", R"({"status":1})", 0, GroupConversationView::kUnverified, true, true},
      // Read without key conversion: keys that would clash after one do not matter.
      {"sent beside clashing keys", R"({"status":"not_sent","request_id":"a","requestId":"b"})", 0,
       GroupConversationView::kNotSent, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupConversationView& v = view();
    agent_.answer("group-history", kHistory);
    refreshed(v);
    v.setDraft(QStringLiteral("See you at 3"));
    agent_.answer("group-reply", c.reply, c.status);
    agent_.answer("group-history", R"({"messages":[]})"
                                   "\n");
    const std::size_t before = agent_.runs().size();
    sent(v);
    EXPECT_EQ(v.notice(), c.notice);
    EXPECT_EQ(v.draft(), c.draftKept ? QStringLiteral("See you at 3") : QString());
    EXPECT_EQ(v.uncertain(), c.locked);
    const auto runs = agent_.runs();
    ASSERT_GE(runs.size(), before + 1);
    EXPECT_EQ(runs[before], "review group-reply iMessage;+;chat42 L1");
    if (c.notice == GroupConversationView::kSent) {
      // The history was read again before the send ended.
      ASSERT_EQ(runs.size(), before + 2);
      EXPECT_EQ(runs[before + 1], "review group-history iMessage;+;chat42 L1");
      ASSERT_TRUE(v.entries());
      EXPECT_TRUE(v.entries()->empty());
    } else {
      EXPECT_EQ(runs.size(), before + 1);
      EXPECT_EQ(v.entries()->size(), 3u);
    }
    // A locked view refuses to send; an unlocked one sends again.
    v.setDraft(QStringLiteral("Again"));
    EXPECT_EQ(v.canSend(), !c.locked);
    v.send();
    EXPECT_EQ(v.sending(), !c.locked);
    ASSERT_TRUE(spinUntil([&] { return !v.sending(); }));
    if (c.locked) {
      EXPECT_EQ(agent_.runs().size(), runs.size());
    }
  }
}

TEST_F(GroupConversationTest, TheReplyIsOneCompactObjectWithAFreshRequestIdPerPress) {
  GroupConversationView& v =
      view({QStringLiteral("+15550001111"), QStringLiteral("friend@example.com"), QStringLiteral("+15550001111")});
  refreshed(v);
  agent_.answer("group-reply", R"({"status":"not_sent"})"
                               "\n");
  const QString text = QStringLiteral("  caf\u00E9 \"quoted\"\n\\ \U0001F600\t ");
  v.setDraft(text);
  sent(v);
  sent(v);
  const QRegularExpression form(
      QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
  std::vector<std::string> ids;
  for (int run : {2, 3}) {
    SCOPED_TRACE(run);
    const std::string input = agent_.input(run);
    const Json parsed = tidewick::parse_json(input);
    const std::string id = parsed.at("requestId");
    EXPECT_TRUE(form.match(QString::fromStdString(id)).hasMatch()) << id;
    ids.push_back(id);
    // Compact, in this key order, the text as typed, no newline at the end.
    const std::string expected = R"({"requestId":")" + id +
                                 R"(","members":["+15550001111","friend@example.com","+15550001111"],"text":")" +
                                 R"(  café \"quoted\"\n\\ 😀\t "})";
    EXPECT_EQ(input, expected);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(GroupConversationTest, SendIsAllowedOnlyForAReadHistoryTwoMembersAndAShortNonBlankText) {
  const QString threeBytes = QStringLiteral("\u20AC");
  struct Case {
    const char* what;
    QString draft;
    std::size_t members;
    bool read;
    bool allowed;
  };
  const Case cases[] = {
      {"16,000 bytes", QString(16000, QLatin1Char('x')), 2, true, true},
      {"16,001 bytes", QString(16001, QLatin1Char('x')), 2, true, false},
      {"15,999 bytes and a two-byte character", QString(15998, QLatin1Char('x')) + QStringLiteral("\u00E9"), 2, true,
       true},
      {"5,334 three-byte characters", threeBytes.repeated(5334), 2, true, false},
      {"5,333 three-byte characters", threeBytes.repeated(5333), 2, true, true},
      {"spaces and line breaks", QStringLiteral(" \n\t \r\n "), 2, true, false},
      {"empty", QString(), 2, true, false},
      {"padded text", QStringLiteral("  hi  "), 2, true, true},
      {"one member", QStringLiteral("hi"), 1, true, false},
      {"no members", QStringLiteral("hi"), 0, true, false},
      {"history not read", QStringLiteral("hi"), 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QString> members;
    for (std::size_t i = 0; i < c.members; ++i) members.push_back(QStringLiteral("+1555000000") + QString::number(i));
    GroupConversationView& v = view(members);
    if (c.read) refreshed(v);
    v.setDraft(c.draft);
    EXPECT_EQ(v.canSend(), c.allowed);
  }
}

TEST_F(GroupConversationTest, ASendInFlightRefusesASecondPress) {
  GroupConversationView& v = view();
  refreshed(v);
  agent_.answer("group-reply", R"({"status":"not_sent"})"
                               "\n");
  v.setDraft(QStringLiteral("hi"));
  agent_.hold(2);
  v.send();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(2); }));
  EXPECT_TRUE(v.sending());
  EXPECT_FALSE(v.canSend());
  v.send();
  agent_.release(2);
  ASSERT_TRUE(spinUntil([&] { return !v.sending(); }));
  EXPECT_EQ(agent_.runs().size(), 2u);
}

TEST_F(GroupConversationTest, ReadsThatNeverAnswerFailAtTheReadLimitWhileASendWaits) {
  // The groups listing (run 1).
  agent_.hold(1);
  GroupReviewSheet sheet(model().account(), runner_, workspace);
  sheet.load();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(1); }));
  clock.advance(ReviewCommandRunner::kReadRunLimit - std::chrono::milliseconds(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(sheet.errorMessage(), std::nullopt);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return sheet.errorMessage().has_value(); }));
  EXPECT_EQ(sheet.errorMessage(), GroupReviewSheet::kLoadFailed);

  // The group's history (run 2).
  GroupConversationView& v = view();
  agent_.hold(2);
  v.refresh();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(2); }));
  clock.advance(ReviewCommandRunner::kReadRunLimit);
  ASSERT_TRUE(spinUntil([&] { return !v.notice().isEmpty(); }));
  EXPECT_EQ(v.notice(), GroupConversationView::kReadFailed);

  // A reply (run 4, after the history read of run 3) may send: it waits for the agent.
  refreshed(v);
  agent_.answer("group-reply", R"({"status":"sent"})"
                               "\n");
  v.setDraft(QStringLiteral("hi"));
  agent_.hold(4);
  v.send();
  ASSERT_TRUE(spinUntil([&] { return agent_.started(4); }));
  clock.advance(std::chrono::hours(1));
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(v.sending());
  agent_.release(4);
  ASSERT_TRUE(spinUntil([&] { return !v.sending(); }));
  EXPECT_EQ(v.notice(), GroupConversationView::kSent);
  EXPECT_TRUE(agent_.ended(4));
}

}  // namespace
