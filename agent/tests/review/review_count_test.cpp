// `review count LOCATION` and `review failures LOCATION` on a seeded store, run as the real program.
#include <gtest/gtest.h>

#include "agent/src/clocks.hpp"
#include "agent/src/store.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/store_rows.hpp"

using testkit::AgentHarness;
using testkit::RunResult;
using tidewick::Json;

namespace {

constexpr std::int64_t kEventsAt = 1'700'000'000'000;

class ReviewCountTest : public ::testing::Test {
 protected:
  ReviewCountTest() { testkit::write_app_agent_json(agent.config_dir(), "https://a.example", "token"); }

  store::Store open_store() { return store::Store::open(agent.config_dir() / "review.sqlite"); }
  // Rows the agent would not write; the store must exist.
  sqlite::Database open_rows() { return testkit::open_store_rows(agent.config_dir() / "review.sqlite"); }

  RunResult run(std::vector<std::string> args) {
    const RunResult result = agent.run(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result;
  }

  AgentHarness agent;
};

}  // namespace

// With nothing stored for loc-1, count prints zero for every counter and an empty events list, and
// failures prints an empty list, both on one line with nothing on stderr.
TEST_F(ReviewCountTest, NothingHeldGivesZeroCountsAndNoEvents) {
  const RunResult result = run({"review", "count", "loc-1"});
  EXPECT_EQ(result.out, R"({"count":0,"events":[],"ok":true,"receipt_report_errors":0,"unreadable_count":0})"
                        "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(run({"review", "failures", "loc-1"}).out, R"({"failures":[],"ok":true})"
                                                      "\n");
}

// Everything is seeded inside one block, so the Store and raw connections are closed before the
// program runs against the same file.
TEST_F(ReviewCountTest, CountsTheGivenLocationOnlyAndPurgesNothing) {
  {
    store::Store db = open_store();
    // Held messages are queued now, so the real clock of the command does not expire them.
    db.queue("loc-1", "g1", "+15550001111", 1);
    db.queue("loc-1", "g2", "+15550001111", 2);
    db.queue("loc-1", "g3", "friend@example.com", 3);
    db.queue("loc-2", "g4", "+15550002222", 4);
    db.ignore("loc-1", "+15550003333");
    // Raw rows follow: the held message with guid 'expired', two read failures for loc-1 and one
    // for loc-2.
    sqlite::Database rows = open_rows();
    rows.execute(
        "INSERT INTO pending_messages VALUES('loc-1','expired','+15550004444',5,'pending',1,1);"
        "INSERT INTO sync_read_failures VALUES('loc-1',42,'text_unreadable',7),('loc-1',7,'date_unreadable',9),"
        "('loc-2',1,'x',1);");
    // A claimed outbox job with a queued receipt report; setting last_error on delivery_watch
    // afterwards is what yields receipt_report_errors 1.
    db.claim_outbox_with("job", Json{{"status", "unknown"}});
    db.queue_receipt_report("job", "loc-1", Json{{"status", "unknown"}});
    rows.execute("UPDATE delivery_watch SET last_error='receipt_unavailable'");

    // Diagnostic times come from this clock while it is installed, so the event times below are
    // exact.
    clocks::ManualClock clock(kEventsAt);
    clocks::Install installed(clock);
    // outbox_unavailable becomes active at kEventsAt; the false record one second later gives it
    // recovered_at kEventsAt + 1000, after which send_unconfirmed becomes active at that same
    // time.
    db.record_diagnostic("loc-1", diagnostics::Code::outbox_unavailable, true);
    clock.advance(std::chrono::seconds(1));
    db.record_diagnostic("loc-1", diagnostics::Code::outbox_unavailable, false);
    db.record_diagnostic("loc-1", diagnostics::Code::send_unconfirmed, true);
    // A loc-2 event that must not appear in loc-1's report.
    db.record_diagnostic("loc-2", diagnostics::Code::heartbeat_unavailable, true);
  }

  const RunResult count = run({"review", "count", "loc-1"});
  EXPECT_EQ(
      count.out,
      R"({"count":2,"events":[)"
      R"({"active":true,"code":"send_unconfirmed","count":1,"first_at":1700000001000,"last_at":1700000001000,"recovered_at":null},)"
      R"({"active":false,"code":"outbox_unavailable","count":1,"first_at":1700000000000,"last_at":1700000000000,"recovered_at":1700000001000}],)"
      R"("ok":true,"receipt_report_errors":1,"unreadable_count":2})"
      "\n");
  EXPECT_EQ(count.err, "");

  const RunResult failures = run({"review", "failures", "loc-1"});
  // Only loc-1's two failures appear, rowId 7 before rowId 42; loc-2's row is left out.
  EXPECT_EQ(failures.out, R"({"failures":[{"errorCode":"date_unreadable","recordedAt":9,"rowId":7},)"
                          R"({"errorCode":"text_unreadable","recordedAt":7,"rowId":42}],"ok":true})"
                          "\n");

  // Only the expired held message went; it is looked for before the store is
  // opened here, since reading held messages drops expired ones itself.
  {
    sqlite::Database rows = open_rows();
    auto expired = rows.prepare("SELECT count(*) FROM pending_messages WHERE guid='expired'");
    ASSERT_TRUE(expired.step());
    EXPECT_EQ(expired.int64(0), 0);
  }
  // The other location's rows are still there.
  store::Store db = open_store();
  EXPECT_EQ(db.pending("loc-2").size(), 1u);
  EXPECT_EQ(db.unreadable_count("loc-2"), 1);
  EXPECT_EQ(db.diagnostic_events("loc-2").size(), 1u);
  // loc-2 still reports its one held message, so the loc-1 run left it in place.
  EXPECT_EQ(run({"review", "count", "loc-2"}).out.substr(0, 10), R"({"count":1)");
}

// A diagnostic_events row the program rejects makes count exit with status 1, print nothing on
// stdout and write the failure line to stderr.
TEST_F(ReviewCountTest, AStoreErrorIsTheFailureLine) {
  // Opened once so the file and its tables exist before the raw insert.
  open_store();
  open_rows().execute("INSERT INTO diagnostic_events VALUES('loc-1','outbox_unavailable',5,4,1,1)");
  // Called on the harness directly, since run() would flag the nonzero exit status.
  const RunResult result = agent.run({"review", "count", "loc-1"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Tidewick operation failed: Invalid diagnostic event\n");
}
