// The outbox poll in process: its schedule, the checks that come before a
// claim, jobs served again, and the order of a batch's parts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/clocks.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/run/batch.hpp"
#include "agent/src/run/runtime.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/store_rows.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using receipts::Receipt;
using receipts::Status;
using testkit::Reply;
using testkit::ScopedEnv;
using tidewick::Json;

namespace {

// The route polled for jobs.
constexpr const char* kOutbox = "/v1/devices/outbox";
constexpr const char* kHandle = "+15550001111";
// The result stored at claim time for a single job. A job that is claimed but never confirmed is
// reported this way.
constexpr const char* kPessimistic =
    R"({"error":"delivery_unconfirmed","guid":null,"observedSender":null,"service":"unknown","status":"unknown"})";

// A ManualClock is installed that never moves on its own, so the schedule can be compared exactly.
// SENDHELM_BIN is unset, so any real send fails.
class OutboxTest : public ::testing::Test {
 protected:
  config::Config settings() const {
    config::Config made;
    made.cloud_base = cloud.base();
    made.device_token = "tok";
    made.location_id = "loc";
    return made;
  }

  // One poll: the message of its error, or "(no error)".
  std::string drain() {
    // Runs one poll and updates `schedule`. The helper turns any thrown error into its message.
    return testkit::message_of([&] { runtime::drain_jobs(api, state, reader, api.settings(), schedule); });
  }

  void serve(const std::string& jobs) { cloud.script("GET", kOutbox, Reply::json(R"({"jobs":)" + jobs + "}")); }

  std::chrono::milliseconds next_poll_in() const {
    // The manual clock does not advance during a poll, so this equals the delay the poll chose.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*schedule.next - clock.monotonic());
  }

  // The stored result of a job, none when it was never claimed.
  std::optional<std::string> stored(const std::string& id) {
    // Reads the outbox_receipts table directly through a second connection, independent of the
    // Store's own API.
    sqlite::Statement row = rows.prepare("SELECT result FROM outbox_receipts WHERE id=?");
    row.bind(1, id);
    if (!row.step()) return std::nullopt;
    return row.read_text(0);
  }
  // Only the first event with the given code counts. A code that never appears is reported as
  // inactive.
  bool active(diagnostics::Code code) {
    for (const auto& event : state.diagnostic_events("loc")) {
      if (event.code == code) return event.active;
    }
    return false;
  }
  // True while a delivery_watch row exists for the job, meaning the job's result is still being
  // followed.
  bool watched(const std::string& id) {
    sqlite::Statement row = rows.prepare("SELECT 1 FROM delivery_watch WHERE outbox_id=?");
    row.bind(1, id);
    return row.step();
  }

  testkit::TempDir root;
  fs::path home_ = root.path() / "home";
  bool made_home = fs::create_directories(home_);
  ScopedEnv home_env{"HOME", home_.string()};
  ScopedEnv config_env{"TIDEWICK_CONFIG_DIR", (root.path() / "config").string()};
  ScopedEnv no_helper{"SENDHELM_BIN", std::nullopt};
  clocks::ManualClock clock{1'700'000'000'000};
  clocks::Install installed{clock};
  testkit::CloudStandIn cloud;
  testkit::MessagesDb db;
  messages::Messages reader = messages::Messages::open_file(db.path());
  store::Store state = store::Store::open(root.path() / "review.sqlite");
  sqlite::Database rows = testkit::open_store_rows(root.path() / "review.sqlite");
  api::Api api{settings()};
  runtime::PollSchedule schedule;
};

TEST_F(OutboxTest, PollDelayFollowsWhatTheOutboxAnswered) {
  const Reply empty = Reply::json(R"({"jobs":[]})");
  const Reply dropped = Reply::dropped();
  const Reply no_list = Reply::json(R"({"ok":true})");
  const Reply refused = Reply::json(R"({"error":"busy"})", 503);
  struct Step {
    Reply reply;
    std::chrono::milliseconds delay;
  };
  // Empty answers double from 3 s but stop at 6 s. Dropped connections keep doubling up to a 30 s
  // cap. A reply without a jobs list, or a 503, gives 0. After a 0, the next delay starts again at
  // 3 s.
  const Step steps[] = {{empty, 3s},    {empty, 6s},   {empty, 6s},   {dropped, 12s}, {dropped, 24s}, {dropped, 30s},
                        {dropped, 30s}, {no_list, 0s}, {dropped, 3s}, {refused, 0s},  {empty, 3s}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // One reply per poll: the client may try a dropped connection twice.
    cloud.script("GET", kOutbox, steps[i].reply);
    drain();
    ASSERT_TRUE(schedule.next) << "poll " << i;
    EXPECT_EQ(schedule.delay, steps[i].delay) << "poll " << i;
    EXPECT_EQ(next_poll_in(), steps[i].delay) << "poll " << i;
  }
  cloud.script("GET", kOutbox, no_list);
  // The loop ignored each poll's error. A reply without a jobs list does make the poll fail.
  EXPECT_EQ(drain(), "Missing jobs list");
}

TEST_F(OutboxTest, MalformedJobsArePassedOverAndTheRestAreHandled) {
  serve(R"([{"to":"+15550001111","body":"no id"},
            {"outbox_id":"b-order","receipt_version":2,"to":"+15550001111",
             "parts":[{"kind":"text","body":"hi"},{"kind":"text","body":"again"}]},
            {"outbox_id":"s-recipient","to":"not a handle","body":"hi"},
            {"outbox_id":"s-float","receipt_version":2.0,"to":"nobody","body":"x"}])");
  // The job with no id sets the poll's error, but the jobs after it are still handled.
  EXPECT_EQ(drain(), "Missing outbox_id");
  // This two-text batch is never claimed, so it has no stored result.
  EXPECT_EQ(stored("b-order"), std::nullopt);
  // Single jobs that cannot be sent keep the pessimistic result and are reported.
  for (const char* id : {"s-recipient", "s-float"}) {
    // receipt_version 2.0 is not taken as version 2: "s-float" gets the single-job result shape.
    EXPECT_EQ(stored(id), kPessimistic) << id;
    EXPECT_TRUE(watched(id)) << id;
  }
  EXPECT_TRUE(active(diagnostics::Code::send_unconfirmed));
}

TEST_F(OutboxTest, BatchChecksBeforeTheClaim) {
  const std::string text = R"({"kind":"text","body":"Hello"})";
  const std::string picture = R"({"kind":"attachment","url":"https://127.0.0.1:1/a.jpg"})";
  const auto parts = [&](std::vector<std::string> items) {
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
    return "[" + joined + "]";
  };
  struct Case {
    std::string parts;  // the "parts" member, or empty to leave it out
    const char* error;  // none: the batch is claimed
  };
  // From the table: text may only come first and must not be blank. Six pictures after a text are
  // accepted, but six pictures alone, or seven parts, are refused. Unknown fields are rejected. A
  // refused batch is never claimed.
  const Case cases[] = {
      {"", "Outgoing parts missing"},
      {"[]", "Invalid outgoing parts"},
      {parts({picture}), nullptr},
      {parts({text, picture, picture, picture, picture, picture}), nullptr},
      {parts({picture, picture, picture, picture, picture, picture}), "Too many attachments"},
      {parts({text, picture, picture, picture, picture, picture, picture}), "Invalid outgoing parts"},
      {parts({picture, text}), "Invalid text part"},
      {parts({R"({"kind":"text","body":"  \n"})", picture}), "Invalid text part"},
      {parts({R"({"kind":"text","body":"hi","extra":1})"}), "unknown field `extra`"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "b-" + std::to_string(n++);
    // An empty case string leaves the "parts" member out entirely.
    const std::string member = c.parts.empty() ? "" : R"(,"parts":)" + c.parts;
    serve(R"([{"outbox_id":")" + id + R"(","receipt_version":2,"to":"+15550001111")" + member + "}]");
    const std::string error = drain();
    if (c.error == nullptr) {
      EXPECT_EQ(error, "(no error)") << c.parts;
      EXPECT_TRUE(stored(id)) << c.parts;
    } else {
      EXPECT_EQ(error, c.error) << c.parts;
      EXPECT_FALSE(stored(id)) << c.parts;
    }
  }
}

TEST_F(OutboxTest, AnUnavailableAttachmentFailsTheWholeBatchUnsent) {
  serve(R"([{"outbox_id":"b-1","receipt_version":2,"to":"+15550001111","parts":[
      {"kind":"text","body":"Your photos"},
      {"kind":"attachment","url":"https://127.0.0.1:1/a.jpg"}]}])");
  // Port 1 on localhost cannot be reached, so the download fails after the claim, yet the poll
  // itself reports no error.
  EXPECT_EQ(drain(), "(no error)");
  const Json result = tidewick::parse_json(stored("b-1").value());
  ASSERT_EQ(result["parts"].size(), 2u);
  // The failure marks every part not_sent, the text part included, since the batch went out as a
  // whole or not at all.
  for (const Json& part : result["parts"]) {
    EXPECT_EQ(part["status"], "not_sent");
    EXPECT_EQ(part["error"], "attachment_unavailable");
  }
  EXPECT_TRUE(watched("b-1"));
  EXPECT_TRUE(active(diagnostics::Code::attachment_unavailable));
}

TEST_F(OutboxTest, AJobServedAgainIsNotSentAgain) {
  const Json sent = Receipt{Status::sent, "MSG-9", "imessage", std::nullopt, std::nullopt}.to_json();
  // Stores a "sent" result for s-1 before the poll serves the same job.
  ASSERT_FALSE(state.claim_outbox_with("s-1", sent));
  serve(R"([{"outbox_id":"s-1","to":"+15550001111","body":"hello"}])");
  // No helper is configured: a send would have failed and stored the pessimistic result.
  EXPECT_EQ(drain(), "(no error)");
  // The stored result is unchanged, which shows no second send was attempted.
  EXPECT_EQ(stored("s-1"), tidewick::compact(sent));
  EXPECT_TRUE(watched("s-1"));
}

// Records what the store held when each part went out.
class ScriptedTransport final : public batch::Transport {
 public:
  ScriptedTransport(sqlite::Database& rows, std::vector<Receipt> answers) : rows_(rows), answers_(std::move(answers)) {}
  // Before answering, reads the stored status of the part being sent, to record what the batch
  // persisted just before the part went out.
  Receipt send(std::size_t index, const batch::Part&) override {
    sqlite::Statement row = rows_.prepare("SELECT result FROM outbox_receipts WHERE id='b-1'");
    EXPECT_TRUE(row.step());
    seen.push_back(tidewick::parse_json(row.read_text(0))["parts"][index]["status"].get<std::string>());
    if (during) during();
    // `at` throws if a part beyond the scripted answers is sent.
    return answers_.at(index);
  }
  std::vector<std::string> seen;
  std::function<void()> during;  // runs while a part is being sent

 private:
  sqlite::Database& rows_;
  std::vector<Receipt> answers_;
};

// Batch b-1 of three attachments, claimed.
batch::Job claimed_batch(store::Store& state) {
  // Every part is an attachment with the same URL; the transport never fetches it.
  std::vector<batch::Part> parts(3, batch::Part{batch::Part::Kind::attachment, "", "https://example.com/a.jpg"});
  batch::Job job{"b-1", parts, {}};
  for (std::size_t i = 0; i < 3; ++i) {
    job.result.parts.push_back(
        {i, "attachment", Receipt{Status::not_sent, std::nullopt, "unknown", "not_attempted", std::nullopt}});
  }
  // The claim stores every part as not_sent with "not_attempted", the state parts keep if they are
  // never reached.
  EXPECT_FALSE(state.claim_outbox_with("b-1", job.result.to_json()));
  return job;
}

TEST_F(OutboxTest, ABatchStopsAtThePartThatDidNotGoOut) {
  batch::Job job = claimed_batch(state);
  const Receipt pending{Status::unknown, std::nullopt, "unknown", "delivery_unconfirmed", std::nullopt};
  // Part 1 answers "unknown", so the batch must stop there, and part 2 is never handed to the
  // transport.
  ScriptedTransport transport(rows, {Receipt{Status::sent, "G0", "imessage", std::nullopt, std::nullopt}, pending,
                                     Receipt{Status::sent, "G2", "imessage", std::nullopt, std::nullopt}});
  batch::execute(state, job, transport);

  // Each part was marked in flight before it went out, and part 2 never did.
  EXPECT_EQ(transport.seen, (std::vector<std::string>{"unknown", "unknown"}));
  const Json result = tidewick::parse_json(stored("b-1").value());
  EXPECT_EQ(result["parts"][0]["status"], "sent");
  EXPECT_EQ(result["parts"][0]["guid"], "G0");
  EXPECT_EQ(result["parts"][1]["status"], "unknown");
  EXPECT_EQ(result["parts"][2]["status"], "not_sent");
  EXPECT_EQ(result["parts"][2]["error"], "not_attempted");
  EXPECT_EQ(result["parts"][2]["index"], 2);
}

TEST_F(OutboxTest, AStopDuringAPartLetsItFinishAndStartsNoOther) {
  batch::Job job = claimed_batch(state);
  const Receipt sent{Status::sent, "G0", "imessage", std::nullopt, std::nullopt};
  ScriptedTransport transport(rows, {sent, sent, sent});
  // An Interrupt object exists while the batch runs, so the SIGTERM raised during a part is only
  // recorded as a request to stop.
  platform::Interrupt interrupt;
  transport.during = [] { ::raise(SIGTERM); };  // held back: only asks for a stop
  batch::execute(state, job, transport);

  // Only part 0 reached the transport; the stop was seen before part 1 began.
  EXPECT_EQ(transport.seen.size(), 1u);
  const Json result = tidewick::parse_json(stored("b-1").value());
  EXPECT_EQ(result["parts"][0]["status"], "sent") << "the part in hand was stored";
  EXPECT_EQ(result["parts"][0]["guid"], "G0");
  for (const int part : {1, 2}) {
    EXPECT_EQ(result["parts"][part]["status"], "not_sent") << part;
    EXPECT_EQ(result["parts"][part]["error"], "not_attempted") << part;
  }
}

}  // namespace
