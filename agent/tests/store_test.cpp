// The state store on a temporary file, with the agent's clock under the test's control.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "agent/src/clocks.hpp"
#include "agent/src/store.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"
#include "testing/store_rows.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::Pending;
using store::Store;
using store::SyncFailure;
using tidewick::Error;
using tidewick::Json;

using testkit::message_of;
using testkit::mode_of;

namespace {

// Start time of the manual clock in milliseconds, as kStart + 5 showing up below as recordedAt
// 1700000000005 confirms.
constexpr std::int64_t kStart = 1'700'000'000'000;
// Seven days in milliseconds (7 × 86,400,000), the gap between created_at and expires_at of a held
// message.
constexpr std::int64_t kSevenDays = 604'800'000;

// Returns the first column of the first row that the test's own connection gives for `sql`; a
// query with no row is recorded as a test failure.
std::int64_t query_int(sqlite::Database& rows, const std::string& sql) {
  auto statement = rows.prepare(sql);
  EXPECT_TRUE(statement.step()) << sql;
  return statement.int64(0);
}

// Works like query_int but for text, with SQL NULL shown as the string "NULL" so that null columns
// compare against plain strings.
std::string query_text(sqlite::Database& rows, const std::string& sql) {
  auto statement = rows.prepare(sql);
  EXPECT_TRUE(statement.step()) << sql;
  return statement.is_null(0) ? "NULL" : statement.text(0);
}

// Members start in declaration order, so the clock is installed before the store is opened.
// `rows`, a second connection to the same file, opens after `db` has made it; tests use it to read
// tables directly and to hold locks the store must live with.
class StoreTest : public ::testing::Test {
 protected:
  testkit::TempDir temp;
  clocks::ManualClock clock{kStart};
  clocks::Install installed{clock};
  // The config directory does not exist yet; Store::open creates it.
  fs::path path = temp.path() / "config" / "review.sqlite";
  Store db = Store::open(path);
  sqlite::Database rows = testkit::open_store_rows(path);
};

}  // namespace

TEST_F(StoreTest, OpenMakesAPrivateDirectoryAndFileAndKeepsRowsOnReopen) {
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const store::ConnectionSettings settings = db.connection_settings();
  EXPECT_EQ(settings.journal_mode, "wal");
  EXPECT_EQ(settings.busy_timeout_ms, 1500);
  EXPECT_EQ(settings.synchronous, 1);  // NORMAL

  db.queue("loc", "g1", "+15550001111", 5);
  // A location without a cursor takes the tip it is given, 900. After reopening, the tip 1 is
  // ignored and 900 comes back.
  EXPECT_EQ(db.cursor("loc", 900), 900);
  Store again = Store::open(path);
  EXPECT_EQ(again.pending("loc"), (std::vector<Pending>{{"g1", "+15550001111", 5}}));
  EXPECT_EQ(again.cursor("loc", 1), 900);
}

// Opening skips the CREATE statements only when every table and index is
// there: a store missing any one of them (the older store without it) gets it
// back, rows elsewhere kept.
TEST_F(StoreTest, OpenMakesEachMissingTableOrIndexAgain) {
  // Every schema object as "type name", sorted by name and joined into one string, so a single
  // comparison covers the whole schema.
  const std::string kObjects =
      "SELECT group_concat(type||' '||name, ',') FROM "
      "(SELECT type,name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name)";
  const std::string complete = query_text(rows, kObjects);
  // Queued once before the loop so each reopen can be checked for keeping the rows of tables that
  // were not dropped.
  db.queue("loc", "g1", "+1", 5);
  const struct {
    const char* type;
    const char* name;
  } kCases[] = {
      {"table", "pending_messages"},
      {"index", "pending_messages_location_handle"},
      {"index", "pending_messages_expires_at"},
      {"table", "conversation_review"},
      {"table", "crm_sends"},
      {"table", "reply_routes"},
      {"table", "imessage_only"},
      {"table", "runtime_cursor"},
      {"table", "outbox_receipts"},
      {"table", "delivery_watch"},
      {"index", "delivery_watch_location_attempt_checked"},
      {"table", "diagnostic_events"},
      {"table", "diagnostic_recoveries"},
      {"table", "sync_read_failures"},
  };
  // Ties the list to the schema: an object added to the store but not to kCases changes this
  // count.
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"),
            static_cast<std::int64_t>(std::size(kCases)));
  for (const auto& missing : kCases) {
    rows.execute(std::string("DROP ") + missing.type + " " + missing.name);
    // The drop must change the schema; otherwise the case would test nothing.
    ASSERT_NE(query_text(rows, kObjects), complete) << missing.name;
    Store again = Store::open(path);
    EXPECT_EQ(query_text(rows, kObjects), complete) << missing.name;
    // Dropping pending_messages takes the g1 row with it, so g1 is queued again and later cases
    // still find it.
    if (std::string_view(missing.name) != "pending_messages") {
      EXPECT_EQ(again.pending("loc"), (std::vector<Pending>{{"g1", "+1", 5}})) << missing.name;
    } else {
      EXPECT_TRUE(again.pending("loc").empty());
      again.queue("loc", "g1", "+1", 5);
    }
  }
}

// Neither a bare file name nor the root has a parent directory for the store to create and
// tighten.
TEST(StoreOpen, RefusesAPathWithoutADirectory) {
  EXPECT_EQ(message_of([] { Store::open("review.sqlite"); }), "Invalid queue path");
  EXPECT_EQ(message_of([] { Store::open("/"); }), "Invalid queue path");
}

TEST(StoreOpen, TightensAnExistingDirectory) {
  testkit::TempDir temp;
  const fs::path dir = temp.path() / "open";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The directory starts at 0755; opening the store narrows it to owner only.
  Store::open(dir / "review.sqlite");
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(StoreTest, QueueHoldsEachMessageOnceAndNotForPrivateConversations) {
  db.queue("loc", "g2", "+1", 20);
  db.queue("loc", "g1", "+1", 10);
  db.queue("loc", "g2", "+2", 99);  // same GUID: the first row stays
  db.queue("other", "g3", "+1", 30);
  db.ignore("loc", "+3");
  db.queue("loc", "g4", "+3", 40);  // kept private: not held
  // Listed in order of the third value (10 before 20), not in queue order; g4 and the other
  // location's g3 are absent.
  EXPECT_EQ(db.pending("loc"), (std::vector<Pending>{{"g1", "+1", 10}, {"g2", "+1", 20}}));
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM pending_messages WHERE guid='g4'"), 0);
  EXPECT_EQ(query_int(rows, "SELECT expires_at-created_at FROM pending_messages WHERE guid='g1'"), kSevenDays);

  db.remove("loc", "g1");
  // Removing a GUID that was never held changes nothing and does not throw.
  db.remove("loc", "never-held");
  EXPECT_EQ(db.pending("loc"), (std::vector<Pending>{{"g2", "+1", 20}}));
}

TEST_F(StoreTest, PendingDropsExpiredRowsOfEveryLocation) {
  db.queue("loc", "old", "+1", 1);
  db.queue("other", "old-elsewhere", "+1", 1);
  clock.advance(1ms);
  db.queue("loc", "young", "+1", 2);

  clock.advance(std::chrono::milliseconds(kSevenDays - 1));  // "old" expires exactly now
  EXPECT_EQ(db.pending("loc"), (std::vector<Pending>{{"young", "+1", 2}}));
  // Listing deletes the expired rows of every location rather than just hiding them: only young
  // remains in the table.
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM pending_messages"), 1);
  // young was queued 1 ms later, so it reaches its expiry one millisecond after old.
  clock.advance(1ms);
  EXPECT_TRUE(db.pending("loc").empty());
}

// With nothing expired, listing only reads: it neither waits for nor fails on
// another connection's write lock.
TEST_F(StoreTest, PendingWithNothingExpiredNeedsNoWriteLock) {
  db.queue("loc", "g1", "+1", 5);
  // `rows` holds the write lock until `writer` leaves scope at the end of the test, so a listing
  // that tried to write would wait or fail here.
  sqlite::Transaction writer(rows, "BEGIN IMMEDIATE");
  rows.execute("INSERT INTO imessage_only VALUES('loc','+9')");
  EXPECT_EQ(db.pending("loc"), (std::vector<Pending>{{"g1", "+1", 5}}));
}

TEST_F(StoreTest, IgnoreAndReconnectMoveHeldMessagesAndForgetRoutesForGood) {
  db.queue("loc", "g1", "+1", 10);
  db.queue("loc", "g2", "+1", 20);
  db.queue("loc", "g3", "+2", 30);
  db.set_reply_route("loc", "+1", "chat-1");
  db.set_imessage_only("loc", "+1", true);

  db.ignore("loc", "+1");
  EXPECT_TRUE(db.ignored("loc", "+1"));
  EXPECT_FALSE(db.ignored("other", "+1"));
  EXPECT_EQ(db.pending("loc"), (std::vector<Pending>{{"g3", "+2", 30}}));
  // Ignoring forgets the pinned chat and the iMessage-only flag of that handle.
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{std::nullopt, false}));

  // g1 expires while the conversation is private; g2 is still young enough.
  clock.advance(std::chrono::milliseconds(kSevenDays - 1));
  // Forces g1 to expire now. g2, created at kStart, expires at kStart plus seven days, one
  // millisecond later.
  rows.prepare("UPDATE pending_messages SET expires_at=? WHERE guid='g1'").bind(1, store::now()).run();
  db.reconnect("loc", "+1");
  EXPECT_FALSE(db.ignored("loc", "+1"));
  // Reconnecting does not bring back an expired message: g1 keeps the ignored state and stays out
  // of the listing.
  EXPECT_EQ(query_text(rows, "SELECT state FROM pending_messages WHERE guid='g1'"), "ignored");
  EXPECT_EQ(db.pending("loc"), (std::vector<Pending>{{"g2", "+1", 20}, {"g3", "+2", 30}}));
  // Reconnecting does not restore the route or the flag that ignoring cleared.
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{std::nullopt, false}));
}

TEST_F(StoreTest, IgnoreIsAllOrNothing) {
  db.queue("loc", "g1", "+1", 10);
  db.set_reply_route("loc", "+1", "chat-1");
  // Any update of pending_messages now aborts with 'refused', so ignore fails partway through its
  // steps.
  rows.execute("CREATE TRIGGER refuse BEFORE UPDATE ON pending_messages BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_EQ(message_of([&] { db.ignore("loc", "+1"); }), "refused");
  // The failed ignore leaves no transaction open and its other steps are undone: the handle is not
  // ignored and its route is kept.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_FALSE(db.ignored("loc", "+1"));
  EXPECT_EQ(db.reply_preferences("loc", "+1").chat_guid, "chat-1");
}

TEST_F(StoreTest, CursorStartsAtTheFirstTipAndOnlyMovesForward) {
  EXPECT_EQ(db.cursor("loc", 900), 900);
  // An existing cursor wins over a new tip.
  EXPECT_EQ(db.cursor("loc", 950), 900);
  // Advancing to a lower value leaves the cursor at 900.
  db.advance("loc", 800);
  EXPECT_EQ(db.cursor("loc", 0), 900);
  db.advance("loc", 900);  // unchanged value still counts as the row updated
  db.advance("loc", 1000);
  EXPECT_EQ(db.cursor("loc", 0), 1000);
  // Advancing a location that has no cursor row throws and creates no row, so a later cursor call
  // still takes its own tip, 7.
  EXPECT_EQ(message_of([&] { db.advance("other", 5); }), "Sync checkpoint is missing");
  EXPECT_EQ(db.cursor("other", 7), 7);
}

TEST_F(StoreTest, UnreadableRowsAreListedInRowOrderPerLocation) {
  db.cursor("loc", 0);
  db.cursor("other", 0);
  db.record_unreadable("loc", 30, "text_unreadable");
  clock.advance(5ms);
  db.record_unreadable("loc", 4, "date_unreadable");
  db.record_unreadable("other", 1, "x");
  // Ordered by row id, 4 before 30, although 30 was recorded first; recordedAt is the clock at
  // recording time, kStart + 5 for row 4.
  EXPECT_EQ(db.sync_failures("loc"),
            (std::vector<SyncFailure>{{4, "date_unreadable", kStart + 5}, {30, "text_unreadable", kStart}}));
  EXPECT_EQ(db.unreadable_count("loc"), 2);
  // A location with nothing recorded counts 0.
  EXPECT_EQ(db.unreadable_count("none"), 0);
  EXPECT_EQ(tidewick::compact(Json(db.sync_failures("other"))),
            R"([{"errorCode":"x","recordedAt":1700000000005,"rowId":1}])");
}

TEST_F(StoreTest, AnUnreadableRowMovesTheCursorPastItOrIsNotRecorded) {
  db.cursor("loc", 10);
  db.record_unreadable("loc", 30, "text_unreadable");
  // Recording row 30 also moves the cursor from 10 up to 30.
  EXPECT_EQ(db.cursor("loc", 0), 30);
  db.record_unreadable("loc", 20, "date_unreadable");
  EXPECT_EQ(db.cursor("loc", 0), 30) << "the cursor never moves back";

  // With no cursor for the location, the failure is not recorded either and no transaction is left
  // open.
  EXPECT_EQ(message_of([&] { db.record_unreadable("none", 5, "x"); }), "Sync checkpoint is missing");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.sync_failures("none").empty());
}

TEST(Fingerprint, HashesRecipientZeroByteAndTrimmedText) {
  struct Case {
    const char* recipient;
    std::string text;
    const char* digest;
  };
  const char* table_ready = "696cddc76819a7c126af16ba8a6b3fd5a79b9bc2ba5e6874f50128b9ea9e8586";
  const Case cases[] = {
      {"+15551234567", "Your table is ready", table_ready},
      {"+15551234567", "  Your table is ready\n", table_ready},
      {"+15551234567", "\xC2\xA0Your table is ready\xE3\x80\x80", table_ready},  // Unicode spaces too
      {"alice@example.com", " \t", "fb80a38753ff238c0a8c4d030af6e9dd7b182c59a967e3c42d879991c7b634ad"},
  };
  // White space, ASCII or Unicode, is trimmed from both ends of the text before hashing, so the
  // first three cases share one digest; the fourth trims to empty text.
  for (const auto& c : cases) EXPECT_EQ(Store::fingerprint(c.recipient, c.text), c.digest) << c.text;
  // The recipient is taken as given, and inner spacing is part of the text.
  EXPECT_NE(Store::fingerprint(" +15551234567", "Your table is ready"), table_ready);
  EXPECT_NE(Store::fingerprint("+1 555 123 4567", "Your table is ready"), table_ready);
  EXPECT_NE(Store::fingerprint("+15551234567", "Your  table is ready"), table_ready);
  // Whatever separates recipient and text keeps these two pairs apart, even though their
  // concatenations are equal.
  EXPECT_NE(Store::fingerprint("a", "bc"), Store::fingerprint("ab", "c"));
}

TEST_F(StoreTest, EchoWindowIsSixtySecondsBeforeToOneSecondAfterTheMessage) {
  const std::int64_t sent = store::now();
  // The remembered text has a trailing space, yet crm_send with "hello" still matches it below.
  db.remember_send("loc", "+1", "hello ");
  struct Case {
    std::int64_t message_at;
    bool echo;
  };
  // A message is an echo when its time lies from sent − 1,000 to sent + 60,000 inclusive, meaning
  // the send came at most 60 s before or 1 s after the message.
  const Case cases[] = {
      {sent, true},           {sent + 59'000, true}, {sent + 60'000, true}, {sent + 60'001, false},
      {sent + 61'000, false}, {sent - 1'000, true},  {sent - 1'001, false},
  };
  for (const auto& c : cases) EXPECT_EQ(db.crm_send("loc", "+1", "hello", c.message_at), c.echo) << c.message_at;
  // Another location or another handle does not match.
  EXPECT_FALSE(db.crm_send("other", "+1", "hello", sent));
  EXPECT_FALSE(db.crm_send("loc", "+2", "hello", sent));
  // Timestamps at the limits of int64 fall outside the window.
  EXPECT_FALSE(db.crm_send("loc", "+1", "hello", INT64_MIN));
  EXPECT_FALSE(db.crm_send("loc", "+1", "hello", INT64_MAX));
}

TEST_F(StoreTest, RememberSendRefreshesItsTimeAndForgetsOldSendsOfEveryLocation) {
  db.remember_send("a", "+1", "one");
  clock.advance(30s);
  db.remember_send("b", "+1", "two");
  db.remember_send("a", "+1", "one");  // same fingerprint: time moves to now
  // There are two rows, because the repeated send to "a" refreshed its row rather than adding one.
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM crm_sends"), 2);
  clock.advance(std::chrono::milliseconds(60'000));
  db.remember_send("c", "+1", "three");  // the two sends are exactly 60 s old: kept
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM crm_sends"), 3);
  clock.advance(1ms);
  // Both older sends are now 60.001 s old and are deleted whatever their location; only c's
  // refreshed row remains.
  db.remember_send("c", "+1", "three");
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM crm_sends"), 1);
}

TEST_F(StoreTest, ClaimIsTakenOnceAndLaterCallsSeeTheStoredResult) {
  const Json pessimistic = {{"status", "unknown"}, {"error", "claimed"}};
  // The first claim stores the given result and returns nullopt, telling the caller it won.
  EXPECT_EQ(db.claim_outbox_with("job-1", pessimistic), std::nullopt);
  EXPECT_EQ(query_text(rows, "SELECT result FROM outbox_receipts WHERE id='job-1'"),
            R"({"error":"claimed","status":"unknown"})");
  // A later claim gets the stored result back, and its own argument is not stored.
  EXPECT_EQ(db.claim_outbox_with("job-1", Json{{"status", "other"}}), pessimistic);

  const Json final_result = {{"status", "sent"}, {"guid", "G-1"}};
  db.finish_outbox("job-1", final_result);
  // finish_outbox replaces the stored result, so later claims return the final one.
  EXPECT_EQ(db.claim_outbox_with("job-1", pessimistic), final_result);
  EXPECT_EQ(db.claim_outbox_with("job-2", pessimistic), std::nullopt);
}

TEST_F(StoreTest, FinishingAnUnclaimedJobChangesNothing) {
  // An id that was never claimed is refused, with no row written and no transaction left open.
  EXPECT_EQ(message_of([&] { db.finish_outbox("nobody", Json{{"status", "sent"}}); }), "Outbox receipt is missing");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM outbox_receipts"), 0);
}

TEST_F(StoreTest, FinishingMakesTheResultOwedAgain) {
  db.claim_outbox_with("job", Json{{"status", "unknown"}});
  db.queue_receipt_report("job", "loc", Json{{"status", "unknown"}});
  db.keep_receipt_watch("job", kStart, kStart + 1000);
  // Finishing with a new result sets reported back to 0 for the job's watch.
  db.finish_outbox("job", Json{{"status", "delivered"}, {"guid", "G"}});
  EXPECT_EQ(query_int(rows, "SELECT reported FROM delivery_watch WHERE outbox_id='job'"), 0);
}

TEST_F(StoreTest, AStoredResultThatIsNotJsonFailsTheClaim) {
  rows.execute("INSERT INTO outbox_receipts VALUES('bad','{not json')");
  // A stored result that does not parse makes the claim throw instead of returning it, and the
  // transaction is closed.
  EXPECT_THROW(db.claim_outbox_with("bad", Json{{"status", "unknown"}}), Error);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(StoreTest, WatchKeepsTheGuidOfASingleReceiptOnly) {
  struct Case {
    const char* id;
    Json result;
    const char* guid;
  };
  const Case cases[] = {
      {"single", {{"status", "sent"}, {"guid", "G-1"}, {"service", "iMessage"}}, "G-1"},
      {"no-status", {{"guid", "G-2"}}, "NULL"},
      {"number-status", {{"status", 1}, {"guid", "G-3"}}, "NULL"},
      {"null-guid", {{"status", "not_sent"}, {"guid", nullptr}}, "NULL"},
      {"batch", {{"receiptVersion", 1}, {"parts", Json::array({{{"status", "sent"}, {"guid", "P"}}})}}, "NULL"},
      {"text", "sent", "NULL"},
  };
  for (const auto& c : cases) {
    // A guid is kept only for an object whose status is a string and whose guid is not null; a
    // batch with parts, or plain text, keeps none.
    db.queue_receipt_report(c.id, "loc", c.result);
    EXPECT_EQ(query_text(rows, std::string("SELECT guid FROM delivery_watch WHERE outbox_id='") + c.id + "'"), c.guid)
        << c.id;
  }
  // The concatenation reads loc, then created_at = kStart, then 0 for each of checked_at,
  // reported, next_attempt_at and failures, and '-' for no last_error.
  EXPECT_EQ(query_text(rows,
                       "SELECT location_id||created_at||checked_at||reported||next_attempt_at||failures||"
                       "COALESCE(last_error,'-') FROM delivery_watch WHERE outbox_id='single'"),
            "loc" + std::to_string(kStart) + "0000-");

  db.queue_receipt_report("single", "other", Json{{"status", "sent"}, {"guid", "G-9"}});  // kept as it was
  EXPECT_EQ(query_text(rows, "SELECT location_id||guid FROM delivery_watch WHERE outbox_id='single'"), "locG-1");
}

TEST_F(StoreTest, DueWatchesComeLeastRecentlyCheckedFirstAtMostFifty) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = "job-" + std::to_string(i);
    db.claim_outbox_with(id, Json{{"status", "sent"}, {"guid", "G" + std::to_string(i)}});
    // job-59 belongs to "other", so "loc" has 59 watches, job-0 to job-58.
    db.queue_receipt_report(id, i == 59 ? "other" : "loc", Json{{"status", "sent"}, {"guid", "G" + std::to_string(i)}});
    // Checked in reverse order of creation; job-0 is due only later.
    db.keep_receipt_watch(id, 1000 - i, i == 0 ? 5000 : 0);
  }
  // Putting off job-3 is what gives "loc" the one report error counted below.
  db.put_off_receipt_watch("job-3", 2000, 100);

  // At 4999, job-0 (due at 5000) is left out, which leaves 58 due; the cap keeps 50 of them, least
  // recently checked first.
  const auto due = db.receipt_watches("loc", 4999);
  ASSERT_EQ(due.size(), 50u);
  // job-58 has the smallest checked_at in "loc": 1000 − 58 = 942.
  EXPECT_EQ(due.front().outbox_id, "job-58");
  EXPECT_EQ(due.front().guid, "G58");
  EXPECT_EQ(due.front().result, R"({"guid":"G58","status":"sent"})");
  EXPECT_TRUE(due.front().reported);
  for (const auto& watch : due) EXPECT_NE(watch.outbox_id, "job-0");
  // An earlier time still leaves more than fifty due, so the cap applies again.
  EXPECT_EQ(db.receipt_watches("loc", 99).size(), 50u);
  EXPECT_EQ(db.receipt_watches("other", 0).size(), 1u);
  EXPECT_EQ(db.receipt_report_errors("loc"), 1);
  EXPECT_EQ(db.receipt_report_errors("other"), 0);

  db.queue_receipt_report("unclaimed", "loc", Json{{"status", "sent"}});  // no stored result: nothing to watch
  for (const auto& watch : db.receipt_watches("loc", INT64_MAX)) EXPECT_NE(watch.outbox_id, "unclaimed");
}

TEST_F(StoreTest, ReplyRoutesArePinnedReplacedAndCleared) {
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{std::nullopt, false}));
  db.set_reply_route("loc", "+1", "chat-a");
  db.set_reply_route("loc", "+1", "chat-b");
  db.set_imessage_only("loc", "+1", true);
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{"chat-b", true}));
  EXPECT_EQ(db.reply_preferences("other", "+1"), (store::ReplyPreferences{std::nullopt, false}));
  // Clearing the route leaves the iMessage-only flag set.
  db.set_reply_route("loc", "+1", std::nullopt);
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{std::nullopt, true}));
  db.set_imessage_only("loc", "+1", false);
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{std::nullopt, false}));
}

TEST_F(StoreTest, AtomicallyCommitsWhenTheWorkReturnsAndRollsBackWhenItThrows) {
  // Inside atomically the store reports an open transaction, which is committed when the lambda
  // returns.
  db.atomically([&] {
    EXPECT_TRUE(db.in_transaction());
    db.set_reply_route("loc", "+1", "chat-1");
  });
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{"chat-1", false}));

  // A throw rolls back the flag set inside and passes the error on unchanged.
  EXPECT_EQ(message_of([&] {
              db.atomically([&] {
                db.set_imessage_only("loc", "+1", true);
                throw Error("stop");
              });
            }),
            "stop");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.reply_preferences("loc", "+1"), (store::ReplyPreferences{"chat-1", false}));

  // Deferred: a read takes no write lock, so another connection still writes at once.
  db.atomically([&] {
    db.reply_preferences("loc", "+2");
    // This succeeds at once because the deferred transaction has only read; an immediate one would
    // hold the write lock and block this insert.
    rows.execute("INSERT INTO imessage_only VALUES('loc','+2')");
  });
  EXPECT_TRUE(db.reply_preferences("loc", "+2").imessage_only);
}

TEST_F(StoreTest, PurgeKeepsTheCurrentLocationAndEveryOutboxResult) {
  for (const std::string location : {"keep", "gone"}) {
    db.queue(location, "g-" + location, "+1", 1);
    db.ignore(location, "+2");
    db.remember_send(location, "+1", "hi");
    db.set_reply_route(location, "+1", "chat");
    db.set_imessage_only(location, "+1", true);
    db.cursor(location, 10);
    db.claim_outbox_with("job-" + location, Json{{"status", "unknown"}});
    db.queue_receipt_report("job-" + location, location, Json{{"status", "unknown"}});
    db.record_diagnostic(location, diagnostics::Code::heartbeat_unavailable, true);
    db.record_diagnostic(location, diagnostics::Code::heartbeat_unavailable, false);
    db.record_unreadable(location, 3, "x");
  }
  db.queue("keep", "expired", "+1", 1);
  // An expired row of the kept location. The purge removes it too, since only g-keep remains
  // afterwards.
  rows.prepare("UPDATE pending_messages SET expires_at=? WHERE guid='expired'").bind(1, store::now()).run();

  db.purge("keep");
  for (const char* table :
       {"reply_routes", "imessage_only", "pending_messages", "conversation_review", "crm_sends", "runtime_cursor",
        "sync_read_failures", "delivery_watch", "diagnostic_events", "diagnostic_recoveries"}) {
    const std::string from = std::string(" FROM ") + table;
    EXPECT_EQ(query_int(rows, "SELECT count(*)" + from + " WHERE location_id<>'keep'"), 0) << table;
    // Each location-keyed table keeps exactly the one row the loop gave "keep".
    EXPECT_EQ(query_int(rows, "SELECT count(*)" + from), 1) << table;
  }
  // outbox_receipts is keyed by job id alone, and the results of both jobs stay.
  EXPECT_EQ(query_int(rows, "SELECT count(*) FROM outbox_receipts"), 2);
  EXPECT_EQ(query_text(rows, "SELECT guid FROM pending_messages"), "g-keep");
}

TEST_F(StoreTest, AWriterWaitsForALockThatClearsWithinTheBusyTimeout) {
  sqlite::Database other = testkit::open_store_rows(path);
  // The main thread goes on only once the holder owns the write lock.
  std::barrier locked(2);
  std::jthread holder([&] {
    sqlite::Transaction transaction(other, "BEGIN IMMEDIATE");
    other.execute("INSERT INTO imessage_only VALUES('loc','+9')");
    locked.arrive_and_wait();
    // 400 ms is well inside the 1500 ms busy timeout checked in the first test.
    std::this_thread::sleep_for(400ms);
    transaction.commit();
  });
  locked.arrive_and_wait();
  // The claim waits for the holder's commit rather than failing with a busy error.
  EXPECT_NO_THROW(EXPECT_EQ(db.claim_outbox_with("job", Json{{"status", "unknown"}}), std::nullopt));
  EXPECT_NO_THROW(db.ignore("loc", "+9"));
  holder.join();
  // ignore ran after the holder's commit, so it cleared the +9 iMessage-only row the holder
  // inserted.
  EXPECT_EQ(db.reply_preferences("loc", "+9").imessage_only, false);
}

// Runs `work` in `count` child processes that start together; true when every
// child exited 0. A child reports through files, never through the test's state.
bool run_together(int count, const std::function<int(int)>& work) {
  // A pipe used only as a start gate; no byte is ever written to it.
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (int child = 0; child < count; ++child) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      // Each child first closes its own copy of the write end. read then blocks until the parent
      // closes the last write end and returns 0, while a byte or an error exits with 3.
      if (::read(go[0], &byte, 1) != 0) ::_exit(3);  // returns when the parent closes the pipe
      // Stays 2 when work throws; _exit leaves the child without running the copied process's exit
      // handlers.
      int status = 2;
      try {
        status = work(child);
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // By now both pipe ends are closed in the parent, so every child was released at the same
  // moment.
  bool all_good = true;
  for (const pid_t pid : children) {
    int status = 0;
    // all_good sits last in the condition so waitpid still runs for every child after one has
    // failed.
    all_good = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all_good;
  }
  return all_good;
}

// Two processes claim the same ids at the same moment, each on its own
// connection: every id is won exactly once, and the loser either sees the
// winner's result or fails on the key.
TEST(StoreClaim, TwoProcessesRacingForOneClaimNeverBothWin) {
  testkit::TempDir temp;
  const fs::path path = temp.path() / "review.sqlite";
  // The file and its schema exist before the race, so the children contend only on claims.
  Store::open(path);
  constexpr int kIds = 200;
  ASSERT_TRUE(run_together(2, [&](int child) {
    Store mine = Store::open(path);
    std::ofstream out(temp.path() / ("child-" + std::to_string(child)));
    for (int i = 0; i < kIds; ++i) {
      const std::string id = "job-" + std::to_string(i);
      try {
        // Each child stores its own number as the result, so the stored row shows who won.
        const auto stored = mine.claim_outbox_with(id, Json{{"by", child}});
        out << id << (stored ? " seen\n" : " won\n");
      } catch (const Error& error) {
        const auto* code = error.find<sqlite::ResultCode>();
        // Logs the SQLite extended result code, or -1 when the error carries none.
        out << id << " error " << (code != nullptr ? code->extended : -1) << "\n";
      }
    }
    return out.flush() ? 0 : 1;
  }));

  std::map<std::string, int> wins;
  std::map<std::string, int> winner;
  for (int child = 0; child < 2; ++child) {
    std::ifstream in(temp.path() / ("child-" + std::to_string(child)));
    std::string id, outcome;
    int lines = 0;
    // Lines read "id won", "id seen" or "id error code"; the code is read separately below.
    while (in >> id >> outcome) {
      ++lines;
      if (outcome == "won") {
        ++wins[id];
        winner[id] = child;
      }
      if (outcome == "error") {
        int code = 0;
        in >> code;
        // The only failure allowed is losing the insert on the primary key.
        EXPECT_EQ(code, SQLITE_CONSTRAINT_PRIMARYKEY) << id;
      }
    }
    // Every child answered for all 200 ids.
    EXPECT_EQ(lines, kIds);
  }
  Store check = Store::open(path);
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "job-" + std::to_string(i);
    EXPECT_EQ(wins[id], 1) << id;
    // A fresh claim returns the stored result, whose "by" field must name the child that logged
    // the win.
    EXPECT_EQ(check.claim_outbox_with(id, Json{{"by", -1}}), (Json{{"by", winner[id]}})) << id;
  }
}

// Processes that open a new file together and write at once wait for each
// other's locks instead of failing.
TEST(StoreConcurrency, ProcessesSharingANewFileDoNotFailOnLocks) {
  testkit::TempDir temp;
  const fs::path path = temp.path() / "config" / "review.sqlite";
  constexpr int kProcesses = 6;
  constexpr int kRounds = 5;
  const bool all_good = run_together(kProcesses, [&](int child) {
    std::ofstream log(temp.path() / ("child-" + std::to_string(child)));
    try {
      // All children open the new file at once, so creating the file and its schema is contended
      // too.
      Store mine = Store::open(path);
      // Few rounds: SQLite's busy wait is not fair, so a long hammering run on
      // a loaded machine could starve one writer past the busy timeout.
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(child) + "-" + std::to_string(i);
        // GUIDs differ for each child and round, so all 6 × 5 = 30 queued rows survive.
        mine.queue("loc", "g" + n, "+1", i);
        mine.record_diagnostic("loc", diagnostics::Code::outbox_unavailable, i % 2 == 0);
        mine.remember_send("loc", "+1", n);
        mine.ignore("loc", "+" + n);
        mine.reconnect("loc", "+" + n);
        mine.pending("loc");
        // Purging keeps the current location, so the pending rows of loc stay.
        mine.purge("loc");
      }
    } catch (const Error& error) {
      const auto* code = error.find<sqlite::ResultCode>();
      // A failing child leaves its message and extended code in its file; an empty file means the
      // child finished.
      log << error.message() << " (" << (code ? code->extended : 0) << ")\n";
      return 1;
    }
    return 0;
  });
  for (int child = 0; child < kProcesses; ++child) {
    std::ifstream in(temp.path() / ("child-" + std::to_string(child)));
    const std::string failure((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(failure, "") << child;
  }
  EXPECT_TRUE(all_good);
  Store check = Store::open(path);
  // One pending row for each child and round: 6 × 5 = 30.
  EXPECT_EQ(check.pending("loc").size(), static_cast<std::size_t>(kProcesses * kRounds));
}
