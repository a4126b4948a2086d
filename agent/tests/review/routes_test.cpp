// Reply routes: which direct chats can answer a handle, the chat look-ups of
// the sending code, and the review action that pins a chat or marks a handle
// iMessage-only.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "agent/src/review/routes.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "testing/checks.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"

using messages::Messages;
using testkit::Chat;
using testkit::Columns;
using testkit::message_of;
using testkit::MessagesDb;
using Strings = std::vector<std::string>;

namespace {

// The phone handle in the normalised form the route functions take.
constexpr const char* kPhone = "+15550001111";

// A chat row with any GUID and identifier, joined to the given handle rows.
void add_chat(MessagesDb& db, const std::string& guid, testkit::Value identifier,
              const std::vector<std::int64_t>& handles) {
  // Only guid and chat_identifier are set, so a test can build rows that direct_chat would never
  // produce.
  const std::int64_t chat = db.insert("chat", {{"guid", guid}, {"chat_identifier", std::move(identifier)}});
  for (std::int64_t handle : handles) db.insert("chat_handle_join", {{"chat_id", chat}, {"handle_id", handle}});
}

// Columns of an outgoing, sent message; the caller's columns are appended after the two flags.
Columns sent(Columns more) {
  Columns columns = {{"is_from_me", 1}, {"is_sent", 1}};
  columns.insert(columns.end(), more.begin(), more.end());
  return columns;
}

}  // namespace

// ---- candidates ----

TEST(RouteCandidates, PhoneHandleGetsEveryDirectChatOfItsOwnInByteOrder) {
  // A candidate's GUID must have the direct mark ";-;" and an identifier after it. The chat must
  // join exactly one participant whose normalised address is the handle. Results are sorted by
  // byte order.
  MessagesDb db;
  const Chat imessage = db.direct_chat(kPhone, "iMessage");
  db.direct_chat(kPhone, "SMS");
  // Stored in another spelling: the participant still normalises to the handle.
  add_chat(db, "RCS;-;+15550001111", kPhone, {db.handle("(555) 000-1111", "RCS")});
  // Never candidates, though their identifier is the handle's:
  add_chat(db, "iMessage;+;+15550001111", kPhone, {imessage.handles.front()});            // group mark
  add_chat(db, "iMessageLite;-;+15550001111", kPhone, {db.handle("+15550002222", "x")});  // someone else
  add_chat(db, "iMessage;-;pair", kPhone, {imessage.handles.front(), db.handle("+15550003333")});
  add_chat(db, "nosemicolon", kPhone, {imessage.handles.front()});
  add_chat(db, "SMS;-", kPhone, {imessage.handles.front()});  // no identifier after the mark
  db.direct_chat("+15550002222");

  auto reader = Messages::open_file(db.path());
  // "RCS" < "SMS" < "iMessage" by bytes, which gives this order.
  EXPECT_EQ(reader.route_candidates(kPhone),
            (Strings{"RCS;-;+15550001111", "SMS;-;+15550001111", "iMessage;-;+15550001111"}));
  // An unknown handle yields an empty list, not an error.
  EXPECT_EQ(reader.route_candidates("+15550009999"), Strings{});
}

// For an email handle only iMessage-service chats qualify; the iMessageLite and SMS chats of the
// same address do not.
TEST(RouteCandidates, EmailHandleIsAnsweredOverIMessageOnly) {
  MessagesDb db;
  db.direct_chat("person@example.com", "iMessage");
  db.direct_chat("person@example.com", "iMessageLite");
  db.direct_chat("person@example.com", "SMS");
  // Service, identifier and participant in other letter cases still match.
  add_chat(db, "IMESSAGE;-;Person@Example.com", "Person@Example.COM", {db.handle(" Person@Example.com ")});

  auto reader = Messages::open_file(db.path());
  // "IMESSAGE" sorts before "iMessage" by bytes.
  EXPECT_EQ(reader.route_candidates("person@example.com"),
            (Strings{"IMESSAGE;-;Person@Example.com", "iMessage;-;person@example.com"}));
}

TEST(RouteCandidates, SameChatTwiceIsAmbiguous) {
  // The real schema keeps chat GUIDs unique; a damaged database may not.
  testkit::TempDir temp;
  const auto path = temp.path() / "chat.db";
  {
    // A bare schema built by hand, because the fixture's chat GUIDs are unique.
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::milliseconds(100));
    db.execute(
        "CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);"
        "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, guid TEXT, chat_identifier TEXT);"
        "CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);"
        "INSERT INTO handle VALUES(1,'+15550001111'),(2,'+15550002222'),(3,'+15550003333');"
        "INSERT INTO chat VALUES(1,'SMS;-;+15550001111','+15550001111'),(2,'SMS;-;+15550001111','+15550001111');"
        "INSERT INTO chat_handle_join VALUES(1,1),(2,1);"
        // Only one of these two copies passes the tests, so it is no ambiguity.
        "INSERT INTO chat VALUES(3,'iMessage;-;+15550002222','+15550002222'),"
        "(4,'iMessage;-;+15550002222','+15550002222');"
        "INSERT INTO chat_handle_join VALUES(3,2),(4,3);");
  }
  auto reader = Messages::open_file(path);
  // Rows 1 and 2 share a GUID and both qualify, so the look-up throws rather than pick one.
  EXPECT_EQ(message_of([&] { reader.route_candidates(kPhone); }), "Ambiguous Messages conversation");
  // Row 4 joins handle 3, not this handle, so only row 3 qualifies and nothing is ambiguous.
  EXPECT_EQ(reader.route_candidates("+15550002222"), Strings{"iMessage;-;+15550002222"});
}

// validate_route accepts only a GUID that route_candidates gives for the handle. A GUID that
// differs only in letter case ("sms" vs "SMS") or is empty is rejected.
TEST(ValidateRoute, OnlyACandidateOfTheHandleIsValid) {
  MessagesDb db;
  const Chat sms = db.direct_chat(kPhone, "SMS");
  const Chat other = db.direct_chat("+15550002222");
  const Chat group = db.group_chat({kPhone, "+15550003333"});
  auto reader = Messages::open_file(db.path());

  // message_of yields "(no error)" when the call does not throw.
  EXPECT_EQ(message_of([&] { reader.validate_route(kPhone, sms.guid); }), "(no error)");
  for (const std::string& guid : {other.guid, group.guid, std::string("sms;-;+15550001111"), std::string()}) {
    EXPECT_EQ(message_of([&] { reader.validate_route(kPhone, guid); }),
              "Selected reply conversation is unavailable for this recipient")
        << guid;
  }
}

// ---- look-ups for sending ----

TEST(OpenChatIdentifier, OnlyAnIdentifierNoOtherChatSharesOpens) {
  // open_chat_identifier returns a chat's identifier as stored, but only when the GUID exists, the
  // identifier is not blank or NULL, and no other chat's identifier equals it ignoring case.
  MessagesDb db;
  add_chat(db, "iMessage;-;Person@Example.com", "Person@Example.com", {});
  add_chat(db, "iMessage;-;blank", " \t", {});
  add_chat(db, "iMessage;-;null", nullptr, {});
  // Two chats whose identifiers differ only in letter case, and the usual
  // iMessage and SMS pair of one phone number.
  add_chat(db, "iMessage;-;shared@example.com", "shared@example.com", {});
  add_chat(db, "iMessageLite;-;shared@example.com", "Shared@Example.com", {});
  const Chat imessage = db.direct_chat(kPhone, "iMessage");
  db.direct_chat(kPhone, "SMS");
  auto reader = Messages::open_file(db.path());

  EXPECT_EQ(reader.open_chat_identifier("iMessage;-;Person@Example.com"), "Person@Example.com");
  for (const std::string guid : {"iMessage;-;unknown", "iMessage;-;blank", "iMessage;-;null",
                                 "iMessage;-;shared@example.com", "iMessageLite;-;shared@example.com"}) {
    EXPECT_EQ(message_of([&] { reader.open_chat_identifier(guid); }),
              "Messages conversation could not be opened unambiguously")
        << guid;
  }
  // The iMessage and SMS chats of one phone share the identifier, so even the iMessage GUID fails.
  EXPECT_EQ(message_of([&] { reader.open_chat_identifier(imessage.guid); }),
            "Messages conversation could not be opened unambiguously");
}

// reply_service gives the service of the chat's newest outgoing, sent, error-free message that is
// not a reaction. An unknown GUID, an empty chat or a chat with only incoming messages give
// nullopt.
TEST(ReplyService, NewestSentErrorFreeOutgoingMessageThatIsNoReaction) {
  MessagesDb db;
  const Chat chat = db.direct_chat(kPhone, "iMessage");
  const Chat quiet = db.direct_chat(kPhone, "SMS");
  db.message(quiet, {{"is_from_me", 0}, {"service", "SMS"}});
  auto reader = Messages::open_file(db.path());
  EXPECT_EQ(reader.reply_service(chat.guid), std::nullopt);
  EXPECT_EQ(reader.reply_service(quiet.guid), std::nullopt);
  EXPECT_EQ(reader.reply_service("iMessage;-;unknown"), std::nullopt);

  // Each row is added in turn; the answer is checked after each.
  struct Step {
    const char* name;
    Columns columns;
    std::optional<std::string> expected;
  };
  // Each step adds one row to chat and re-reads the answer. Dates 15 through 33 never beat the
  // date-20 SMS row, either being older or being filtered out. At equal dates the later row wins.
  // A NULL reaction type counts as no reaction. When the newest qualifying row has no service the
  // result is nullopt, not an older service.
  const Step steps[] = {
      {"first sent", sent({{"date", 10}, {"service", "iMessage"}}), "iMessage"},
      {"newer sent", sent({{"date", 20}, {"service", "SMS"}}), "SMS"},
      {"older sent", sent({{"date", 15}, {"service", "RCS"}}), "SMS"},
      {"failed", sent({{"date", 30}, {"service", "RCS"}, {"error", 5}}), "SMS"},
      {"not sent", {{"is_from_me", 1}, {"is_sent", 0}, {"date", 31}, {"service", "RCS"}}, "SMS"},
      {"incoming", {{"is_from_me", 0}, {"is_sent", 1}, {"date", 32}, {"service", "RCS"}}, "SMS"},
      {"reaction", sent({{"date", 33}, {"service", "RCS"}, {"associated_message_type", 2000}}), "SMS"},
      {"newest", sent({{"date", 40}, {"service", "iMessage"}}), "iMessage"},
      {"same date, later row", sent({{"date", 40}, {"service", "RCS"}}), "RCS"},
      {"no reaction type", sent({{"date", 50}, {"service", "iMessageLite"}, {"associated_message_type", nullptr}}),
       "iMessageLite"},
      {"no service", sent({{"date", 60}, {"service", nullptr}}), std::nullopt},
  };
  for (const Step& step : steps) {
    db.message(chat, step.columns);
    EXPECT_EQ(reader.reply_service(chat.guid), step.expected) << step.name;
  }
}

TEST(IsIMessageChat, OnlyTheServicePartCounts) {
  struct Case {
    const char* guid;
    bool expected;
  };
  // The service part before the first ';' must equal iMessage or iMessageLite ignoring case, so
  // "iMessage;" passes while "iMessage" (no ';') and "iMessages" fail.
  const Case cases[] = {
      {"iMessage;-;+15550001111", true},
      {"IMESSAGE;+;chat123", true},
      {"imessagelite;-;a@example.com", true},
      {"iMessageLite;+;chat1", true},
      {"iMessage;", true},
      {"SMS;-;+15550001111", false},
      {"RCS;-;+15550001111", false},
      {"iMessages;-;x", false},
      {"iMessage", false},
      {";-;iMessage", false},
      {"", false},
      {"iMessage Lite;-;x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(routes::is_imessage_chat(c.guid), c.expected) << c.guid;
}

// ---- the review action ----

namespace {

constexpr const char* kLocation = "loc-1";

// Members are initialised in declaration order, and the initialiser list reads db and temp. So db
// must stay above the three Chat members, and temp above store.
class ReviewRoutes : public ::testing::Test {
 protected:
  ReviewRoutes()
      : imessage(db.direct_chat(kPhone, "iMessage")),
        sms(db.direct_chat(kPhone, "SMS")),
        other(db.direct_chat("+15550002222")),
        store(store::Store::open(temp.path() / "review.sqlite")) {
    // The iMessage chat gets one sent message with a caller id, so the listing shows it as that
    // chat's lastSender.
    db.message(imessage, sent({{"destination_caller_id", "me@example.com"}}));
  }

  // Opens a fresh reader on each call, so rows added after construction are seen.
  tidewick::Json review(std::optional<std::string_view> choice) {
    auto reader = Messages::open_file(db.path());
    return routes::review(reader, store, kLocation, kPhone, choice);
  }
  store::ReplyPreferences preferences(const char* location = kLocation) {
    return store.reply_preferences(location, kPhone);
  }

  MessagesDb db;
  Chat imessage;
  Chat sms;
  Chat other;
  testkit::TempDir temp;
  store::Store store;
};

}  // namespace

// A listing without a choice reads the preferences but writes none.
TEST_F(ReviewRoutes, WithoutAChoiceListsTheChatsAndChangesNothing) {
  EXPECT_EQ(tidewick::compact(review(std::nullopt)),
            R"({"chats":[{"id":"SMS;-;+15550001111","lastSender":null},)"
            R"({"id":"iMessage;-;+15550001111","lastSender":"me@example.com"}],"iMessageOnly":false,"selected":null})");

  // A pinned chat that is no longer a candidate is still shown as selected.
  store.set_reply_route(kLocation, kPhone, other.guid);
  store.set_imessage_only(kLocation, kPhone, true);
  const tidewick::Json listed = review(std::nullopt);
  EXPECT_EQ(listed["selected"], other.guid);
  EXPECT_EQ(listed["iMessageOnly"], true);
  EXPECT_EQ(listed["chats"].size(), 2u);
  // The listing left the pin on a non-candidate chat and the mark untouched.
  EXPECT_EQ(preferences(), (store::ReplyPreferences{other.guid, true}));
}

TEST_F(ReviewRoutes, ChoicesChangeThePinAndTheMarkOrFailWithoutChange) {
  // Another location's settings for the same handle are never touched.
  store.set_reply_route("loc-2", kPhone, sms.guid);
  store.set_imessage_only("loc-2", kPhone, true);

  // The steps run in order on one store; each leaves these preferences.
  struct Step {
    std::string choice;
    std::string error;  // "(no error)" on success
    std::optional<std::string> selected;
    bool imessage_only;
  };
  const std::string ok = "(no error)";
  const std::string unavailable = "Selected reply conversation is unavailable for this recipient";
  const std::string needs_imessage = "iMessage only requires an iMessage conversation";
  const std::string choose_first = "Choose an iMessage conversation before enabling iMessage only";
  // Traced in order: imessage-only succeeds while nothing is pinned. Pinning SMS then fails
  // because the mark is set, and allow-carrier removes it. Once SMS is pinned, imessage-only fails
  // until the iMessage chat is pinned. automatic clears the pin but keeps the mark, so
  // "Automatic", taken as a GUID, fails on the mark before its candidacy is checked. With the mark
  // gone, "automatic " fails as unavailable.
  const Step steps[] = {
      {"automatic", ok, std::nullopt, false},
      {"imessage-only", ok, std::nullopt, true},
      {"imessage-only", ok, std::nullopt, true},
      {sms.guid, needs_imessage, std::nullopt, true},
      {"allow-carrier", ok, std::nullopt, false},
      {sms.guid, ok, sms.guid, false},
      {"imessage-only", choose_first, sms.guid, false},
      {other.guid, unavailable, sms.guid, false},
      {"iMessage;-;+15550009999", unavailable, sms.guid, false},
      {imessage.guid, ok, imessage.guid, false},
      {"imessage-only", ok, imessage.guid, true},
      {"allow-carrier", ok, imessage.guid, false},
      {"imessage-only", ok, imessage.guid, true},
      {"automatic", ok, std::nullopt, true},
      // Choice words are matched exactly; anything else is a chat to pin.
      {"Automatic", needs_imessage, std::nullopt, true},
      {"allow-carrier", ok, std::nullopt, false},
      {"automatic ", unavailable, std::nullopt, false},
  };
  for (const Step& step : steps) {
    std::optional<tidewick::Json> output;
    // A failing choice must leave the preferences from the previous step.
    EXPECT_EQ(message_of([&] { output = review(step.choice); }), step.error) << step.choice;
    EXPECT_EQ(preferences(), (store::ReplyPreferences{step.selected, step.imessage_only})) << step.choice;
    if (output) {
      EXPECT_EQ((*output)["selected"], step.selected ? tidewick::Json(*step.selected) : tidewick::Json(nullptr));
      EXPECT_EQ((*output)["iMessageOnly"], step.imessage_only) << step.choice;
    }
    // Success or failure, no transaction may stay open.
    EXPECT_FALSE(store.in_transaction()) << step.choice;
  }
  // Every step used loc-1, so loc-2's pin and mark are unchanged.
  EXPECT_EQ(preferences("loc-2"), (store::ReplyPreferences{sms.guid, true}));
}

TEST_F(ReviewRoutes, AFailedListingUndoesTheChange) {
  // The SMS chat's newest sent message names an impossible sender address.
  db.message(sms, sent({{"destination_caller_id", "not an address"}}));
  // The listing runs after the change, so both a mark and a pin reach the bad SMS row.
  for (const std::string choice : {"imessage-only", "iMessage;-;+15550001111"}) {
    EXPECT_EQ(message_of([&] { review(choice); }), "Messages receipt sender is invalid") << choice;
    // The error from the listing rolls back the change it followed.
    EXPECT_EQ(preferences(), store::ReplyPreferences{}) << choice;
    EXPECT_FALSE(store.in_transaction());
  }
}
