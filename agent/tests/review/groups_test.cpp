// The group chat readers on Messages databases built from the real schema, and
// the group reply request and status words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "agent/src/review/groups.hpp"
#include "testing/checks.hpp"
#include "testing/messages_db.hpp"

using messages::Messages;
using testkit::Chat;
using testkit::message_of;
using testkit::MessagesDb;
using testkit::Value;
using tidewick::Json;

namespace {

// A fresh reader is opened on the fixture's file, so it sees the rows written before the call.
Messages reader(const MessagesDb& db) { return Messages::open_file(db.path()); }

// The "body" of each history entry, in order.
std::vector<std::string> bodies(const Json& history) {
  // Uses at, so a missing "messages" key or "body" field throws and fails the test instead of
  // being skipped.
  std::vector<std::string> out;
  for (const Json& entry : history.at("messages")) out.push_back(entry.at("body"));
  return out;
}

}  // namespace

TEST(GroupReaders, GroupsListEveryGroupWithItsParticipantsByAddress) {
  MessagesDb db;
  // The participants are given out of order, but the expected list has them in ascending order.
  const Chat first = db.group_chat({"+15550002222", "+15550001111"});
  // The direct chat must not show up; only group chats are listed.
  db.direct_chat("+15550003333");
  const Chat bare = db.group_chat({});
  // The first group is named "Team" and the second has its name cleared, which reads as nullopt; a
  // group with no participants still appears, with an empty list.
  db.db().execute("UPDATE chat SET display_name='Team' WHERE ROWID=" + std::to_string(first.rowid) +
                  ";UPDATE chat SET display_name=NULL WHERE ROWID=" + std::to_string(bare.rowid));
  const std::vector<messages::Group> expected = {
      {first.rowid, first.guid, "Team", {"+15550001111", "+15550002222"}},
      {bare.rowid, bare.guid, std::nullopt, {}},
  };
  EXPECT_EQ(reader(db).groups(), expected);
}

TEST(GroupReaders, OneBadParticipantFailsTheWholeList) {
  struct Case {
    const char* damage;
    const char* message;
  };
  // An address of only spaces counts as missing. A join row to handle 999, which has no handle
  // row, gives a NULL column; either fault fails the whole groups() call rather than dropping one
  // participant.
  const Case cases[] = {
      {"UPDATE handle SET id='  ' WHERE ROWID=(SELECT MIN(ROWID) FROM handle)", "Missing group participant address"},
      // A participant row whose handle row is gone.
      {"INSERT INTO chat_handle_join(chat_id,handle_id) VALUES((SELECT MIN(ROWID) FROM chat),999)",
       "Column 3 holds NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    MessagesDb db;
    db.group_chat({"+15550001111", "+15550002222"});
    db.db().execute(c.damage);
    EXPECT_EQ(message_of([&] { reader(db).groups(); }), c.message);
  }
}

TEST(GroupReaders, GroupIdAcceptsOnlyAnExistingGroupGuid) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  const Chat direct = db.direct_chat("+15550003333");
  Messages messages = reader(db);
  // A group's guid maps to its chat rowid.
  EXPECT_EQ(messages.group_id(group.guid), group.rowid);
  struct Case {
    std::string guid;
    const char* message;
  };
  // Direct chats, malformed guids and the empty string fail as "select an existing group";
  // well-formed group guids with no match, or with another service prefix, fail as unavailable or
  // ambiguous.
  const Case cases[] = {
      {direct.guid, "Select an existing Messages group"},
      {"chat123", "Select an existing Messages group"},
      {"iMessage;++;chat1", "Select an existing Messages group"},
      {"", "Select an existing Messages group"},
      {"iMessage;+;chat999", "Messages group unavailable or ambiguous"},
      {"SMS;+;" + group.identifier, "Messages group unavailable or ambiguous"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { messages.group_id(c.guid); }), c.message) << c.guid;
  }
}

TEST(GroupReaders, HistoryHoldsTheFiftyNewestOldestFirst) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  // Sixty messages whose dates run (i + 1) / 2 = 1, 1, 2, 2, …, so each pair ties on date and row
  // order decides.
  for (int i = 1; i <= 60; ++i) {
    // Pairs of messages share a date, so the row id decides between them.
    db.message(group, {{"text", std::to_string(i)}, {"date", std::int64_t{700'000'000} + (i + 1) / 2}});
  }
  std::vector<std::string> expected;
  // Only the newest fifty, 11 to 60, are returned, listed oldest first.
  for (int i = 11; i <= 60; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(bodies(reader(db).group_history(group.guid)), expected);
}

TEST(GroupReaders, HistoryEntriesCarryReactionsSendersAndAttachments) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  const std::int64_t photo = db.message(
      group, {{"guid", "TARGET"}, {"text", "see you"}, {"handle_id", group.handles[1]}, {"date", 700'000'001}});
  db.attachment(photo, "~/Library/Messages/Attachments/a.jpg");
  // A type 2000 reaction aimed at "p:0/TARGET", sent from this device with handle 0, gets an entry
  // of its own.
  db.message(group, {{"guid", "LOVE"},
                     {"associated_message_type", 2000},
                     {"associated_message_guid", "p:0/TARGET"},
                     {"is_from_me", 1},
                     {"handle_id", 0},
                     {"date", 700'000'002}});
  // A type 3008 row still appears, but with an empty body; its text column is not used.
  db.message(group, {{"guid", "GONE"}, {"associated_message_type", 3008}, {"text", "ignored"}, {"date", 700'000'003}});

  const Json history = reader(db).group_history(group.guid);
  ASSERT_EQ(history.at("messages").size(), 3u);
  // at is apple_time_ms of the date column, attachments is a count, and id is the message guid.
  EXPECT_EQ(history["messages"][0], (Json{{"at", messages::apple_time_ms(700'000'001)},
                                          {"attachments", 1},
                                          {"body", "see you"},
                                          {"id", "TARGET"},
                                          {"outgoing", false},
                                          {"sender", "+15550002222"}}));
  // The reaction's body quotes its target's text in curly quotes after "Loved".
  EXPECT_EQ(bodies(history), (std::vector<std::string>{"see you", "Loved \u201Csee you\u201D", ""}));
  EXPECT_EQ(history["messages"][1]["outgoing"], true);
  // An outgoing entry has a null sender.
  EXPECT_EQ(history["messages"][1]["sender"], nullptr);
}

TEST(GroupReaders, HistoryPassesOverRowsThatCannotBeRead) {
  // Each row breaks one column: is_from_me outside 0 and 1, a zero, NULL or text date, an
  // attributedBody that is not an archive, invalid UTF-8 text, text stored as a blob, a NULL guid,
  // or a type 2006 reaction without an emoji.
  const testkit::Columns damaged[] = {
      {{"is_from_me", 2}},
      {{"text", "x"}, {"date", 0}},
      {{"text", "x"}, {"date", nullptr}},
      {{"text", "x"}, {"date", "soon"}},
      {{"text", nullptr}, {"attributedBody", Value::blob("not an archive")}},
      {{"text", "bad \xFF utf-8"}},
      {{"text", Value::blob("hello")}},
      {{"guid", nullptr}},
      {{"associated_message_type", 2006}, {"associated_message_emoji", nullptr}},
  };
  testkit::MessagesDbOptions options;
  // The fixture schema must allow a NULL guid for that case to be stored.
  options.nullable_guid = true;
  MessagesDb db(options);
  // Each damaged row gets its own group between a good "before" and "after", so one bad row cannot
  // hide another.
  std::vector<Chat> groups;  // one per damaged row, between two good ones
  for (const testkit::Columns& columns : damaged) {
    const std::string n = std::to_string(groups.size());
    groups.push_back(db.group_chat({"a" + n + "@example.com", "b" + n + "@example.com"}));
    db.message(groups.back(), {{"text", "before"}});
    db.message(groups.back(), columns);
    db.message(groups.back(), {{"text", "after"}});
  }
  Messages messages = reader(db);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the damaged row is dropped; the history call itself does not fail.
    EXPECT_EQ(bodies(messages.group_history(groups[i].guid)), (std::vector<std::string>{"before", "after"}));
  }
}

TEST(GroupReaders, FindGroupTextGuidLooksAboveTheBaselineOnly) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  const Chat other = db.group_chat({"+15550003333", "+15550004444"});
  // before is OLD's rowid, and the search covers only rows above it, so OLD is never found even
  // though its text matches.
  const std::int64_t before = db.message(group, {{"guid", "OLD"}, {"text", "On my way"}, {"is_from_me", 1}});
  db.message(group, {{"guid", "THEIRS"}, {"text", "On my way"}});
  db.message(other, {{"guid", "ELSEWHERE"}, {"text", "On my way"}, {"is_from_me", 1}});
  Messages messages = reader(db);
  // THEIRS is not from me and ELSEWHERE is in another chat, so nothing qualifies and the result is
  // nullopt.
  EXPECT_EQ(messages.find_group_text_guid(group.rowid, "On my way", before), std::nullopt);

  db.message(group, {{"guid", "OTHER"}, {"text", "Running late"}, {"is_from_me", 1}});
  db.message(group, {{"guid", "MINE"}, {"text", " On my way\n"}, {"is_from_me", 1}});
  // Whitespace around the text is trimmed on both sides before comparing, so " On my way\n"
  // matches "On my way  ", while "Running late" does not.
  EXPECT_EQ(messages.find_group_text_guid(group.rowid, "On my way  ", before), "MINE");

  db.message(group, {{"guid", "AGAIN"}, {"text", "On my way"}, {"is_from_me", 1}});
  // A second matching row from me above the baseline makes the search an error instead of picking
  // either guid.
  EXPECT_EQ(message_of([&] { messages.find_group_text_guid(group.rowid, "On my way", before); }),
            "Ambiguous group receipt");
}

TEST(GroupReaders, FindGroupTextGuidRefusesAMatchInSeveralChats) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  const Chat other = db.group_chat({"+15550003333", "+15550004444"});
  const std::int64_t shared = db.message(group, {{"guid", "SHARED"}, {"text", "hello"}, {"is_from_me", 1}});
  // The message is also joined to the other chat, so the match is refused even though it sits in
  // this group.
  db.join(other, shared);
  EXPECT_EQ(message_of([&] { reader(db).find_group_text_guid(group.rowid, "hello", 0); }), "Ambiguous group receipt");
}

TEST(GroupReaders, FindGroupTextGuidStopsAfterOneHundredRows) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  db.message(group, {{"guid", "HIT"}, {"text", "sent"}, {"is_from_me", 1}});
  // HIT plus 99 fillers is 100 rows above baseline 0, still within the limit.
  for (int i = 0; i < 99; ++i) db.message(group, {{"text", "filler"}, {"is_from_me", 1}});
  Messages messages = reader(db);
  EXPECT_EQ(messages.find_group_text_guid(group.rowid, "sent", 0), "HIT");
  // The 101st row makes the whole search fail, even though HIT is among the rows.
  db.message(group, {{"text", "one too many"}, {"is_from_me", 1}});
  EXPECT_EQ(message_of([&] { messages.find_group_text_guid(group.rowid, "sent", 0); }),
            "Group receipt search exceeded its row limit");
}

TEST(GroupReaders, ParticipantsAreTheHandlesOfTheChat) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550002222", "+15550001111"});
  Messages messages = reader(db);
  // The result comes in no promised order, so it is sorted before comparing.
  std::vector<std::string> found = groups::participants(messages, group.rowid);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"+15550001111", "+15550002222"}));
  // A join row to the missing handle 999 fails here too, with a NULL column error.
  db.insert("chat_handle_join", {{"chat_id", group.rowid}, {"handle_id", 999}});
  EXPECT_EQ(message_of([&] { groups::participants(messages, group.rowid); }), "Column 0 holds NULL");
}

TEST(GroupReply, ReadsExactlyTheThreeKeys) {
  // Fields are requestId, members and text; text keeps its surrounding spaces.
  const groups::GroupReply expected{"ABC", {"+15550001111", "a@b.c"}, " hi "};
  EXPECT_EQ(groups::GroupReply::parse(R"({"text":" hi ","members":["+15550001111","a@b.c"],"requestId":"ABC"})"),
            expected);
  struct Case {
    const char* json;
    const char* message;
  };
  // Parsing is strict: unknown or repeated keys fail, all three keys are required, requestId and
  // every member must be strings, members must be an array, and the array form is refused.
  const Case cases[] = {
      {R"({"requestId":"A","members":[],"text":"t","extra":1})", "unknown field `extra`"},
      {R"({"requestId":"A","text":"t"})", "missing field `members`"},
      {R"({"requestId":"A","members":[],"text":"t","text":"u"})", "duplicate key \"text\""},
      {R"({"requestId":1,"members":[],"text":"t"})", "invalid type: number, expected a string for `requestId`"},
      {R"({"requestId":"A","members":["x",2],"text":"t"})", "invalid type: number, expected a string for `members`"},
      {R"({"requestId":"A","members":"x","text":"t"})", "invalid type: string, expected a sequence for `members`"},
      {R"(["A",[],"t"])", "invalid type: array, expected struct GroupReply"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { groups::GroupReply::parse(c.json); }), c.message) << c.json;
  }
  // message_of yields "(no error)" when nothing is thrown, so this only demands that truncated
  // JSON fails somehow.
  EXPECT_NE(message_of([&] { groups::GroupReply::parse(R"({"requestId":"A")"); }), "(no error)");
}

TEST(GroupReply, StatusLabels) {
  using receipts::Status;
  // delivered and read both collapse to "sent"; the other statuses keep their own names.
  const std::pair<Status, const char*> cases[] = {
      {Status::not_sent, "not_sent"}, {Status::sent, "sent"},     {Status::delivered, "sent"},
      {Status::read, "sent"},         {Status::failed, "failed"}, {Status::unknown, "unknown"},
  };
  for (const auto& [status, label] : cases) EXPECT_EQ(groups::status_label(status), label) << label;
}
