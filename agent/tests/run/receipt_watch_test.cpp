// The receipt watch pass against the HTTPS stand-in, a Messages database
// fixture and a temporary store, with the agent's clock under the test's control.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/src/clocks.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/run/runtime.hpp"
#include "agent/src/store.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/store_rows.hpp"

using namespace std::chrono_literals;
using receipts::Receipt;
using receipts::Status;
using testkit::Columns;
using testkit::Reply;
using tidewick::Error;
using tidewick::Json;

namespace {

// The manual clock's starting wall time in milliseconds. Every expected row time below is an
// offset from it: kStart + 5'000 is the recheck of a watch still in flight, and kStart + 15'000 is
// the first retry after a failure.
constexpr std::int64_t kStart = 1'700'000'000'000;
// Seven days in milliseconds (7 × 24 × 3,600 × 1,000). Test
// ReportedWatchesGoSevenDaysAfterTheyWereQueued shows that a reported watch queued at kStart is
// still present at kStart + kSevenDays and gone 1 ms later.
constexpr std::int64_t kSevenDays = 604'800'000;

// Results as the agent stores and posts them.
std::string single(const char* status, const char* guid, const char* service = "imessage") {
  // Keys appear in ascending order with no spaces, the same compact form the agent writes.
  // Assertions compare whole strings, so any difference in key order or spacing would fail them.
  return std::string(R"({"error":null,"guid":")") + guid + R"(","observedSender":null,"service":")" + service +
         R"(","status":")" + status + R"("})";
}
// The same layout as single, with "index" and "kind" placed where they fall in sorted key order.
std::string part(int index, const char* kind, const char* status, const char* guid) {
  return std::string(R"({"error":null,"guid":")") + guid + R"(","index":)" + std::to_string(index) + R"(,"kind":")" +
         kind + R"(","observedSender":null,"service":"imessage","status":")" + status + R"("})";
}
// "parts" sorts before "receiptVersion", so the version is written last. An empty vector yields
// {"parts":[],"receiptVersion":2}.
std::string batch(const std::vector<std::string>& parts) {
  std::string out = R"({"parts":[)";
  // A comma goes before every part except the first.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + R"(],"receiptVersion":2})";
}

// A watch row: checked_at, reported, next_attempt_at, failures, last_error ("NULL" for none).
using Row = std::tuple<std::int64_t, bool, std::int64_t, std::int64_t, std::string>;

// One Mac's state: the store, its Messages database, the cloud and the clock.
struct World {
  // A claimed outbox job whose stored result is `result` (any text), with its watch queued.
  void watch(const std::string& id, const std::string& result, bool reported = false,
             const std::string& location = "loc") {
    // The result text is stored exactly as given, so a watch can be queued for text that is not
    // valid JSON.
    rows.prepare("INSERT INTO outbox_receipts VALUES(?,?)").bind(1, id).bind(2, result).run();
    Json value;
    // A parse failure is swallowed and value stays a default Json. This lets the "not JSON" case
    // queue a watch for text that cannot be read.
    try {
      value = tidewick::parse_json(result);
    } catch (const Error&) {
    }
    // A freshly queued watch reads as Row(0, false, 0, 0, "NULL"). Its next attempt is at 0, so it
    // is due in the first pass.
    state.queue_receipt_report(id, location, value);
    // Marking the row reported means the result was already posted. A pass then posts again only
    // if the status moves.
    if (reported) sql("UPDATE delivery_watch SET reported=1 WHERE outbox_id='" + id + "'");
  }

  // An outgoing message that Messages sent.
  void sent_message(const std::string& guid, const Columns& more = {}) {
    // These flags make the row an outgoing message that was sent. Columns from `more` are appended
    // after them.
    Columns columns = {{"guid", guid}, {"is_from_me", 1}, {"is_sent", 1}};
    columns.insert(columns.end(), more.begin(), more.end());
    db.message(chat, columns);
  }

  // The id is placed into the path as given. Callers that need percent-encoding pass the encoded
  // form, as the encoded-id test does.
  static std::string target(const std::string& id) { return "/v1/devices/outbox/" + id + "/result"; }
  // By default one 200 reply with an ok body is scripted. Listing several replies gives successive
  // requests different answers, for example a 500 followed by a 200.
  void respond(const std::string& id, std::vector<Reply> replies = {Reply::json(R"({"ok":true})")}) {
    cloud.script("POST", target(id), std::move(replies));
  }
  // Returns the bodies of every POST the cloud received for this id, in arrival order.
  std::vector<std::string> posts(const std::string& id) const {
    std::vector<std::string> bodies;
    for (const auto& request : cloud.requests("POST", target(id))) bodies.push_back(request.body);
    return bodies;
  }

  // One pass: "ok", or the error's chain joined outermost first.
  std::string pass() {
    try {
      // The reader is opened anew for each pass, so Messages rows changed between passes are seen.
      messages::Messages reader = messages::Messages::open_file(db.path());
      runtime::report_receipts(client, state, reader, settings);
    } catch (const Error& error) {
      std::string text;
      // Messages are joined with ": ", for example "Could not update a message receipt: Messages
      // receipt is unavailable".
      for (const std::string& message : error.chain()) text += (text.empty() ? "" : ": ") + message;
      return text;
    }
    return "ok";
  }

  std::optional<Row> row(const std::string& id) {
    // COALESCE turns a null last_error into the text "NULL" so that Row can hold it as a plain
    // string.
    sqlite::Statement select = rows.prepare(
        "SELECT checked_at,reported,next_attempt_at,failures,COALESCE(last_error,'NULL') FROM delivery_watch "
        "WHERE outbox_id=?");
    select.bind(1, id);
    // No row means the watch has been dropped.
    if (!select.step()) return std::nullopt;
    return Row{select.int64(0), select.int64(1) != 0, select.int64(2), select.int64(3), select.text(4)};
  }
  std::string stored(const std::string& id) {
    sqlite::Statement select = rows.prepare("SELECT result FROM outbox_receipts WHERE id=?");
    select.bind(1, id);
    return select.step() ? select.text(0) : "(none)";
  }
  void sql(const std::string& text) { rows.execute(text); }

  // Members are initialised in declaration order. The clock is created before it is installed, the
  // store file is opened before the second connection to it, and cloud comes before settings,
  // whose lambda reads cloud.base().
  clocks::ManualClock clock{kStart};
  clocks::Install installed{clock};
  testkit::TempDir dir;
  store::Store state = store::Store::open(dir.path() / "review.sqlite");
  // A second connection to the same store file, used to read and edit its tables directly.
  sqlite::Database rows = testkit::open_store_rows(dir.path() / "review.sqlite");
  testkit::MessagesDb db;
  testkit::Chat chat = db.direct_chat("+15550001111");
  testkit::CloudStandIn cloud;
  // location_id "loc" matches the default location in watch(), so only those watches belong to a
  // pass.
  config::Config settings = [this] {
    config::Config values;
    values.cloud_base = cloud.base();
    values.device_token = "tok";
    values.location_id = "loc";
    return values;
  }();
  // The client is built from settings, which supplies the base URL and the bearer token seen in
  // the requests.
  api::Api client{settings};
};

// The outermost message of every failure that belongs to a single watch. Pass-level failures come
// back without it.
constexpr const char* kFailed = "Could not update a message receipt";

}  // namespace

TEST(ReceiptWatch, DeliveredThenReadIsStoredPostedOnceAndDropped) {
  World w;
  // The stored status is delivered and has already been reported. The row below has a read date,
  // so the pass must move the receipt forward to read.
  w.watch("job-1", single("delivered", "G1"), /*reported=*/true);
  w.sent_message("G1", {{"is_delivered", 1}, {"date_read", 5}});
  w.respond("job-1");

  EXPECT_EQ(w.pass(), "ok");
  const std::string read = single("read", "G1");
  // Read is final: the advanced result replaces the stored one, is posted once, and the watch row
  // is deleted.
  EXPECT_EQ(w.stored("job-1"), read);
  EXPECT_EQ(w.posts("job-1"), std::vector<std::string>{read});
  // The header carries the device_token "tok" from settings.
  EXPECT_EQ(w.cloud.requests("POST", w.target("job-1"))[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(w.row("job-1"), std::nullopt);

  // With the watch gone, a later pass finds nothing to do and sends no second post.
  w.clock.advance(10s);
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_EQ(w.posts("job-1").size(), 1u);
}

TEST(ReceiptWatch, InFlightWatchIsRecheckedEveryFiveSecondsAndPostedOnlyWhenOwed) {
  World w;
  w.watch("job-2", single("sent", "G2"));
  // These preset failures show that a successful check resets failures to 0 and clears last_error.
  w.sql("UPDATE delivery_watch SET failures=3,last_error='receipt_unavailable'");
  w.sent_message("G2");
  w.respond("job-2");

  // The watch is not yet reported, so the unchanged "sent" result is still owed and gets posted.
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_EQ(w.posts("job-2"), std::vector<std::string>{single("sent", "G2")});
  // Sent is still in flight, so the next check is set 5 s after checked_at.
  EXPECT_EQ(w.row("job-2"), Row(kStart, true, kStart + 5'000, 0, "NULL"));

  w.clock.advance(4'999ms);  // not due yet
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_EQ(w.row("job-2"), Row(kStart, true, kStart + 5'000, 0, "NULL"));

  // A watch becomes due when next_attempt_at reaches the clock, here exactly kStart + 5'000.
  w.clock.advance(1ms);  // due, reported, unchanged: checked without a report
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_EQ(w.posts("job-2").size(), 1u);
  // checked_at moves to the current time and the next attempt moves another 5 s on. Because the
  // watch is already reported and unchanged, nothing is posted.
  EXPECT_EQ(w.row("job-2"), Row(kStart + 5'000, true, kStart + 10'000, 0, "NULL"));
  EXPECT_EQ(w.stored("job-2"), single("sent", "G2"));
}

TEST(ReceiptWatch, ResultsThatAreNotVersionTwoObjectsAreSingleReceipts) {
  // None of these is the integer 2, whether number 1, string "2" or float 2.0, so each result is
  // read as a single receipt and the receiptVersion key is ignored.
  for (const char* version : {"1", R"("2")", "2.0"}) {
    World w;
    w.watch("job-v",
            std::string(R"({"guid":"V1","receiptVersion":)") + version + R"(,"service":"sms","status":"sent"})",
            /*reported=*/true);
    // The Messages service "SMS" appears in the receipt as "sms". The delivered flag moves the
    // status from sent to delivered.
    w.sent_message("V1", {{"service", "SMS"}, {"is_delivered", 1}});
    w.respond("job-v");
    EXPECT_EQ(w.pass(), "ok") << version;
    // The watch was reported, but the status changed, so the new result is posted.
    EXPECT_EQ(w.posts("job-v"), std::vector<std::string>{single("delivered", "V1", "sms")}) << version;
    EXPECT_EQ(w.row("job-v"), Row(kStart, true, kStart + 5'000, 0, "NULL")) << version;
  }
}

TEST(ReceiptWatch, FinalBatchIsNotLookedUpAndIsReportedOnlyWhenOwed) {
  // No Messages rows exist for these GUIDs: a lookup would fail the watch.
  const std::string result = batch({
      part(0, "text", "read", "B1"),
      part(1, "attachment", "failed", "B2"),
      R"({"error":"not_attempted","guid":null,"index":2,"kind":"attachment","observedSender":null,)"
      R"("service":"unknown","status":"not_sent"})",
      R"({"error":"delivery_unconfirmed","guid":null,"index":3,"kind":"attachment","observedSender":null,)"
      R"("service":"unknown","status":"unknown"})",
  });
  // Every part here is final: read, failed, or without a GUID. The pass neither looks anything up
  // nor keeps the watch. Whether it posts depends only on `reported`.
  for (const bool reported : {false, true}) {
    World w;
    w.watch("job-b", result, reported);
    w.respond("job-b");
    EXPECT_EQ(w.pass(), "ok") << reported;
    EXPECT_EQ(w.posts("job-b"), reported ? std::vector<std::string>{} : std::vector<std::string>{result});
    EXPECT_EQ(w.row("job-b"), std::nullopt) << reported;
  }
}

TEST(ReceiptWatch, BatchPartsAdvanceUntilAllAreFinal) {
  World w;
  w.watch("job-p",
          batch({part(0, "text", "sent", "P1"), part(1, "attachment", "delivered", "P2"),
                 part(2, "attachment", "read", "P3")}),
          /*reported=*/true);
  // P3 is already read and has no row. Only P1 and P2 are looked up, and P1 moves from sent to
  // delivered.
  w.sent_message("P1", {{"is_delivered", 1}});
  w.sent_message("P2", {{"is_delivered", 1}});
  w.respond("job-p");

  EXPECT_EQ(w.pass(), "ok");
  const std::string delivered = batch({part(0, "text", "delivered", "P1"), part(1, "attachment", "delivered", "P2"),
                                       part(2, "attachment", "read", "P3")});
  EXPECT_EQ(w.posts("job-p"), std::vector<std::string>{delivered});
  EXPECT_EQ(w.stored("job-p"), delivered);
  // P1 and P2 are still in flight, so the batch keeps the 5 s recheck.
  EXPECT_EQ(w.row("job-p"), Row(kStart, true, kStart + 5'000, 0, "NULL"));

  // Sets read dates directly in the Messages database, where the next pass's fresh reader will
  // find them.
  w.db.db().execute("UPDATE message SET date_read=9 WHERE guid IN ('P1','P2')");
  w.clock.advance(5s);
  EXPECT_EQ(w.pass(), "ok");
  const std::string read =
      batch({part(0, "text", "read", "P1"), part(1, "attachment", "read", "P2"), part(2, "attachment", "read", "P3")});
  // Every part is now read, so the second result is posted and the watch is deleted.
  EXPECT_EQ(w.posts("job-p"), (std::vector<std::string>{delivered, read}));
  EXPECT_EQ(w.row("job-p"), std::nullopt);
}

TEST(ReceiptWatch, WatchWithoutAMessageIsReportedAndDroppedUnderItsEncodedId) {
  World w;
  const std::string not_sent =
      R"({"error":"not_attempted","guid":null,"observedSender":null,"service":"unknown","status":"not_sent"})";
  // '/', ' ' and '?' are percent-encoded in the path as %2F, %20 and %3F.
  w.watch("job/7 ?x", not_sent);
  w.watch("elsewhere", not_sent, false, "other-loc");  // another location's watch is not this pass's
  w.respond("job%2F7%20%3Fx");

  // not_sent without a GUID is final, so no Messages row is needed. The owed result is posted and
  // the watch dropped.
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_EQ(w.posts("job%2F7%20%3Fx"), std::vector<std::string>{not_sent});
  // Only one request is made: the watch at "other-loc" is skipped entirely.
  EXPECT_EQ(w.cloud.requests().size(), 1u);
  EXPECT_EQ(w.row("job/7 ?x"), std::nullopt);
  // The other location's watch keeps its freshly queued state.
  EXPECT_EQ(w.row("elsewhere"), Row(0, false, 0, 0, "NULL"));
}

TEST(ReceiptWatch, FailedWatchesWaitLongerEachTimeUpToFiveMinutes) {
  World w;
  w.watch("job-r", single("sent", "GONE"), /*reported=*/true);
  // No Messages row exists for "GONE", so every due check fails. The wait doubles from 15 s and is
  // capped at 300 s: 15·2⁵ = 480 s would exceed the cap, so failures 6 and beyond wait 300 s.
  const std::int64_t delays_s[] = {15, 30, 60, 120, 240, 300, 300, 300};
  std::int64_t failures = 0;
  for (const std::int64_t delay_s : delays_s) {
    const std::int64_t now = w.clock.wall_ms();
    const std::int64_t delay = delay_s * 1'000;
    EXPECT_EQ(w.pass(), std::string(kFailed) + ": Messages receipt is unavailable");
    // Each failure sets checked_at to now, adds one to failures, and records receipt_unavailable.
    EXPECT_EQ(w.row("job-r"), Row(now, true, now + delay, ++failures, "receipt_unavailable")) << delay_s;
    // One millisecond short of due, the pass does nothing. The next millisecond makes the watch
    // due for the next round.
    w.clock.advance(std::chrono::milliseconds(delay - 1));
    EXPECT_EQ(w.pass(), "ok") << "not due before its delay";
    w.clock.advance(1ms);
  }
  // The watch was reported and never changed, so no failure produced a post.
  EXPECT_TRUE(w.cloud.requests().empty());
}

TEST(ReceiptWatch, WatchFailuresAreRetriedWithoutAReport) {
  struct Case {
    const char* name;
    std::string result;
    std::optional<std::string> row_guid;  // an outgoing Messages row, when any
    Columns row;
    bool reported;
    // When a case gives no message, only the prefix is checked, because the text comes from the
    // JSON reader.
    std::optional<std::string> message;  // none: the JSON reader's own
  };
  // A single receipt without a row says "is unavailable", while a batch part says "unavailable".
  // The exact wording is checked for each case.
  const Case cases[] = {
      {"not JSON", "{\"status\":", std::nullopt, {}, false, std::nullopt},
      {"empty batch", R"({"parts":[],"receiptVersion":2})", std::nullopt, {}, false, "Invalid batch receipt"},
      {"delivered turned failed",
       single("delivered", "C1"),
       "C1",
       {{"error", 22}},
       false,
       "Messages receipt has conflicting evidence"},
      {"single row gone", single("sent", "D1"), std::nullopt, {}, true, "Messages receipt is unavailable"},
      {"batch part row gone",
       batch({part(0, "text", "sent", "E1")}),
       std::nullopt,
       {},
       true,
       "Messages receipt unavailable"},
  };
  for (const Case& c : cases) {
    World w;
    w.watch("job-f", c.result, c.reported);
    if (c.row_guid) w.sent_message(*c.row_guid, c.row);
    w.respond("job-f");
    const std::string outcome = w.pass();
    // rfind with a start position of 0 tests for a prefix.
    EXPECT_EQ(outcome.rfind(std::string(kFailed) + ": ", 0), 0u) << c.name << ": " << outcome;
    if (c.message) {
      EXPECT_EQ(outcome, std::string(kFailed) + ": " + *c.message) << c.name;
    }
    // Every cause, even a parse or validation error, is recorded the same way: one failure, a 15 s
    // wait, and receipt_unavailable.
    EXPECT_EQ(w.row("job-f"), Row(kStart, c.reported, kStart + 15'000, 1, "receipt_unavailable")) << c.name;
    // A failed check leaves the stored result untouched and posts nothing, even when the result is
    // owed.
    EXPECT_EQ(w.stored("job-f"), c.result) << c.name;
    EXPECT_TRUE(w.posts("job-f").empty()) << c.name;
  }
}

TEST(ReceiptWatch, FailedReportLeavesTheResultOwedAndThePassGoesOn) {
  World w;
  w.watch("job-a", single("delivered", "A1"), /*reported=*/true);
  w.watch("job-b", single("sent", "B1"), /*reported=*/true);
  w.sql("UPDATE delivery_watch SET checked_at=1 WHERE outbox_id='job-b'");  // job-a first
  // job-a advances from delivered to read; job-b advances from sent to delivered.
  w.sent_message("A1", {{"date_read", 3}});
  w.sent_message("B1", {{"is_delivered", 1}});
  // job-a's first post gets a 500 and its retry gets a 200.
  w.respond("job-a", {Reply::json("{}", 500), Reply::json("{}")});
  w.respond("job-b");

  // The pass reports job-a's failed post but still goes on to job-b.
  EXPECT_EQ(w.pass(), std::string(kFailed) + ": Tidewick service returned HTTP 500");
  const std::string read = single("read", "A1");
  // The advanced receipt is stored even though posting it failed.
  EXPECT_EQ(w.stored("job-a"), read);
  // reported went back to false, so the changed result is owed again, and the failure counts like
  // any other.
  EXPECT_EQ(w.row("job-a"), Row(kStart, false, kStart + 15'000, 1, "receipt_unavailable"));
  EXPECT_EQ(w.posts("job-b"), std::vector<std::string>{single("delivered", "B1")});

  w.clock.advance(15s);  // both due; only the owed one is posted
  EXPECT_EQ(w.pass(), "ok");
  // The retry posts the same read result again. Read is final, so the watch is then dropped.
  EXPECT_EQ(w.posts("job-a"), (std::vector<std::string>{read, read}));
  EXPECT_EQ(w.row("job-a"), std::nullopt);
  EXPECT_EQ(w.posts("job-b").size(), 1u);
  // job-b is reported and unchanged, so it is only rechecked 5 s later.
  EXPECT_EQ(w.row("job-b"), Row(kStart + 15'000, true, kStart + 20'000, 0, "NULL"));
}

TEST(ReceiptWatch, AStopDuringAReportEndsThePassAndLeavesTheOtherWatchesDue) {
  World w;
  w.watch("job-a", single("sent", "A1"));
  w.watch("job-b", single("sent", "B1"));
  w.sql("UPDATE delivery_watch SET checked_at=1 WHERE outbox_id='job-b'");  // job-a first
  w.sent_message("A1");
  w.sent_message("B1");
  // The reply is held for 45 s, far longer than the pass is allowed to take.
  w.respond("job-a", {Reply::delayed(45s, Reply::json("{}"))});
  w.respond("job-b");
  platform::Interrupt interrupt;
  // The callback runs when the cloud receives a request and signals the thread that is running the
  // pass.
  const pthread_t waiting = ::pthread_self();
  w.cloud.on_request([waiting](const testkit::ReceivedRequest&, const Reply&) { ::pthread_kill(waiting, SIGTERM); });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.pass(), std::string(kFailed) + ": Request interrupted by a stop");
  // Finishing in under 2 s shows the pass did not wait for the delayed reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(w.row("job-a"), Row(kStart, false, kStart + 15'000, 1, "receipt_unavailable")) << "failed as any report";
  EXPECT_TRUE(w.posts("job-b").empty());
  // job-b is not touched at all: checked_at is still 1 and next_attempt_at still 0.
  EXPECT_EQ(w.row("job-b"), Row(1, false, 0, 0, "NULL")) << "left as it was, due at once";
}

TEST(ReceiptWatch, VanishedMessageIsReportedOnceThenRetriedAndCleanedUp) {
  struct Case {
    const char* name;
    std::string result;
    const char* message;
  };
  const Case cases[] = {
      {"single", single("sent", "M1"), "Messages receipt is unavailable"},
      {"batch", batch({part(0, "text", "sent", "M2")}), "Messages receipt unavailable"},
  };
  for (const Case& c : cases) {
    World w;
    w.watch("job-m", c.result);
    // The first post gets 503 and the later one 200.
    w.respond("job-m", {Reply::json("{}", 503), Reply::json("{}")});
    const std::string failed = std::string(kFailed) + ": " + c.message;

    // The report fails: still owed.
    EXPECT_EQ(w.pass(), std::string(kFailed) + ": Tidewick service returned HTTP 503") << c.name;
    EXPECT_EQ(w.row("job-m"), Row(kStart, false, kStart + 15'000, 1, "receipt_unavailable")) << c.name;

    w.clock.advance(15s);
    EXPECT_EQ(w.pass(), failed) << c.name;
    // The second pass posts the owed result again, succeeding this time, and then fails the
    // lookup. The second failure waits 30 s.
    EXPECT_EQ(w.posts("job-m"), (std::vector<std::string>{c.result, c.result})) << c.name;
    EXPECT_EQ(w.row("job-m"), Row(kStart + 15'000, true, kStart + 45'000, 2, "receipt_unavailable")) << c.name;

    w.clock.advance(30s);
    EXPECT_EQ(w.pass(), failed) << c.name;
    // Once reported, the missing row no longer causes posts.
    EXPECT_EQ(w.posts("job-m").size(), 2u) << c.name << ": reported once it went through";
    EXPECT_EQ(w.stored("job-m"), c.result) << c.name;

    // Jumps the wall clock past seven days after the watch was queued at kStart.
    w.clock.set_wall_ms(kStart + kSevenDays + 1);
    EXPECT_EQ(w.pass(), "ok") << c.name;
    EXPECT_EQ(w.row("job-m"), std::nullopt) << c.name;
  }
}

TEST(ReceiptWatch, ReportedWatchesGoSevenDaysAfterTheyWereQueued) {
  World w;
  w.watch("reported", single("sent", "S1"), /*reported=*/true);
  w.watch("owed", single("sent", "S2"));
  w.sent_message("S1");
  w.sent_message("S2");
  // Neither is due within the test, so only the clean-up can touch them.
  w.sql("UPDATE delivery_watch SET next_attempt_at=" + std::to_string(kStart + 2 * kSevenDays));

  w.clock.advance(std::chrono::milliseconds(kSevenDays));
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_TRUE(w.row("reported").has_value());

  w.clock.advance(1ms);
  EXPECT_EQ(w.pass(), "ok");
  EXPECT_EQ(w.row("reported"), std::nullopt);
  // The unreported watch is older than seven days too, but stays because its result is still owed.
  EXPECT_TRUE(w.row("owed").has_value()) << "a result still owed to the service stays";
  EXPECT_TRUE(w.cloud.requests().empty());
}

TEST(ReceiptWatch, PassLevelFailures) {
  {
    World w;
    w.watch("job-x", single("sent", "X1"));
    // With an empty location the pass fails before any watch. The message has no per-watch prefix
    // and the row is untouched.
    w.settings.location_id = "";
    EXPECT_EQ(w.pass(), "Business account unavailable");
    EXPECT_EQ(w.row("job-x"), Row(0, false, 0, 0, "NULL"));
  }
  {
    // A damaged retry count ends the pass at once; the next watch waits.
    World w;
    w.watch("job-neg", single("sent", "N1"), true);
    w.watch("job-next", single("sent", "N2"), true);
    // A negative failure count stops the whole pass with a pass-level error. job-neg is left
    // exactly as it was.
    w.sql("UPDATE delivery_watch SET failures=-1 WHERE outbox_id='job-neg'");
    w.sql("UPDATE delivery_watch SET checked_at=1 WHERE outbox_id='job-next'");
    EXPECT_EQ(w.pass(), "Receipt retry state is invalid");
    EXPECT_EQ(w.row("job-neg"), Row(0, true, 0, -1, "NULL"));
    // job-next was due as well but is never reached.
    EXPECT_EQ(w.row("job-next"), Row(1, true, 0, 0, "NULL"));
  }
}

// ---- advancing a stored receipt ----

namespace {

Receipt reading(Status status, std::optional<std::string> guid, std::string service = "imessage",
                std::optional<std::string> error = std::nullopt, std::optional<std::string> sender = std::nullopt) {
  // Fields go in the order status, guid, service, error, observed sender.
  return Receipt{status, std::move(guid), std::move(service), std::move(error), std::move(sender)};
}

}  // namespace

TEST(AdvanceReceipt, StatusNeverMovesBackAndIdentityNeverChanges) {
  struct Case {
    Receipt stored;
    Receipt fresh;
    std::string outcome;  // the kept status or the error
  };
  // Status only moves forward: a fresh unknown keeps a stored sent. Failed after sent is accepted,
  // but failed after delivered or read is an error. Failed stays failed. Any change of GUID,
  // including gaining or losing one, is an error.
  const Case cases[] = {
      {reading(Status::sent, "G"), reading(Status::unknown, "G"), "sent"},
      {reading(Status::sent, "G"), reading(Status::failed, "G", "imessage", "messages_error_4"), "failed"},
      {reading(Status::read, "G"), reading(Status::failed, "G"), "Messages receipt has conflicting evidence"},
      {reading(Status::delivered, "G"), reading(Status::failed, "G"), "Messages receipt has conflicting evidence"},
      {reading(Status::failed, "G"), reading(Status::read, "G"), "failed"},
      {reading(Status::unknown, "G"), reading(Status::sent, "G"), "sent"},
      {reading(Status::not_sent, std::nullopt), reading(Status::unknown, std::nullopt), "unknown"},
      {reading(Status::sent, "G"), reading(Status::sent, "H"), "Messages receipt identity changed"},
      {reading(Status::sent, "G"), reading(Status::sent, std::nullopt), "Messages receipt identity changed"},
      {reading(Status::not_sent, std::nullopt), reading(Status::sent, "G"), "Messages receipt identity changed"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      // The outcome is the name of the advanced status, or the message from the error that was
      // thrown.
      outcome = receipts::name(runtime::advance_receipt(c.stored, c.fresh).status);
    } catch (const tidewick::Error& error) {
      outcome = error.message();
    }
    EXPECT_EQ(outcome, c.outcome) << receipts::name(c.stored.status) << " -> " << receipts::name(c.fresh.status);
  }
  // At equal status the fresh details win; a lower fresh status keeps the stored receipt whole.
  const Receipt fresh = reading(Status::delivered, "G", "sms", std::nullopt, "+15550001111");
  // At the same status the whole fresh receipt is returned, with its service and observed sender.
  EXPECT_EQ(runtime::advance_receipt(reading(Status::delivered, "G"), fresh), fresh);
  const Receipt stored = reading(Status::read, "G", "imessage", std::nullopt, "me@example.com");
  // A fresh status below the stored one returns the stored receipt unchanged, sender included.
  EXPECT_EQ(runtime::advance_receipt(stored, reading(Status::sent, "G", "sms")), stored);
}
