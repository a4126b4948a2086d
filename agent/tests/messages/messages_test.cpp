// The Messages database reader on databases built from the real schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/src/messages/messages.hpp"
#include "agent/src/receipts.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "testing/attributed_body.hpp"
#include "testing/checks.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using messages::Filter;
using messages::Message;
using messages::Messages;
using messages::ReadFailure;
using messages::RowResult;
using testkit::Chat;
using testkit::MessagesDb;
using testkit::Value;

using testkit::message_of;

namespace {

// Each call opens a new reader through open_file on the fixture's database path, so a test that
// calls it twice gets two separate readers.
Messages reader(const MessagesDb& db) { return Messages::open_file(db.path()); }

// "row:code" for a failure, "row:text" for a message: one line per entry.
std::vector<std::string> summary(const std::vector<RowResult>& rows) {
  // Keeps the input order, so tests that compare whole vectors also check that the batch is in
  // ascending rowid order and that no rows were added or dropped.
  std::vector<std::string> out;
  for (const RowResult& row : rows) {
    if (const auto* failure = std::get_if<ReadFailure>(&row)) {
      out.push_back(std::to_string(failure->row) + ":" + std::string(failure->code));
    } else {
      const auto& message = std::get<Message>(row);
      out.push_back(std::to_string(message.rowid) + ":" + message.text);
    }
  }
  return out;
}

}  // namespace

// Both before and after rows exist, tip reflects the table as it is now, not as it was when the
// reader was opened.
TEST(MessagesReader, TipIsTheHighestRowOrZero) {
  MessagesDb db;
  auto messages = reader(db);
  // The reader was opened on the empty database before any rows were added, and an empty table
  // gives 0.
  EXPECT_EQ(messages.tip(), 0);
  const Chat chat = db.direct_chat("+15550001111");
  db.message(chat);
  const std::int64_t last = db.message(chat);
  db.loose_message({});  // rows outside any chat count too
  // The loose row gets rowid last + 1, so tip is the highest rowid itself. It also counts a row
  // that joins no chat.
  EXPECT_EQ(messages.tip(), last + 1);
}

// One inbound and one outbound row, each traced through decoding. Dates in seconds and in
// nanoseconds since 2001-01-01 end at the same instant. The outbound row has only an
// attributedBody, no service and two attachments.
TEST(MessagesReader, DecodesAGoodRowIntoEveryField) {
  MessagesDb db;
  const Chat chat = db.direct_chat("(555) 123-4567", "SMS");
  // 700,000,000 s after the 2001 epoch (978,307,200,000 ms) gives 1,678,307,200,000 ms, which is
  // 2023-03-08T20:26:40Z. The surrounding spaces in "  hello  " are trimmed.
  const std::int64_t inbound = db.message(chat, {{"text", "  hello  "}, {"date", 700'000'000}});
  const std::int64_t outbound =
      db.message(chat, {{"text", nullptr},
                        {"attributedBody", Value::blob(testkit::attributed_body("\uFFFCsee pic"))},
                        {"is_from_me", 1},
                        {"date", std::int64_t{700'000'000'123'456'789}},
                        {"service", nullptr}});
  db.attachment(outbound, "~/Library/Messages/Attachments/a.jpg");
  db.attachment(outbound, "~/Library/Messages/Attachments/b.jpg");

  // after_row with bound 0, limit 500 and no upper bound reads every row in rowid order.
  const auto rows = reader(db).read_rows(Filter::after_row, 0, 500, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  // The handle "(555) 123-4567" comes out as "+15551234567", "SMS" becomes "sms", and the last
  // field is 0 because no attachment rows exist.
  Message expected_in{inbound,           chat.rowid, "MSG-1", "inbound",      "2023-03-08T20:26:40+00:00",
                      1'678'307'200'000, "hello",    "sms",   "+15551234567", 0};
  // 700,000,000,123,456,789 ns truncates to 1,678,307,200,123 ms and prints with ".123". The
  // U+FFFC placeholder is dropped and the leading space trimmed. A null service reads as
  // "unknown", and the last field is 2, matching the two attachment rows.
  Message expected_out{outbound,          chat.rowid, "MSG-2",   "outbound",     "2023-03-08T20:26:40.123+00:00",
                       1'678'307'200'123, "see pic",  "unknown", "+15551234567", 2};
  EXPECT_EQ(std::get<Message>(rows[0]), expected_in);
  EXPECT_EQ(std::get<Message>(rows[1]), expected_out);
}

// One good row comes before a run of bad rows and one comes after them. Bad rows either become
// failures with a code or, where the expectation is empty, drop out of the batch silently. The
// final "last" row shows the batch did not stop at the first failure.
TEST(MessagesReader, BatchKeepsReadingPastUnreadableRows) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  const Chat group = db.group_chat({"+15550002222", "+15550003333"});
  const Chat unusable = db.direct_chat("Living Room iPad");
  struct Row {
    testkit::Columns columns;
    const Chat* in = nullptr;
    // A blank guid, a date of zero or below, a non-0/1 sender flag, a blob or invalid UTF-8 text,
    // mistyped columns, an unknown body encoding, a blank 3006 emoji and a null reaction type each
    // get a code. A group chat, a missing or dangling handle and an unusable identifier are left
    // out instead.
    std::string expected;  // empty: left out of the batch
  };
  const std::vector<Row> rows = {
      {{{"text", "first"}}, &chat, "first"},
      {{{"guid", "   "}}, &chat, "malformed_message_record"},
      {{{"text", "zero date"}, {"date", 0}}, &chat, "invalid_message_timestamp"},
      {{{"text", "negative date"}, {"date", -5}}, &chat, "invalid_message_timestamp"},
      {{{"text", "odd sender flag"}, {"is_from_me", 2}}, &chat, "malformed_message_record"},
      {{{"text", Value::blob("blob")}}, &chat, "malformed_message_record"},
      {{{"text", "bad \xFF utf-8"}}, &chat, "malformed_message_record"},
      {{{"text", "date as text"}, {"date", "soon"}}, &chat, "malformed_message_record"},
      {{{"text", "flag as real"}, {"is_from_me", 1.5}}, &chat, "malformed_message_record"},
      {{{"attributedBody", Value::blob("\x01")}}, &chat, "unsupported_text_encoding"},
      {{{"associated_message_type", 3006}, {"associated_message_emoji", " "}}, &chat, "unreadable_reaction"},
      {{{"associated_message_type", nullptr}, {"text", "no type"}}, &chat, "malformed_message_record"},
      {{{"text", "in a group"}}, &group, ""},
      {{{"text", "no sender handle"}, {"handle_id", 0}}, &chat, ""},
      {{{"text", "sender handle is gone"}, {"handle_id", 999}}, &chat, ""},
      {{{"text", "to an unusable identifier"}, {"is_from_me", 1}}, &unusable, ""},
      {{{"text", "last"}}, &chat, "last"},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    // Inserted in order, so the expected ids rise in the same order the batch must return them.
    const std::int64_t id = db.message(*row.in, row.columns);
    if (!row.expected.empty()) expected.push_back(std::to_string(id) + ":" + row.expected);
  }
  EXPECT_EQ(summary(reader(db).read_rows(Filter::after_row, 0, 500, std::nullopt)), expected);
}

// Six rows alternate between chats: even indexes go to a, odd to b. So chat b holds m1, m3 and m5.
TEST(MessagesReader, FiltersBoundsAndLimitsSelectTheRows) {
  MessagesDb db;
  const Chat a = db.direct_chat("+15550001111");
  const Chat b = db.direct_chat("+15550002222");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(db.message(i % 2 ? b : a, {{"text", "m" + std::to_string(i)}}));
  auto messages = reader(db);
  // Strictly after ids[1], with the limit of 2 stopping at ids[3].
  EXPECT_EQ(summary(messages.read_rows(Filter::after_row, ids[1], 2, std::nullopt)),
            (std::vector<std::string>{std::to_string(ids[2]) + ":m2", std::to_string(ids[3]) + ":m3"}));
  // The upper bound ids[3] is inclusive. With a limit of 500 it still yields just m2 and m3.
  EXPECT_EQ(summary(messages.read_rows(Filter::after_row, ids[1], 500, ids[3])),
            (std::vector<std::string>{std::to_string(ids[2]) + ":m2", std::to_string(ids[3]) + ":m3"}));
  // Filter::row selects the single row with that rowid.
  EXPECT_EQ(summary(messages.read_rows(Filter::row, ids[4], 1, std::nullopt)),
            (std::vector<std::string>{std::to_string(ids[4]) + ":m4"}));
  // Filter::chat selects by chat rowid. Even a limit of 100,001 returns only the chat's three
  // rows, in rowid order.
  EXPECT_EQ(summary(messages.read_rows(Filter::chat, b.rowid, 100'001, std::nullopt)),
            (std::vector<std::string>{std::to_string(ids[1]) + ":m1", std::to_string(ids[3]) + ":m3",
                                      std::to_string(ids[5]) + ":m5"}));
}

TEST(MessagesReader, TheUpperBoundLimitsTheRowsScanned) {
  // A batch cut short by a row in no chat must stop at its upper bound, not
  // scan the rest of the table.
  MessagesDb db;
  // Asks SQLite how it would run the after_row batch query on an empty fixture database.
  auto plan = db.db().prepare("EXPLAIN QUERY PLAN " + messages::batch_sql(Filter::after_row));
  std::vector<std::string> steps;
  while (plan.step()) steps.push_back(plan.text(3));
  ASSERT_FALSE(steps.empty());
  // The outer loop searches a range closed on both sides (by message or by join row).
  EXPECT_NE(steps.front().find(">? AND "), std::string::npos) << steps.front();
  EXPECT_NE(steps.front().find("<?)"), std::string::npos) << steps.front();
}

// Joining the same message to a second direct chat must not duplicate it in the batch.
TEST(MessagesReader, AMessageInTwoDirectChatsIsReadOnce) {
  MessagesDb db;
  const Chat a = db.direct_chat("+15550001111");
  const Chat b = db.direct_chat("a@example.com");
  const std::int64_t id = db.message(a, {{"text", "twice"}});
  db.join(b, id);
  EXPECT_EQ(reader(db).read_rows(Filter::after_row, 0, 500, std::nullopt).size(), 1u);
}

// read_rows reports every unreadable row and carries on. query instead throws at the first one,
// naming the row and its code. The nullable_guid option lets the fixture store a null guid.
TEST(MessagesReader, QueryFailsOnTheFirstUnreadableRow) {
  testkit::MessagesDbOptions options;
  options.nullable_guid = true;
  MessagesDb db(options);
  const Chat chat = db.direct_chat("+15550001111");
  db.message(chat, {{"text", "fine"}});
  const std::int64_t broken = db.message(chat, {{"guid", nullptr}});
  const std::int64_t after = db.message(chat, {{"date", 0}});
  auto messages = reader(db);
  // The first row in a fresh database has rowid 1. The null guid and the zero date give two
  // different codes.
  EXPECT_EQ(summary(messages.read_rows(Filter::after_row, 0, 500, std::nullopt)),
            (std::vector<std::string>{"1:fine", std::to_string(broken) + ":malformed_message_record",
                                      std::to_string(after) + ":invalid_message_timestamp"}));
  try {
    // query throws on the first unreadable row.
    messages.query(Filter::after_row, 0, 500);
    FAIL() << "(no error)";
  } catch (const tidewick::Error& error) {
    EXPECT_EQ(error.message(), "Message " + std::to_string(broken) + " could not be read (malformed_message_record)");
    // The thrown error carries the same ReadFailure that read_rows would have listed for this row.
    ASSERT_NE(error.find<ReadFailure>(), nullptr);
    EXPECT_EQ(*error.find<ReadFailure>(), (ReadFailure{broken, "malformed_message_record"}));
  }
  // With a limit of 1 the unreadable rows are never reached, so query succeeds.
  EXPECT_EQ(messages.query(Filter::after_row, 0, 1).front().text, "fine");
}

// Dates up to 10,000,000,000 are read as seconds since 2001-01-01, and larger ones as nanoseconds.
// apple_time_ms adds the 978,307,200,000 ms epoch offset and drops sub-millisecond digits.
TEST(AppleTime, SecondsUpToTenBillionThenNanoseconds) {
  struct Case {
    std::int64_t date;
    std::int64_t ms;
    const char* at;
  };
  // 10,000,000,000 s gives 10,978,307,200,000 ms. One more, 10,000,000,001, switches to
  // nanoseconds: about 10 s, so 978,307,210,000. INT64_MAX ns gives 9,223,372,036,854 ms plus the
  // offset, 10,201,679,236,854, without overflowing.
  const Case cases[] = {
      {1, 978'307'201'000, "2001-01-01T00:00:01+00:00"},
      {700'000'000, 1'678'307'200'000, "2023-03-08T20:26:40+00:00"},
      {10'000'000'000, 10'978'307'200'000, "2317-11-21T17:46:40+00:00"},
      {10'000'000'001, 978'307'210'000, "2001-01-01T00:00:10+00:00"},
      {700'000'000'123'456'789, 1'678'307'200'123, "2023-03-08T20:26:40.123+00:00"},
      {700'000'000'000'999'999, 1'678'307'200'000, "2023-03-08T20:26:40+00:00"},
      {INT64_MAX, 10'201'679'236'854, "2293-04-11T23:47:16.854+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages::apple_time_ms(c.date), c.ms) << c.date;
    // rfc3339 prints a fraction only when the milliseconds are nonzero, so ".000" never appears.
    EXPECT_EQ(messages::rfc3339(c.ms), c.at) << c.date;
  }
  // The first and last instants with a four-digit year, and the ones just outside.
  EXPECT_EQ(messages::rfc3339(-62'167'219'200'000), "0000-01-01T00:00:00+00:00");
  // The last instant with a four-digit year keeps its .999 fraction.
  EXPECT_EQ(messages::rfc3339(253'402'300'799'999), "9999-12-31T23:59:59.999+00:00");
  // One millisecond before year 0000 or past year 9999 throws invalid_message_timestamp instead of
  // printing a five-digit or negative year.
  EXPECT_EQ(message_of([] { messages::rfc3339(-62'167'219'200'001); }), "invalid_message_timestamp");
  EXPECT_EQ(message_of([] { messages::rfc3339(253'402'300'800'000); }), "invalid_message_timestamp");
  // INT64_MAX milliseconds is far past 9999 and throws rather than overflowing.
  EXPECT_EQ(message_of([] { messages::rfc3339(INT64_MAX); }), "invalid_message_timestamp");
}

// Every reaction is stored as a row in the same chat as its target and then read back by guid.
// Rows TARGET, LONG, EMOJI-TARGET and BODY-ONLY are possible targets. ELSEWHERE sits in a
// different chat.
TEST(Reactions, NameTheReactionAndQuoteItsTarget) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  const Chat other = db.direct_chat("+15550002222");
  db.message(chat, {{"guid", "TARGET"}, {"text", "hello"}});
  db.message(chat, {{"guid", "LONG"}, {"text", std::string(90, 'a') + std::string(10, 'b')}});
  db.message(chat, {{"guid", "EMOJI-TARGET"}, {"text", "😂" + std::string(85, 'c')}});
  db.message(chat, {{"guid", "BODY-ONLY"}, {"attributedBody", Value::blob(testkit::attributed_body("in body"))}});
  db.message(other, {{"guid", "ELSEWHERE"}, {"text", "not here"}});

  struct Case {
    int type;
    Value target;
    Value emoji;
    Value own_text;
    std::optional<std::string> text;
  };
  // The quoted target text, in curly quotes.
  const std::string q = "\u201Chello\u201D";
  // Types 2000–2007 add a reaction and 3000–3006 remove one. The target guid may be "p:N/GUID" or
  // bare, while "bp:" falls back to "that message". The quote keeps 80 characters: 90 a's plus 10
  // b's shows 80 a's, and an emoji counts as one character, so it is followed by 79 c's.
  const Case cases[] = {
      {2000, "p:0/TARGET", nullptr, nullptr, "Loved " + q},
      {2001, "p:0/TARGET", nullptr, nullptr, "Liked " + q},
      {2002, "bp:TARGET", nullptr, nullptr, "Disliked \u201Cthat message\u201D"},
      {2002, "TARGET", nullptr, nullptr, "Disliked " + q},
      {2003, "p:1/TARGET", nullptr, nullptr, "Laughed at " + q},
      {2004, "p:0/TARGET", nullptr, nullptr, "Emphasized " + q},
      {2005, "p:0/TARGET", nullptr, nullptr, "Questioned " + q},
      {2006, "p:0/TARGET", "👍", nullptr, "👍 on " + q},
      {2007, "p:0/TARGET", " ", nullptr, "  on " + q},
      {3000, "p:0/TARGET", nullptr, nullptr, "Removed heart reaction from " + q},
      {3001, "p:0/TARGET", nullptr, nullptr, "Removed thumbs up reaction from " + q},
      {3002, "p:0/TARGET", nullptr, nullptr, "Removed thumbs down reaction from " + q},
      {3003, "p:0/TARGET", nullptr, nullptr, "Removed laugh reaction from " + q},
      {3004, "p:0/TARGET", nullptr, nullptr, "Removed emphasis reaction from " + q},
      {3005, "p:0/TARGET", nullptr, nullptr, "Removed question mark reaction from " + q},
      {3006, "p:0/TARGET", " 👍", nullptr, "Removed  👍 reaction from " + q},
      {2001, "p:0/LONG", nullptr, nullptr, "Liked \u201C" + std::string(80, 'a') + "\u201D"},
      {2001, "p:0/EMOJI-TARGET", nullptr, nullptr, "Liked \u201C😂" + std::string(79, 'c') + "\u201D"},
      {2001, "p:0/MISSING", nullptr, nullptr, "Liked \u201Cthat message\u201D"},
      {2001, "p:0/ELSEWHERE", nullptr, nullptr, "Liked \u201Cthat message\u201D"},
      {2001, "p:0/BODY-ONLY", nullptr, nullptr, "Liked \u201Cthat message\u201D"},
      {2001, nullptr, nullptr, nullptr, "Liked \u201Cthat message\u201D"},
      {2001, "p:0/TARGET", nullptr, " Liked it ", " Liked it "},
      {3007, "p:0/TARGET", nullptr, "kept as written", "kept as written"},
      {3500, "p:0/TARGET", nullptr, "stickers and such", ""},
      {3008, "p:0/TARGET", nullptr, nullptr, ""},
      {3999, "p:0/TARGET", nullptr, nullptr, ""},
      {0, "p:0/TARGET", nullptr, "ordinary", std::nullopt},
      {1000, "p:0/TARGET", nullptr, "ordinary", std::nullopt},
      {2008, "p:0/TARGET", nullptr, "ordinary", std::nullopt},
      {4000, "p:0/TARGET", nullptr, "ordinary", std::nullopt},
  };
  int n = 0;
  std::vector<std::string> guids;
  for (const Case& c : cases) {
    guids.push_back("REACTION-" + std::to_string(++n));
    // Each case gets its own guid, REACTION-n, so reaction() can look it up independently.
    db.message(chat, {{"guid", guids.back()},
                      {"associated_message_type", c.type},
                      {"associated_message_guid", c.target},
                      {"associated_message_emoji", c.emoji},
                      {"text", c.own_text}});
  }
  auto messages = reader(db);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(messages.reaction(guids[i]), cases[i].text) << cases[i].type << " " << guids[i];
  }
  // An unknown guid is not an error, just nullopt.
  EXPECT_EQ(messages.reaction("NO-SUCH-ROW"), std::nullopt);
}

// An emoji reaction with a null or blank emoji is reported as unreadable_reaction. A Liked
// reaction with an undecodable body still reads, because its text comes from the type and the
// target.
TEST(Reactions, MissingEmojiIsUnreadableAndTheBatchUsesTheReactionText) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  db.message(chat, {{"guid", "TARGET"}, {"text", "hello"}});
  struct Case {
    int type;
    Value emoji;
  };
  const Case unreadable[] = {{2006, nullptr}, {2007, nullptr}, {3006, nullptr}, {3006, ""}, {3007, " \u3000"}};
  std::vector<std::string> expected;
  for (const Case& c : unreadable) {
    const std::int64_t id = db.message(chat, {{"associated_message_type", c.type},
                                              {"associated_message_guid", "p:0/TARGET"},
                                              {"associated_message_emoji", c.emoji}});
    expected.push_back(std::to_string(id) + ":unreadable_reaction");
  }
  // A reaction's own archived body is not decoded, even when it could not be.
  const std::int64_t liked = db.message(chat, {{"associated_message_type", 2001},
                                               {"associated_message_guid", "p:0/TARGET"},
                                               {"attributedBody", Value::blob("\x01")}});
  expected.push_back(std::to_string(liked) + ":Liked \u201Chello\u201D");

  // The bound of 1 skips the TARGET row (rowid 1), leaving only the reaction rows.
  auto rows = reader(db).read_rows(Filter::after_row, 1, 500, std::nullopt);
  EXPECT_EQ(summary(rows), expected);
  // The first unreadable reaction is rowid 2, found by its default guid. reaction() throws for it
  // instead of returning nullopt.
  EXPECT_EQ(message_of([&] { reader(db).reaction("MSG-2"); }), "unreadable_reaction");
}

// A message is eligible only if every chat it joins is a direct chat. eligible(guid, true) also
// requires is_sent set and no error 22. A message in no chat, or an unknown guid, is never
// eligible.
TEST(Eligibility, OnlyMessagesWhollyInDirectChats) {
  MessagesDb db;
  const Chat direct = db.direct_chat("+15550001111");
  const Chat second = db.direct_chat("b@example.com");
  const Chat group = db.group_chat({"+15550002222", "+15550003333"});
  const Chat numbered = db.direct_chat("chat1234");
  const Chat bare = db.direct_chat("chat");
  const Chat marked = db.direct_chat("+15550004444");
  // A ";+;" in the chat guid marks a group even though the chat was built as direct.
  db.db().execute("UPDATE chat SET guid='iMessage;+;+15550004444' WHERE ROWID=" + std::to_string(marked.rowid));
  const Chat pair = db.direct_chat("+15550005555");
  // Adds a second participant, so this chat no longer has exactly one other person.
  db.insert("chat_handle_join", {{"chat_id", pair.rowid}, {"handle_id", db.handle("+15550006666")}});

  struct Case {
    const char* name;
    std::vector<const Chat*> chats;
    testkit::Columns columns;
    bool eligible;
    bool eligible_sent;
  };
  const Case cases[] = {
      {"direct, sent", {&direct}, {{"is_sent", 1}}, true, true},
      {"direct, not sent", {&direct}, {}, true, false},
      {"direct, error 22", {&direct}, {{"is_sent", 1}, {"error", 22}}, true, false},
      {"two direct chats", {&direct, &second}, {{"is_sent", 1}}, true, true},
      {"direct and group", {&direct, &group}, {{"is_sent", 1}}, false, false},
      {"group", {&group}, {}, false, false},
      {"identifier chat1234", {&numbered}, {}, false, false},
      {"identifier chat", {&bare}, {}, false, false},
      {"group marker in the GUID", {&marked}, {}, false, false},
      {"two participants", {&pair}, {}, false, false},
      {"in no chat", {}, {}, false, false},
  };
  // Opened before the case rows are inserted. Each eligible() call sees the rows added since.
  auto messages = reader(db);
  int n = 0;
  for (const Case& c : cases) {
    testkit::Columns columns = c.columns;
    const std::string guid = "E-" + std::to_string(++n);
    columns.emplace_back("guid", guid);
    // Inserted outside any chat, then joined to each listed chat, so the "in no chat" case keeps
    // zero joins.
    const std::int64_t id = db.loose_message(columns);
    for (const Chat* chat : c.chats) db.join(*chat, id);
    EXPECT_EQ(messages.eligible(guid, false), c.eligible) << c.name;
    EXPECT_EQ(messages.eligible(guid, true), c.eligible_sent) << c.name;
  }
  EXPECT_FALSE(messages.eligible("UNKNOWN", false));
}

// One row per person, newest first. The two chats for 555-000-2222 normalise to the same handle,
// so only the one with the newer date stays. The group, "chat99" and vtext.com gateway chats are
// not listed.
TEST(Conversations, OnePerPersonNewestFirstWithPreview) {
  MessagesDb db;
  const Chat phone = db.direct_chat("+15550001111");
  const Chat email = db.direct_chat("Pat@Example.com");
  const Chat older_same = db.direct_chat("(555) 000-2222", "SMS");
  const Chat newer_same = db.direct_chat("+15550002222");
  const Chat group = db.group_chat({"+15550003333", "+15550004444"});
  const Chat numbered = db.direct_chat("chat99");
  const Chat gateway = db.direct_chat("x@vtext.com");
  const Chat undated = db.direct_chat("+15550005555");
  // A non-blank display_name becomes the title. The whitespace-only one on the phone chat falls
  // back to the handle.
  db.db().execute("UPDATE chat SET display_name='Pat' WHERE ROWID=" + std::to_string(email.rowid));
  db.db().execute("UPDATE chat SET display_name='  ' WHERE ROWID=" + std::to_string(phone.rowid));

  db.message(phone, {{"text", "old"}, {"date", 100}});
  // The newest phone row has no text and has an attachment, so its preview is "Attachment" and its
  // service "sms".
  const std::int64_t with_file = db.message(phone, {{"text", nullptr}, {"date", 200}, {"service", "SMS"}});
  db.attachment(with_file, "a.jpg");
  db.message(email, {{"text", " \uFFFC hi there \uFFFC "}, {"date", 300}});
  db.message(older_same, {{"text", "older"}, {"date", 400}});
  // Its only text is in attributedBody, yet the expected preview is "No text".
  db.message(newer_same,
             {{"text", nullptr}, {"attributedBody", Value::blob(testkit::attributed_body("x"))}, {"date", 500}});
  db.message(group, {{"text", "group"}, {"date", 600}});
  db.message(numbered, {{"text", "numbered"}, {"date", 700}});
  db.message(gateway, {{"text", "gateway"}, {"date", 800}});
  // A date of -1 gives last_at_ms 0, which sorts this conversation last.
  db.message(undated, {{"text", "undated"}, {"date", -1}});

  const auto conversations = reader(db).conversations();
  struct Expected {
    std::string guid, handle, service, title, preview;
    std::int64_t chat_id, last_at_ms;
  };
  // last_at_ms is the epoch offset plus date × 1000. For example, 978,307,200,000 + 500,000 for
  // date 500. The email handle is lowercased, and U+FFFC and spaces are trimmed from the preview.
  const std::vector<Expected> expected = {
      {newer_same.guid, "+15550002222", "imessage", "+15550002222", "No text", newer_same.rowid,
       978'307'200'000 + 500'000},
      {email.guid, "pat@example.com", "imessage", "Pat", "hi there", email.rowid, 978'307'200'000 + 300'000},
      {phone.guid, "+15550001111", "sms", "+15550001111", "Attachment", phone.rowid, 978'307'200'000 + 200'000},
      {undated.guid, "+15550005555", "imessage", "+15550005555", "undated", undated.rowid, 0},
  };
  ASSERT_EQ(conversations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = conversations[i];
    EXPECT_EQ(got.guid, expected[i].guid) << i;
    EXPECT_EQ(got.handle, expected[i].handle) << i;
    EXPECT_EQ(got.service, expected[i].service) << i;
    EXPECT_EQ(got.title, expected[i].title) << i;
    EXPECT_EQ(got.preview, expected[i].preview) << i;
    EXPECT_EQ(got.chat_id, expected[i].chat_id) << i;
    EXPECT_EQ(got.last_at_ms, expected[i].last_at_ms) << i;
  }
}

// A row with bad UTF-8, blob text, a blob service or a text date is skipped, and the chat shows
// its newest readable row instead. Order then follows those dates: 400, 200, 150, 100 and finally
// 0.
TEST(Conversations, EachShowsItsNewestReadableRowAndIsOrderedByIt) {
  MessagesDb db;
  const Chat bad_text = db.direct_chat("+15550001111");
  const Chat blob_text = db.direct_chat("pat@example.com");
  const Chat older_same = db.direct_chat("(555) 000-2222", "SMS");
  const Chat newer_same = db.direct_chat("+15550002222");
  const Chat text_date = db.direct_chat("+15550003333");
  const Chat undated = db.direct_chat("+15550004444");

  db.message(bad_text, {{"text", "older"}, {"date", 100}});
  db.message(bad_text, {{"text", "bad \xFF utf-8"}, {"date", 800}});
  db.message(blob_text, {{"text", "hello"}, {"date", 200}});
  db.message(blob_text, {{"text", Value::blob("hello")}, {"date", 700}});
  db.message(older_same, {{"text", "by sms"}, {"date", 400}});
  // Newest in the database, but only through a row that cannot be read, so
  // the older chat of the same person is the one listed.
  db.message(newer_same, {{"text", "by imessage"}, {"date", 300}});
  db.message(newer_same, {{"text", "odd service"}, {"service", Value::blob("iMessage")}, {"date", 900}});
  db.message(text_date, {{"text", "dated"}, {"date", 150}});
  db.message(text_date, {{"text", "undated"}, {"date", "soon"}});
  // Its only row has a null date, so the chat is still listed but with "unknown", "No text" and 0,
  // not that row's values.
  db.message(undated, {{"text", "no date"}, {"date", nullptr}});

  struct Expected {
    std::string guid, service, preview;
    std::int64_t last_at_ms;
  };
  const std::vector<Expected> expected = {
      {older_same.guid, "sms", "by sms", messages::apple_time_ms(400)},
      {blob_text.guid, "imessage", "hello", messages::apple_time_ms(200)},
      {text_date.guid, "imessage", "dated", messages::apple_time_ms(150)},
      {bad_text.guid, "imessage", "older", messages::apple_time_ms(100)},
      {undated.guid, "unknown", "No text", 0},
  };
  const auto conversations = reader(db).conversations();
  ASSERT_EQ(conversations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(conversations[i].guid, expected[i].guid) << i;
    EXPECT_EQ(conversations[i].service, expected[i].service) << i;
    EXPECT_EQ(conversations[i].preview, expected[i].preview) << i;
    EXPECT_EQ(conversations[i].last_at_ms, expected[i].last_at_ms) << i;
  }
}

// Runs once per journal mode. The file bytes are captured before the reader opens and compared
// after it is destroyed.
TEST(MessagesReader, NeverWritesTheDatabaseInEitherJournalMode) {
  for (const auto journal : {testkit::Journal::rollback, testkit::Journal::wal}) {
    testkit::MessagesDbOptions options;
    options.journal = journal;
    MessagesDb db(options);
    const Chat chat = db.direct_chat("+15550001111");
    db.message(chat, {{"guid", "OUT"}, {"text", "hi"}, {"is_from_me", 1}, {"is_sent", 1}});
    db.message(chat, {{"associated_message_type", 2000}, {"associated_message_guid", "p:0/OUT"}});
    const std::string before = tidewick::read_file(db.path());
    {
      // The inner block destroys the reader before the bytes are compared, so anything written
      // while closing would show up too.
      auto messages = reader(db);
      EXPECT_EQ(messages.read_rows(Filter::after_row, 0, 500, std::nullopt).size(), 2u);
      EXPECT_EQ(messages.conversations().size(), 1u);
      // receipt() works for the sent outbound row that has a reaction pointing at it.
      EXPECT_TRUE(messages.receipt("OUT").has_value());
      // Even a DELETE prepared through the reader must fail when stepped.
      sqlite::Use write(messages.statement("DELETE FROM message"));
      try {
        write->step();
        ADD_FAILURE() << "the reader could write";
      } catch (const tidewick::Error& error) {
        ASSERT_NE(error.find<sqlite::ResultCode>(), nullptr);
        // Masking the extended result code with 0xFF gives SQLite's primary code.
        EXPECT_EQ(error.find<sqlite::ResultCode>()->extended & 0xFF, SQLITE_READONLY);
      }
    }
    EXPECT_EQ(tidewick::read_file(db.path()), before);
  }
}

// A missing file and an empty path both fail with the same message and SQLITE_CANTOPEN.
TEST(MessagesReader, OpeningFailuresSayMessagesIsUnavailable) {
  testkit::TempDir dir;
  const fs::path missing = dir.path() / "chat.db";
  for (const fs::path& path : {missing, fs::path()}) {
    try {
      Messages::open_file(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const tidewick::Error& error) {
      EXPECT_EQ(error.message(), "Messages unavailable. Check Full Disk Access");
      ASSERT_NE(error.find<sqlite::ResultCode>(), nullptr);
      EXPECT_EQ(error.find<sqlite::ResultCode>()->extended & 0xFF, SQLITE_CANTOPEN);
    }
  }
  // Opening must not create the missing file.
  EXPECT_FALSE(fs::exists(missing));
}

// IMESSAGE_CHAT_DB wins when it is set. Otherwise the path is $HOME/Library/Messages/chat.db. HOME
// is saved first and restored at the end.
TEST(MessagesReader, PathComesFromTheVariableOrTheHomeDirectory) {
  testkit::TempDir dir;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("IMESSAGE_CHAT_DB", "/elsewhere/chat.db", 1);
  EXPECT_EQ(messages::database_path(), "/elsewhere/chat.db");
  ::unsetenv("IMESSAGE_CHAT_DB");
  EXPECT_EQ(messages::database_path(), dir.path() / "Library/Messages/chat.db");
  // Builds the database at the HOME-derived path, so Messages::open() without arguments finds it
  // and sees the one row.
  MessagesDb db(dir.path() / "Library/Messages/chat.db");
  db.message(db.direct_chat("+15550001111"));
  EXPECT_EQ(Messages::open().tip(), 1);
  ::setenv("HOME", home.c_str(), 1);
}

// A file named "file:chat.db" opens as an ordinary relative path, not as an SQLite URI.
TEST(MessagesReader, NamesStartingWithFileAreOrdinaryPaths) {
  testkit::TempDir dir;
  MessagesDb db(dir.path() / "file:chat.db");
  db.message(db.direct_chat("+15550001111"));
  const fs::path previous = fs::current_path();
  // Switching to the temp directory makes the relative name resolve to the fixture's file.
  fs::current_path(dir.path());
  std::int64_t tip = -1;
  std::string error;
  try {
    tip = Messages::open_file("file:chat.db").tip();
  } catch (const tidewick::Error& e) {
    error = e.message();
  }
  // The working directory is restored before any expectation runs. Any open error is shown in the
  // failure message.
  fs::current_path(previous);
  EXPECT_EQ(tip, 1) << error;
}
