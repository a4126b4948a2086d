// The reader's batch look-ups against one look-up per row, over one fixture
// database that holds every kind of row a batch meets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/unicode.hpp"
#include "testing/attributed_body.hpp"
#include "testing/messages_db.hpp"

using messages::Filter;
using messages::Message;
using messages::Messages;
using messages::ReadFailure;
using messages::RowResult;
using testkit::Chat;
using testkit::Columns;
using testkit::MessagesDb;
using testkit::Value;

namespace {

// One row decoded with a statement per look-up: the direct-chat test through
// `eligible` and the reaction through `reaction`, each by the row's GUID.
std::optional<RowResult> decode_one_by_one(Messages& reader, const sqlite::Statement& row, std::int64_t rowid) {
  // The batch SQL's columns are read by position: 0 rowid, 1 chat id, 2 GUID, 3 from-me flag, 4
  // date, 5 plain text, 6 archived body, 7 service, 8 counterpart, 9 attachment count. The order
  // of the checks below decides which fault is reported for a row that has two, and it must match
  // the batched reader's order.
  const std::string guid = row.read_text(2);
  // A blank GUID fails the row before any look-up is made with it.
  if (unicode::is_blank(guid)) return ReadFailure{rowid, messages::kMalformedRecord};
  // A row that isn't eligible is left out (nullopt), not reported as a failure.
  if (!reader.eligible(guid, false)) return std::nullopt;
  // These reads come after the eligibility test; if one throws a conversion error, read_one_by_one
  // reports the row as malformed.
  const std::int64_t chat_id = row.read_int64(1);
  const std::int64_t from_me = row.read_int64(3);
  const std::int64_t date = row.read_int64(4);
  const std::int64_t attachments = row.read_int64(9);
  const std::optional<std::string> plain = row.read_optional_text(5);
  const std::optional<std::string> body = row.read_optional_blob(6);
  const std::optional<std::string> service = row.read_optional_text(7);
  const std::optional<std::string> counterpart = row.read_optional_text(8);
  // A missing counterpart, or one that messages::handle rejects, leaves the row out silently.
  if (!counterpart) return std::nullopt;
  std::optional<std::string> handle = messages::handle(*counterpart);
  if (!handle) return std::nullopt;
  // Only 0 and 1 are accepted; fixture kind 35 stores 2, and kind 44 shows that this check runs
  // before the date check.
  if (from_me != 0 && from_me != 1) return ReadFailure{rowid, messages::kMalformedRecord};
  // Zero and negative dates both fail; the fixture stores 0 and -5.
  if (date <= 0) return ReadFailure{rowid, messages::kInvalidTimestamp};
  Message message;
  // For a reaction row the reaction wording replaces the row's own text; otherwise the text comes
  // from the plain column or from the archived body.
  const std::optional<std::string> reacted = reader.reaction(guid);
  message.text = reacted ? *reacted : messages::text(plain, body);
  message.rowid = rowid;
  message.chat_id = chat_id;
  message.guid = guid;
  message.direction = from_me == 1 ? "outbound" : "inbound";
  // The RFC 3339 string is formatted from the millisecond value, so the two fields always agree.
  message.at_ms = messages::apple_time_ms(date);
  message.at = messages::rfc3339(message.at_ms);
  // A NULL service is passed as an empty string before it is mapped.
  message.service = messages::service(service.value_or(""));
  message.handle = std::move(*handle);
  message.attachments = attachments;
  return message;
}

// The reader's batch, read the way it was read before its look-ups were
// batched: the batch statement stepped (here on a connection of its own) and
// every row decoded on its own.
std::vector<RowResult> read_one_by_one(Messages& reader, sqlite::Database& db, Filter filter, std::int64_t first,
                                       std::int64_t limit, std::optional<std::int64_t> upto) {
  // The same SQL the reader batches with, prepared on a separate connection so that stepping it
  // doesn't share a statement with the reader's own look-ups.
  sqlite::Statement batch = db.prepare(messages::batch_sql(filter));
  // Bind order is 1 first row or chat, 2 limit, 3 upper bound; an absent bound is passed as the
  // optional.
  batch.bind(1, first).bind(2, limit).bind(3, upto);
  std::vector<RowResult> rows;
  while (batch.step()) {
    // The row id is read outside the try block so that a failure caught below can still name its
    // row.
    const std::int64_t rowid = batch.read_int64(0);
    try {
      if (auto row = decode_one_by_one(reader, batch, rowid)) rows.push_back(std::move(*row));
    } catch (const tidewick::Error& error) {
      // A stored value of the wrong type becomes a malformed-record failure for that row, and the
      // loop goes on.
      if (error.has<sqlite::ConversionError>()) {
        rows.push_back(ReadFailure{rowid, messages::kMalformedRecord});
        continue;
      }
      // A decode error is turned into its failure code. Any other error is rethrown, so an
      // unexpected problem fails the test instead of being folded into a row.
      const messages::DecodeError* decode = error.find<messages::DecodeError>();
      if (decode == nullptr) throw;
      rows.push_back(ReadFailure{rowid, messages::code(*decode)});
    }
  }
  return rows;
}

// Every field of every entry, one line each.
std::vector<std::string> lines(const std::vector<RowResult>& rows) {
  // Each result is flattened into one string, so an assertion on two vectors shows the first row
  // that differs, field by field.
  std::vector<std::string> out;
  for (const RowResult& row : rows) {
    if (const auto* failure = std::get_if<ReadFailure>(&row)) {
      out.push_back(failure->message());
      continue;
    }
    const auto& m = std::get<Message>(row);
    // The text is bracketed so that an empty text or trailing spaces stay visible in a diff.
    out.push_back(std::to_string(m.rowid) + " chat " + std::to_string(m.chat_id) + " " + m.guid + " " + m.direction +
                  " " + m.at + " " + std::to_string(m.at_ms) + " " + m.service + " " + m.handle + " " +
                  std::to_string(m.attachments) + " [" + m.text + "]");
  }
  return out;
}

// A fixture of every kind of row, over and over, so that batches of every
// size and both ways of looking rows up (a run of row ids, one chat's rows
// spread over the table) meet every kind.
class BatchLookUps : public ::testing::Test {
 protected:
  BatchLookUps() {
    // A second handle joined to `pair` gives that chat two participants, which kind 30 depends on.
    db.insert("chat_handle_join", {{"chat_id", pair.rowid}, {"handle_id", db.handle("+15550006666")}});
    // Leaves `no_identifier` without a chat identifier, for kind 31.
    db.db().execute("UPDATE chat SET chat_identifier=NULL WHERE ROWID=" + std::to_string(no_identifier.rowid));
    // Stores, as text, a byte string that kind 32 names as a chat GUID that is not UTF-8.
    db.db().execute("UPDATE chat SET guid=CAST(X'694D657373616765FF' AS TEXT) WHERE ROWID=" +
                    std::to_string(bad_guid.rowid));
    // All 1,400 inserts go in one transaction, so they commit together.
    db.db().execute("BEGIN");
    // 1,400 = 30 × 46 + 20, so kinds 0 to 19 appear 31 times and kinds 20 to 45 appear 30 times.
    for (int i = 0; i < 1'400; ++i) add(i);  // a little over 30 of each kind
    db.db().execute("COMMIT");
  }

  // Pre-increment makes the GUIDs G-1, G-2 and so on, unique across the whole fixture.
  std::string guid() { return "G-" + std::to_string(++serial); }

  // A message in `chat` with its own GUID; returns the GUID.
  std::string in(const Chat& chat, Columns columns) {
    std::string id = guid();
    columns.insert(columns.begin(), {"guid", id});
    db.message(chat, columns);
    return id;
  }

  std::string reaction(const Chat& chat, int type, Value target, Columns more = {}) {
    more.insert(more.begin(), {{"associated_message_type", type}, {"associated_message_guid", std::move(target)}});
    return in(chat, more);
  }

  void add(int i) {
    const std::string n = std::to_string(i);
    // Later kinds refer to GUIDs that earlier kinds stored in last_a, last_c and last_shared. In
    // the first cycle, kind 8 runs before kind 36 has set last_c, so its target is "p:0/none",
    // which names no message.
    switch (i % 46) {
      case 0:
        last_a = in(a, {{"text", "plain " + n}});
        break;
      case 1:
        in(b, {{"text", nullptr}, {"attributedBody", Value::blob(testkit::attributed_body("body " + n))}});
        break;
      case 2:
        // The type moves with i: i = 2 gives 2002, i = 48 gives 2000 and i = 94 gives 2004, so
        // different reaction types appear across the cycles.
        reaction(a, 2000 + i % 6, "p:0/" + last_a);
        break;
      case 3:
        reaction(a, 2006, "p:0/" + last_a, {{"associated_message_emoji", "👍"}});
        break;
      case 4:
        reaction(a, 2007, "p:0/" + last_a);
        break;  // no emoji: unreadable
      case 5:
        // The same spread for removals: i = 5 gives 3005 and i = 51 gives 3003.
        reaction(a, 3000 + i % 6, "p:0/" + last_a);
        break;
      case 6:
        reaction(a, 3006, "p:0/" + last_a, {{"associated_message_emoji", "🎉"}});
        break;
      case 7:
        reaction(a, 3007, "p:0/" + last_a, {{"associated_message_emoji", " "}});
        break;
      case 8:
        // In the first cycle last_c is still "none"; after that it points at a row in chat c.
        reaction(a, 2001, "p:0/" + last_c);
        break;  // its target lies in another chat
      case 9:
        reaction(a, 2002, "p:0/NO-SUCH-" + n);
        break;
      case 10:
        reaction(a, 2003, "p:0/" + last_a, {{"text", "Laughed at it"}});
        break;
      case 11:
        reaction(a, 3500, "p:0/" + last_a);
        break;
      case 12:
        in(a, {{"text", "unsent " + n}, {"is_from_me", 1}, {"is_sent", 0}});
        break;
      case 13:
        in(a, {{"text", "failed " + n}, {"is_from_me", 1}, {"is_sent", 1}, {"error", 22}});
        break;
      case 14:
        db.loose_message({{"guid", guid()}, {"text", "in no chat"}});
        break;
      case 15:
        in(group, {{"text", "to the group " + n}});
        break;
      case 16:
        last_shared = guid();
        // One message joined to both a and b; its GUID is kept in last_shared, and kind 37 uses it
        // without the "p:0/" prefix.
        db.join(b, db.message(a, {{"guid", last_shared}, {"text", "in two direct chats"}}));
        break;
      case 17:
        db.join(group, db.message(a, {{"guid", guid()}, {"text", "direct and group"}}));
        break;
      case 18:
        in(a, {{"text", "sent unknown"}, {"is_sent", nullptr}});
        break;
      case 19:
        in(a, {{"text", "zero date"}, {"date", 0}});
        break;
      case 20:
        // The blank GUID grows with i: i = 20 gives one space, i = 66 two and i = 112 three, so
        // blanks of several lengths are covered.
        in(a, {{"guid", std::string(1 + i / 40, ' ')}, {"text", "blank guid"}});
        break;
      case 21:
        in(a, {{"text", "no sender"}, {"handle_id", 0}});
        break;
      case 22:
        in(a, {{"text", "emoji as bytes"}, {"associated_message_emoji", Value::blob("x")}});
        break;
      case 23:
        in(a, {{"text", "no type"}, {"associated_message_type", nullptr}});
        break;
      case 24: {
        const std::string target = in(a, {{"text", Value::blob("target as bytes")}});
        reaction(a, 2004, "p:0/" + target);
        break;
      }
      case 25:
        // A one-byte archived body that the decoder rejects; the doctor test expects
        // unsupported_text_encoding for the same blob.
        in(b, {{"text", nullptr}, {"attributedBody", Value::blob("\x01")}});
        break;
      case 26:
        in(a, {{"text", Value::blob("text as bytes")}});
        break;
      // Also linked to a chat row that does not exist, or by a value that names no row.
      case 27:
        // Linked both to its real chat and to a chat id that has no row; the message has no text.
        db.insert("chat_message_join", {{"chat_id", 99'999}, {"message_id", db.message(a, {{"guid", guid()}})}});
        break;
      case 28:
        db.insert("chat_message_join", {{"chat_id", "x"}, {"message_id", db.message(a, {{"guid", guid()}})}});
        break;
      case 29:
        in(numbered, {{"text", "numbered chat"}});
        break;
      case 30:
        in(pair, {{"text", "two participants"}});
        break;
      case 31:
        in(no_identifier, {{"text", "chat without identifier"}});
        break;
      case 32:
        in(bad_guid, {{"text", "chat GUID not UTF-8"}});
        break;
      case 33:
        // Stores a NULL GUID, which only the nullable_guid option below allows.
        db.message(a, {{"guid", nullptr}, {"text", "no guid"}});
        break;
      case 34:
        in(a, {{"text", "before 2001"}, {"date", -5}});
        break;
      case 35:
        in(a, {{"text", "odd direction"}, {"is_from_me", 2}});
        break;
      case 36:
        last_c = in(c, {{"text", "out by SMS " + n}, {"is_from_me", 1}, {"is_sent", 1}});
        break;
      case 37:
        // last_shared is a bare GUID, so this target has no "/" in it.
        reaction(b, 2005, last_shared);
        break;  // a target GUID without "/"
      case 38:
        reaction(b, 3001, nullptr);
        break;
      case 39:
        in(c, {{"text", "error as text"}, {"error", "x"}});
        break;
      // Two faults in one row: the check that runs first decides.
      case 40:
        in(group, {{"text", "group, zero date"}, {"date", 0}});
        break;
      case 41:
        in(group, {{"text", "group, sent unknown"}, {"is_sent", nullptr}});
        break;
      case 42:
        in(a, {{"text", "no sender, zero date"}, {"handle_id", 0}, {"date", 0}});
        break;
      case 43:
        in(a, {{"text", "zero date, bad emoji"}, {"date", 0}, {"associated_message_emoji", Value::blob("x")}});
        break;
      case 44:
        in(a, {{"text", "odd direction, zero date"}, {"is_from_me", 2}, {"date", 0}});
        break;
      case 45: {
        const std::string target = in(a, {{"text", Value::blob("target as bytes")}});
        reaction(a, 2007, "p:0/" + target);  // no emoji either
        break;
      }
    }
  }

  std::vector<RowResult> batched(Filter filter, std::int64_t first, std::int64_t limit,
                                 std::optional<std::int64_t> upto) {
    return reader.read_rows(filter, first, limit, upto);
  }

  // The database must stay declared first, because the chat members below are created through it
  // in declaration order.
  MessagesDb db{[] {
    testkit::MessagesDbOptions options;
    options.nullable_guid = true;
    return options;
  }()};
  Chat a = db.direct_chat("+15550001111");
  Chat b = db.direct_chat("Pat@Example.com");
  // This chat's service is SMS and its handle is a formatted number rather than E.164.
  Chat c = db.direct_chat("(555) 000-2222", "SMS");
  Chat group = db.group_chat({"+15550003333", "+15550004444"});
  Chat numbered = db.direct_chat("chat1234");
  Chat pair = db.direct_chat("+15550005555");
  Chat no_identifier = db.direct_chat("+15550007777");
  Chat bad_guid = db.direct_chat("+15550008888");
  int serial = 0;
  std::string last_a = "none", last_c = "none", last_shared = "none";
  // The reader and `other` are opened before the constructor body writes any rows; both see the
  // rows because each query reads the file's current contents.
  Messages reader = Messages::open_file(db.path());
  // A second, read-only connection used for the per-row reference reads, with a 1.5 s timeout.
  sqlite::Database other = sqlite::Database::open(db.path(), SQLITE_OPEN_READONLY, std::chrono::milliseconds(1500));
};

TEST_F(BatchLookUps, EveryRowIsWhatOneLookUpPerRowGives) {
  // The reader's tip bounds the loops below that read the table in 500-row windows and one row at
  // a time.
  const std::int64_t tip = reader.tip();
  struct Read {
    Filter filter;
    std::int64_t first;
    std::int64_t limit;
    std::optional<std::int64_t> upto;
  };
  // The fixed reads cover several chunks in one call, a single 500-row batch, a small window
  // starting mid-table, and an upper bound of 300 that cuts a 500-row limit short.
  std::vector<Read> reads = {
      {Filter::after_row, 0, 100'000, std::nullopt},  // several chunks in one call
      {Filter::after_row, 0, 500, std::nullopt},
      {Filter::after_row, 37, 7, std::nullopt},
      {Filter::after_row, 100, 500, 300},
  };
  // Adjacent windows of 500 rows, 0 to 500, then 500 to 1,000 and so on, each bounded by its own
  // upper limit.
  for (std::int64_t first = 0; first < tip; first += 500) reads.push_back({Filter::after_row, first, 500, first + 500});
  // Every row read alone through the single-row filter.
  for (std::int64_t row = 1; row <= tip; ++row) reads.push_back({Filter::row, row, 1, std::nullopt});
  // Each chat is read in full and also with a limit of 3, which stops inside the chat's first few
  // rows.
  for (const Chat* chat : {&a, &b, &c, &group, &numbered, &pair, &no_identifier, &bad_guid}) {
    reads.push_back({Filter::chat, chat->rowid, 100'001, std::nullopt});
    reads.push_back({Filter::chat, chat->rowid, 3, std::nullopt});
  }
  for (const Read& read : reads) {
    // ASSERT stops at the first mismatching read and prints its SQL and bounds.
    ASSERT_EQ(lines(batched(read.filter, read.first, read.limit, read.upto)),
              lines(read_one_by_one(reader, other, read.filter, read.first, read.limit, read.upto)))
        << messages::batch_sql(read.filter) << " first " << read.first << " limit " << read.limit;
  }
}

TEST_F(BatchLookUps, TheFixtureHoldsEveryOutcome) {
  // So that the comparison above compares something: every failure code,
  // reactions of each shape and rows left out.
  const std::vector<RowResult> rows = batched(Filter::after_row, 0, 100'000, std::nullopt);
  std::set<std::string> codes;
  std::map<std::string, int> texts;
  for (const RowResult& row : rows) {
    if (const auto* failure = std::get_if<ReadFailure>(&row)) {
      codes.insert(std::string(failure->code));
    } else {
      const std::string& text = std::get<Message>(row).text;
      for (const char* shape :
           {"Loved \u201Cplain", "\U0001F44D on \u201Cplain", "Removed \U0001F389 reaction", "Liked \u201Cthat message",
            "Disliked \u201Cthat message", "Laughed at it", "Questioned \u201Cin two direct chats",
            "Removed thumbs up reaction from \u201Cthat message", "unsent", "failed", "in two direct chats", "body "}) {
        if (text.starts_with(shape)) ++texts[shape];
      }
      if (text.empty()) ++texts["(empty)"];
    }
  }
  EXPECT_EQ(codes, (std::set<std::string>{"malformed_message_record", "unsupported_text_encoding",
                                          "invalid_message_timestamp", "unreadable_reaction"}));
  // Twelve prefixes plus "(empty)" make 13, so each shape and an empty text occur at least once.
  EXPECT_EQ(texts.size(), 13u);
  std::size_t stepped = 0;
  // Steps the raw batch SQL without decoding, counting every row it returns, including those the
  // reader later leaves out.
  sqlite::Statement batch = other.prepare(messages::batch_sql(Filter::after_row));
  batch.bind(1, 0).bind(2, 100'000).bind(3, nullptr);
  while (batch.step()) ++stepped;
  // Fewer results than stepped rows proves at least one row was left out rather than failed.
  EXPECT_LT(rows.size(), stepped) << "no row was left out";
}

TEST(BatchLookUpsAtTheLargestSizes, AChatOfSixHundredReactionsAmongOtherRows) {
  // One chat's rows spread over the table are looked up by their ids, and
  // 600 reactions in one read fill the largest look-up (512) and another.
  MessagesDb db;
  const Chat reactions = db.direct_chat("+15550001111");
  const Chat other = db.direct_chat("+15550002222");
  db.db().execute("BEGIN");
  db.message(reactions, {{"guid", "TARGET"}, {"text", "hello"}});
  // Every third iteration adds a reaction: 600 reactions in one chat, interleaved with 1,200 rows
  // of the other chat, so the reacting chat's rows are spread over the table. 600 = 512 + 88,
  // which fills one full look-up and part of another.
  for (int i = 0; i < 1'800; ++i) {
    if (i % 3 == 0) {
      db.message(reactions, {{"associated_message_type", 2001}, {"associated_message_guid", "p:0/TARGET"}});
    } else {
      db.message(other, {{"text", "other " + std::to_string(i)}});
    }
  }
  db.db().execute("COMMIT");
  Messages reader = Messages::open_file(db.path());
  sqlite::Database other_connection =
      sqlite::Database::open(db.path(), SQLITE_OPEN_READONLY, std::chrono::milliseconds(1500));
  const auto liked = [](const std::vector<RowResult>& rows) {
    int count = 0;
    // std::get throws if any row is a failure, so this also requires every row to decode.
    for (const RowResult& row : rows) count += std::get<Message>(row).text == "Liked \u201Chello\u201D";
    return count;
  };
  // A row-range read from 0 and a read of the reacting chat alone; a limit of 100,001 is above the
  // 1,801 rows in the table.
  for (const auto& [filter, first] : {std::pair{Filter::after_row, std::int64_t{0}}, {Filter::chat, reactions.rowid}}) {
    const std::vector<RowResult> rows = reader.read_rows(filter, first, 100'001, std::nullopt);
    EXPECT_EQ(liked(rows), 600);
    EXPECT_EQ(lines(rows), lines(read_one_by_one(reader, other_connection, filter, first, 100'001, std::nullopt)));
  }
}

}  // namespace
