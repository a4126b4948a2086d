// The review command family run as the real program against the HTTPS stand-in
// and a Messages database fixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/src/api.hpp"
#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/review/review.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/review_fixture.hpp"

using testkit::AgentHarness;
using testkit::expect_failure;
using testkit::expect_output;
using testkit::Reply;
using testkit::RunResult;
using tidewick::Json;
using Words = std::vector<std::string>;

namespace {

// Path of the approved-links listing; the list and groups actions both fetch it, and links()
// scripts its reply.
constexpr const char* kLinks = "/v1/devices/conversations/links?approved=1";
constexpr const char* kLookup = "/v1/devices/contacts/lookup";
constexpr const char* kContacts = "/v1/devices/contacts";
constexpr const char* kLink = "/v1/devices/conversations/link";

// Milliseconds since 1970 of a Messages date in seconds.
std::int64_t unix_ms(std::int64_t apple_seconds) { return (apple_seconds + 978'307'200) * 1000; }

// Tests run the real program through review() against the scripted cloud, the chat fixture of
// Messages rows and the agent's own config directory.
class ReviewTest : public testkit::ReviewFixture {
 protected:
  // The store as the agent sees it, for seeding and checking.
  store::Store state() const { return store::Store::open(agent.config_dir() / "review.sqlite"); }

  // Requests other than the one-off location fetch.
  std::vector<testkit::ReceivedRequest> service_requests() const {
    std::vector<testkit::ReceivedRequest> found;
    // Requests to /v1/devices/me are dropped, so a test that expects no service traffic passes
    // even when the program fetches its location.
    for (auto& request : cloud.requests()) {
      if (request.target != "/v1/devices/me") found.push_back(std::move(request));
    }
    return found;
  }

  // Scripts the body returned for the approved-links GET with Reply::json's default status, so a
  // test can swap the reply between runs of the program.
  void links(const std::string& reply) { cloud.script("GET", kLinks, Reply::json(reply)); }
};

}  // namespace

// Every word list here is rejected before any service call: the handle is checked before the
// action name, the location word must match the paired loc-1 exactly, and extra words also fail.
TEST_F(ReviewTest, MalformedCommandsFailInTheFramesOrder) {
  struct Case {
    Words words;
    const char* message;
  };
  // {"foo"} and {"List"} both read as a missing handle, since the action names are case-sensitive.
  // {"foo","5551234567"} gets past the handle check and only then fails on the unknown action.
  // "LOC-1" fails like "loc-2" because the location is compared exactly.
  const Case cases[] = {
      {{"foo"}, "A Messages handle is required"},
      {{"List"}, "A Messages handle is required"},
      {{"foo", "abc"}, "Invalid Messages handle"},
      {{"foo", "5551234567"}, "Unknown review action"},
      {{"failures", "loc-1", "x"}, "Invalid Messages handle"},
      {{"connect", "not a handle", "c-1", "new"}, "Invalid Messages handle"},
      {{"messages-chat", "iMessage;-;+15550001111"}, "The paired business account changed"},
      {{"messages-chat", "iMessage;-;+15550001111", "loc-2"}, "The paired business account changed"},
      {{"group-history", "iMessage;+;chat1", "loc-1", "extra"}, "The paired business account changed"},
      {{"group-reply", "iMessage;+;chat1", "LOC-1"}, "The paired business account changed"},
      {{"tapback", "iMessage;-;x", "loc-1", "love"}, "The paired business account changed"},
      {{"tapback", "iMessage;-;x", "loc-2", "love", "id"}, "The paired business account changed"},
      {{"reply-route"}, "A Messages handle is required"},
      {{"reply-route", "abc", "loc-1"}, "Invalid Messages handle"},
      {{"reply-route", "+15550001111"}, "The paired business account changed"},
      {{"reply-route", "+15550001111", "loc-2"}, "The paired business account changed"},
      {{"reply-route", "+15550001111", "loc-1", "automatic", "x"}, "The paired business account changed"},
      {{"create", "+15550001111"}, "Contact name required"},
      {{"create", "+15550001111", " \t "}, "Contact name required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    expect_failure(review(c.words), c.message);
  }
  // Uses service_requests() rather than all requests, so only the location fetch may have
  // happened.
  EXPECT_TRUE(service_requests().empty()) << "no malformed command reaches the service";
}

// A config with a cloud base and location but no device token: actions that need the service stop
// at the token check, while ignore only writes the local store.
TEST_F(ReviewTest, WithoutATokenOnlyTheLocalActionsWork) {
  std::filesystem::create_directories(agent.config_dir());
  {
    // Written by hand so that the file has no deviceToken; trunc replaces any config the fixture
    // already wrote.
    std::ofstream file(agent.config_dir() / "agent.json", std::ios::trunc);
    file << R"({"cloudBase":")" << cloud.base() << R"(","locationId":"loc-1"})";
  }
  // The token is checked before the words of a reaction.
  expect_failure(review({"tapback", "c"}), "Tidewick is not paired");
  // Lookup needs the service, so it fails before sending anything.
  expect_failure(review({"lookup", "+15550001111"}), "Tidewick is not paired");
  // Ignore works from the local store alone, and the next line checks that it recorded the mark.
  expect_output(review({"ignore", "+15550001111"}), R"({"ok":true})");
  EXPECT_TRUE(state().ignored("loc-1", "+15550001111"));
  // The full request list is checked, not service_requests(), so even the location fetch is absent
  // without a token.
  EXPECT_TRUE(cloud.requests().empty());
}

// Calls review::execute directly with a Config, so the location can be left unset, which the
// program's config file path does not reach here.
TEST(ReviewFrame, AMissingLocationFailsBeforeAnyAction) {
  testkit::CloudStandIn cloud;
  testkit::MessagesDb chat;
  testkit::TempDir dir;
  store::Store state = store::Store::open(dir.path() / "review.sqlite");
  messages::Messages reader = messages::Messages::open_file(chat.path());
  // Both an absent and an empty location id count as having no business account.
  for (const std::optional<std::string>& location : {std::optional<std::string>(), std::optional<std::string>("")}) {
    config::Config settings;
    settings.cloud_base = cloud.base();
    settings.device_token = "tok";
    settings.location_id = location;
    api::Api client(settings);
    // Empty words (which default to list), list, count and lookup all fail with the same message,
    // whether or not they would call the service.
    for (const Words& words : {Words{}, Words{"list"}, Words{"count"}, Words{"lookup", "+15550001111"}}) {
      EXPECT_EQ(testkit::message_of([&] { review::execute(client, reader, state, words); }),
                "Business account unavailable");
    }
  }
  EXPECT_TRUE(cloud.requests().empty());
}

// Direct chats are listed; the group is not. Held conversations come first, then the rest, each
// newest first.
TEST_F(ReviewTest, ListPutsHeldConversationsFirstAndCountsHeldHandles) {
  // The dates rise d, a, c, b, group, so the expected order shows the held rule winning over
  // recency.
  const testkit::Chat a = chat.direct_chat("+15550001111");
  const testkit::Chat b = chat.direct_chat("+15550002222");
  const testkit::Chat c = chat.direct_chat("friend@example.com");
  const testkit::Chat d = chat.direct_chat("+15550003333", "SMS");
  chat.message(d, {{"text", "oldest"}, {"date", 700'000'100}});
  // This text leaves no preview, so the expected row shows the fallback "No text".
  chat.message(a, {{"text", " \xEF\xBF\xBC "}, {"date", 700'000'200}});
  chat.message(c, {{"text", "from a friend"}, {"date", 700'000'300}});
  chat.message(b, {{"text", "newest"}, {"date", 700'000'400}});
  chat.message(chat.group_chat({"+15550005555", "+15550006666"}), {{"text", "group"}, {"date", 700'000'500}});
  {
    // Two holds for +15550001111, one for +15550003333, one for a handle with no chat, and one for
    // an ignored handle. pending_count 3 covers 1111, 3333 and 9999; the ignored friend
    // contributes nothing and shows pendingCount 0.
    store::Store db = state();
    db.queue("loc-1", "g1", "+15550001111", 1);
    db.queue("loc-1", "g2", "+15550001111", 2);
    db.queue("loc-1", "g3", "+15550003333", 3);
    db.queue("loc-1", "g4", "+15550009999", 4);  // no conversation in Messages
    db.queue("loc-1", "g5", "friend@example.com", 5);
    db.ignore("loc-1", "friend@example.com");
  }
  // The list action skips bad entries instead of failing: the unapproved 2222 link and the
  // non-object and non-string-handle entries are dropped. Of the two approved 1111 links the
  // first, c-1, is used. A contact_id object is passed through as is, and the ignored friend's c-3
  // link is not shown.
  links(R"({"history_enabled":true,"links":[)"
        R"({"handle":"+15550002222","approved":false,"contact_id":"never"},"junk",{"handle":5,"approved":true},)"
        R"({"handle":"+15550001111","approved":true,"contact_id":"c-1"},)"
        R"({"handle":"+15550001111","approved":true,"contact_id":"c-2"},)"
        R"({"handle":"friend@example.com","approved":true,"contact_id":"c-3"},)"
        R"({"handle":"+15550003333","approved":true,"contact_id":{"crm":42}}]})");

  // Builds one expected conversation entry; the title is always the handle, and the service word
  // arrives lowercased, as "SMS" becomes "sms".
  const auto row = [](const testkit::Chat& direct, const char* handle, std::int64_t date, Json linked, int pending,
                      const char* preview, const char* service, bool ignored) {
    return Json{{"chatId", direct.rowid},
                {"handle", handle},
                {"id", direct.guid},
                {"ignored", ignored},
                {"lastMessageAt", unix_ms(date)},
                {"linkedContactId", linked},
                {"pendingCount", pending},
                {"preview", preview},
                {"service", service},
                {"title", handle}};
  };
  // a (held 2, date ...200) comes before d (held 1, date ...100). Then b (...400) comes before c
  // (...300), and c is also the only ignored one.
  const Json expected{{"conversations",
                       {row(a, "+15550001111", 700'000'200, "c-1", 2, "No text", "imessage", false),
                        row(d, "+15550003333", 700'000'100, Json{{"crm", 42}}, 1, "oldest", "sms", false),
                        row(b, "+15550002222", 700'000'400, nullptr, 0, "newest", "imessage", false),
                        row(c, "friend@example.com", 700'000'300, nullptr, 0, "from a friend", "imessage", true)}},
                      {"history_enabled", true},
                      {"ok", true},
                      {"pending_count", 3}};
  // No words and list with extra words, even dash-led ones, must print the same listing.
  for (const Words& words : {Words{}, Words{"list", "extra", "-words"}}) {
    expect_output(review(words), tidewick::compact(expected));
  }
  // Each of the two runs fetched the links once.
  EXPECT_EQ(cloud.requests("GET", kLinks).size(), 2u);
}

// history_enabled must be a JSON boolean, and links must be an array. A string "true", 1, null or
// a missing key all fail, and ok:false is reported as a rejection.
TEST_F(ReviewTest, ListNeedsABooleanHistoryFlagAndALinksList) {
  chat.message(chat.direct_chat("+15550001111"), {{"text", "hi"}});
  struct Case {
    std::string reply;
    std::string outcome;  // the error, or "history_enabled" value printed
  };
  const Case cases[] = {
      {R"({"links":[],"history_enabled":false})", "false"},
      {R"({"links":[],"history_enabled":true})", "true"},
      {R"({"links":[],"history_enabled":"true"})", "History availability missing"},
      {R"({"links":[],"history_enabled":1})", "History availability missing"},
      {R"({"links":[],"history_enabled":null})", "History availability missing"},
      {R"({"links":[]})", "History availability missing"},
      {R"({"links":{},"history_enabled":true})", "Missing links list"},
      {R"({"history_enabled":true})", "Missing links list"},
      {R"({"ok":false,"links":[],"history_enabled":true})", "Tidewick service rejected the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    links(c.reply);
    const RunResult result = review({"list"});
    // Success cases print history_enabled as the same boolean the service sent.
    if (c.outcome == "true" || c.outcome == "false") {
      ASSERT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(tidewick::parse_json(result.out)["history_enabled"], c.outcome == "true");
    } else {
      expect_failure(result, c.outcome);
    }
  }
  // A non-2xx status is reported with its number, whatever the body says.
  cloud.script("GET", kLinks, Reply::json("{}", 503));
  expect_failure(review({}), "Tidewick service returned HTTP 503");
}

// Count reads the location from the paired config rather than from the words.
TEST_F(ReviewTest, CountWithoutALocationWordReadsThePairedLocation) {
  {
    store::Store db = state();
    db.queue("loc-1", "g1", "+15550001111", 1);
    db.queue("loc-1", "g2", "+15550001111", 2);
    db.queue("loc-1", "g3", "+15550002222", 3);
  }
  // count is 2 for three holds over two handles, +15550001111 twice and +15550002222 once.
  const std::string expected = R"({"count":2,"events":[],"ok":true,"receipt_report_errors":0,"unreadable_count":0})";
  expect_output(review({"count"}), expected);
  // With a location word and one more, the frame ignores both.
  expect_output(review({"count", "loc-2", "extra"}), expected);
}

// Lookup sends the handle in normalised form; "(555) 123-4567" becomes "+15551234567". The reply
// is printed as received, including unknown keys and null, with its keys in sorted order.
TEST_F(ReviewTest, LookupSendsTheNormalisedHandleAndPassesTheReplyThrough) {
  cloud.script("POST", kLookup,
               Reply::json(R"({"zeta":1.5,"contacts":[{"name":"Ann","id":"c1"}],"approved":null,"ok":true})"));
  expect_output(review({"lookup", "(555) 123-4567", "ignored"}),
                R"({"approved":null,"contacts":[{"id":"c1","name":"Ann"}],"ok":true,"zeta":1.5})");
  const auto sent = cloud.requests("POST", kLookup);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"handle":"+15551234567"})");
}

// The name is sent untrimmed and unchecked for a leading dash. The service word defaults to
// "unknown" when absent and is sent empty when given empty. An email handle is lowercased, and
// words after the service are dropped.
TEST_F(ReviewTest, CreateSendsTheNameAndServiceWordsAsTyped) {
  cloud.script("POST", kContacts, Reply::json(R"({"contact":{"id":"new"},"ok":true})"));
  struct Case {
    Words words;
    const char* body;
  };
  const Case cases[] = {
      {{"create", "5551234567", "  Ann Lee  "},
       R"({"confirmed":true,"handle":"+15551234567","name":"  Ann Lee  ","service":"unknown"})"},
      {{"create", "Friend@Example.com", "-Ann", ""},
       R"({"confirmed":true,"handle":"friend@example.com","name":"-Ann","service":""})"},
      {{"create", "+15550001111", "Bo", "SMS", "extra"},
       R"({"confirmed":true,"handle":"+15550001111","name":"Bo","service":"SMS"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    expect_output(review(cases[i].words), R"({"contact":{"id":"new"},"ok":true})");
    const auto sent = cloud.requests("POST", kContacts);
    // Requests accumulate across cases, so case i must be the (i+1)-th POST and the last one.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().body, cases[i].body);
  }
}

// Ignore marks the normalised handle and clears its reply preferences. It drops that handle's held
// messages, keeps other handles' holds, and never calls the service.
TEST_F(ReviewTest, IgnoreHidesTheConversationAndSetsItsHeldMessagesAside) {
  const testkit::Chat a = chat.direct_chat("+15550001111");
  chat.message(a, {{"text", "hi"}});
  {
    store::Store db = state();
    db.queue("loc-1", "g1", "+15550001111", 1);
    db.queue("loc-1", "g2", "+15550002222", 2);
    db.set_reply_route("loc-1", "+15550001111", a.guid);
  }
  // Twice: repeating refreshes the mark.
  for (int i = 0; i < 2; ++i) expect_output(review({"ignore", "5550001111"}), R"({"ok":true})");
  store::Store db = state();
  EXPECT_TRUE(db.ignored("loc-1", "+15550001111"));
  // A default ReplyPreferences means no pinned chat and no iMessage-only mark.
  EXPECT_EQ(db.reply_preferences("loc-1", "+15550001111"), store::ReplyPreferences{});
  ASSERT_EQ(db.pending("loc-1").size(), 1u);
  EXPECT_EQ(db.pending("loc-1")[0].guid, "g2");
  EXPECT_TRUE(service_requests().empty());
}

// The local mark and the dropped holds follow the service's delete; a failed delete leaves the
// store exactly as it was.
TEST_F(ReviewTest, UnlinkMarksTheHandleIgnoredOnlyAfterTheServiceRemovedTheLink) {
  state().queue("loc-1", "g1", "+15550001111", 1);
  // The two scripted replies are used in turn: 500 for the first run, success for the second.
  cloud.script("DELETE", kLink, {Reply::json("{}", 500), Reply::json(R"({"ok":true})")});

  expect_failure(review({"unlink", "+1 555 000 1111"}), "Tidewick service returned HTTP 500");
  EXPECT_FALSE(state().ignored("loc-1", "+15550001111"));
  EXPECT_EQ(state().pending("loc-1").size(), 1u);

  expect_output(review({"unlink", "+1 555 000 1111"}), R"({"ok":true})");
  EXPECT_TRUE(state().ignored("loc-1", "+15550001111"));
  EXPECT_TRUE(state().pending("loc-1").empty());
  const auto sent = cloud.requests("DELETE", kLink);
  ASSERT_EQ(sent.size(), 2u);
  // Both runs sent the handle normalised from "+1 555 000 1111".
  EXPECT_EQ(sent[1].body, R"({"handle":"+15550001111"})");
}

// Members are matched to links by normalised address but printed as stored, so "5550002222" gets
// c-2. Members are ordered by bytes ('+' < '5' < 'F' < 'f'). The ignored friend gets no contact
// despite its c-3 link.
TEST_F(ReviewTest, GroupsNameEachMembersLinkedContact) {
  const testkit::Chat first = chat.group_chat({"friend@example.com", "5550002222", "+15550001111", "Front Desk"});
  const testkit::Chat empty = chat.group_chat({});
  // A NULL display name prints as null and an empty one as "", so both are set directly in the
  // chat table.
  chat.db().execute("UPDATE chat SET display_name=NULL WHERE ROWID=" + std::to_string(first.rowid) +
                    ";UPDATE chat SET display_name='' WHERE ROWID=" + std::to_string(empty.rowid));
  chat.direct_chat("+15550003333");  // direct chats are not groups
  state().ignore("loc-1", "friend@example.com");
  links(R"({"links":[{"handle":"+15550001111","approved":true,"contact_id":"c-1"},)"
        R"({"handle":"+15550002222","approved":true,"contact_id":"c-2","extra":1},)"
        R"({"handle":"friend@example.com","approved":true,"contact_id":"c-3"},)"
        R"({"handle":"5550003333","approved":true,"contact_id":"c-4"}]})");
  // The "-x" word is ignored, and the direct chat with a c-4 link does not appear as a group.
  expect_output(review({"groups", "-x"}),
                tidewick::compact(Json{{"groups",
                                        {{{"id", first.guid},
                                          {"members",
                                           {{{"address", "+15550001111"}, {"contactId", "c-1"}},
                                            {{"address", "5550002222"}, {"contactId", "c-2"}},
                                            {{"address", "Front Desk"}, {"contactId", nullptr}},
                                            {{"address", "friend@example.com"}, {"contactId", nullptr}}}},
                                          {"name", nullptr}},
                                         {{"id", empty.guid}, {"members", Json::array()}, {"name", ""}}}},
                                       {"locationId", "loc-1"}}));
}

// Unlike list, groups fails on any unusable link entry. approved must be boolean true, the entry
// must be an object with a handle and a string contact_id, and no handle may repeat.
TEST_F(ReviewTest, GroupsRefuseUnusableLinks) {
  chat.group_chat({"+15550001111", "+15550002222"});
  struct Case {
    const char* reply;
    const char* message;
  };
  const Case cases[] = {
      {R"({"links":[{"handle":"+15550001111","approved":false,"contact_id":"c-1"}]})", "Unapproved contact link"},
      {R"({"links":[{"handle":"+15550001111","contact_id":"c-1"}]})", "Unapproved contact link"},
      {R"({"links":[{"handle":"+15550001111","approved":"true","contact_id":"c-1"}]})", "Unapproved contact link"},
      {R"({"links":["+15550001111"]})", "Unapproved contact link"},
      {R"({"links":[{"approved":true,"contact_id":"c-1"}]})", "Missing handle"},
      {R"({"links":[{"handle":"+15550001111","approved":true,"contact_id":7}]})", "Missing contact_id"},
      // Repeated, even for a handle no group has.
      {R"({"links":[{"handle":"+15559999999","approved":true,"contact_id":"c-1"},)"
       R"({"handle":"+15559999999","approved":true,"contact_id":"c-1"}]})",
       "Ambiguous contact link"},
      {R"({"link":[]})", "Missing links list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    links(c.reply);
    expect_failure(review({"groups"}), c.message);
  }
}

TEST_F(ReviewTest, GroupHistoryTakesTheChatWordAsDataAndRefusesDirectChats) {
  // A GUID that begins with "-" is still the chat word.
  const testkit::Chat group = chat.group_chat({"+15550001111", "+15550002222"}, "-");
  ASSERT_EQ(group.guid.front(), '-');
  chat.message(group, {{"guid", "in"}, {"text", "hello"}, {"date", 700'000'001}});
  // An outgoing message with handle_id 0 prints outgoing true and a null sender.
  chat.message(group,
               {{"guid", "out"}, {"text", "hi all"}, {"is_from_me", 1}, {"handle_id", 0}, {"date", 700'000'002}});
  expect_output(review({"group-history", group.guid, "loc-1"}), tidewick::compact(Json{{"messages",
                                                                                        {{{"at", unix_ms(700'000'001)},
                                                                                          {"attachments", 0},
                                                                                          {"body", "hello"},
                                                                                          {"id", "in"},
                                                                                          {"outgoing", false},
                                                                                          {"sender", "+15550001111"}},
                                                                                         {{"at", unix_ms(700'000'002)},
                                                                                          {"attachments", 0},
                                                                                          {"body", "hi all"},
                                                                                          {"id", "out"},
                                                                                          {"outgoing", true},
                                                                                          {"sender", nullptr}}}}}));

  const testkit::Chat direct = chat.direct_chat("+15550003333");
  // A direct chat's GUID is refused, and so is a GUID that matches no chat; neither reaches the
  // service.
  expect_failure(review({"group-history", direct.guid, "loc-1"}), "Select an existing Messages group");
  expect_failure(review({"group-history", "iMessage;+;chat999", "loc-1"}), "Messages group unavailable or ambiguous");
  EXPECT_TRUE(service_requests().empty());
}

// The handle is given as "5550001111" and "+1 (555) 000-1111" but settings are kept under
// +15550001111. The steps share one store, so each outcome depends on the ones before.
TEST_F(ReviewTest, ReplyRouteReadsAndChangesTheRouteOfTheNormalisedHandle) {
  const testkit::Chat imessage = chat.direct_chat("+15550001111");
  const testkit::Chat sms = chat.direct_chat("+15550001111", "SMS");
  const testkit::Chat someone_else = chat.direct_chat("+15550002222");
  // Only this handle's chats are listed, in byte order (SMS before iMessage). lastSender is null
  // because neither chat has a sent message.
  expect_output(
      review({"reply-route", "5550001111", "loc-1"}),
      tidewick::compact(Json{
          {"chats", {{{"id", sms.guid}, {"lastSender", nullptr}}, {{"id", imessage.guid}, {"lastSender", nullptr}}}},
          {"iMessageOnly", false},
          {"selected", nullptr}}));
  struct Step {
    std::string choice;
    std::string outcome;  // an error, or the "selected" chat ("null" for none) and "/only" when iMessage-only
  };
  // The imessage-only mark needs a pinned iMessage chat, and pinning SMS is refused while the mark
  // is set. allow-carrier removes only the mark. A GUID of another handle, or one with a leading
  // dash, is unavailable. automatic clears the pin.
  const Step steps[] = {
      {sms.guid, sms.guid},
      {"imessage-only", "Choose an iMessage conversation before enabling iMessage only"},
      {imessage.guid, imessage.guid},
      {"imessage-only", imessage.guid + "/only"},
      {sms.guid, "iMessage only requires an iMessage conversation"},
      {"allow-carrier", imessage.guid},
      {someone_else.guid, "Selected reply conversation is unavailable for this recipient"},
      {"-" + imessage.guid, "Selected reply conversation is unavailable for this recipient"},
      {"automatic", "null"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.choice);
    const RunResult result = review({"reply-route", "+1 (555) 000-1111", "loc-1", step.choice});
    if (result.exit_status != 0) {
      expect_failure(result, step.outcome);
      continue;
    }
    // The route is reduced to the pinned GUID, or "null", plus "/only" when iMessageOnly is true,
    // so it can be compared with one string.
    const Json route = tidewick::parse_json(result.out);
    std::string seen = route["selected"].is_null() ? "null" : route["selected"].get<std::string>();
    if (route["iMessageOnly"] == true) seen += "/only";
    EXPECT_EQ(seen, step.outcome);
  }
  // The final allow-carrier and automatic steps left neither a pin nor a mark.
  EXPECT_EQ(state().reply_preferences("loc-1", "+15550001111"), store::ReplyPreferences{});
  EXPECT_TRUE(service_requests().empty());
}

// messages-chat prints a chat's identifier only when no other chat shares it ignoring letter case,
// and only when it is not blank.
TEST_F(ReviewTest, MessagesChatOpensOnlyAnUnambiguousIdentifier) {
  const testkit::Chat plain = chat.direct_chat("+15550001111");
  const testkit::Chat dashed = chat.direct_chat("+15550002222", "-");
  const testkit::Chat lower = chat.direct_chat("ann@example.com");
  // This SMS chat's identifier differs from lower's only in case, so lower becomes ambiguous.
  chat.direct_chat("Ann@Example.com", "SMS");
  chat.insert("chat", {{"guid", "iMessage;-;blank"}, {"chat_identifier", " "}});
  expect_output(review({"messages-chat", plain.guid, "loc-1"}), R"({"identifier":"+15550001111"})");
  expect_output(review({"messages-chat", dashed.guid, "loc-1"}), R"({"identifier":"+15550002222"})");
  // A shared identifier, a blank one and an unknown GUID all fail with the same message.
  for (const std::string& guid : {lower.guid, std::string("iMessage;-;blank"), std::string("iMessage;-;nobody")}) {
    expect_failure(review({"messages-chat", guid, "loc-1"}), "Messages conversation could not be opened unambiguously");
  }
}
