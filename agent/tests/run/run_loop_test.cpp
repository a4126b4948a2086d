// The run loop's start-up, stage schedule and stage records, in process with a
// manual clock, against the HTTPS stand-in and a Messages database fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "agent/src/clocks.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/run/runtime.hpp"
#include "common/error.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/store_rows.hpp"

using namespace std::chrono_literals;
using diagnostics::Code;
using testkit::Reply;
using tidewick::Error;

namespace {

// Start time of the manual clock in milliseconds; records carry it plus the time advanced, so
// advancing 5s yields kStart + 5'000.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Runs the work and returns the message of the tidewick Error it throws, or "(no error)" when it
// returns normally, so one string comparison covers both outcomes; other exception types are not
// caught.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.message();
  }
  return "(no error)";
}

// Builds the one JSON line the run writes to standard error when a code changes state, newline
// included: line(true, kStart, "heartbeat_unavailable") gives
// {"tidewickDiagnostic":{"active":true,"at":1700000000000,"code":"heartbeat_unavailable"}}. The
// code is inserted without escaping.
std::string line(bool active, std::int64_t at, const char* code) {
  return std::string(R"({"tidewickDiagnostic":{"active":)") + (active ? "true" : "false") +
         ",\"at\":" + std::to_string(at) + ",\"code\":\"" + code + "\"}}\n";
}

// Sets an environment variable (none: removes it) for the lifetime of the object.
class ScopedEnv {
 public:
  // Saves the current value before changing it, so the destructor can put it back; saved_ stays
  // empty when the variable was unset.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  // Restores the saved value, or removes the variable when none was saved.
  ~ScopedEnv() { set(saved_); }
  // Also called directly by tests to change the variable mid-test; overwrite is always on.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The caller's pointer is kept as given, so the name must outlive the object; the fixture passes
  // string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Members are built in declaration order: the directories and the cloud exist before the
// environment points at them, and the clock is installed before any loop starts. The parent-PID
// variable is removed, so the parent watch stays off unless a test sets it.
class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopTest() {
    // Seeds one message so the Messages database has a newest row, row id 1, for the first cursor.
    chat.message(chat.direct_chat("+15550001111"), {{"text", "hello"}});
    // Scripts successful replies for the three routes a pass calls, so a pass succeeds unless a
    // test rescripts a route.
    cloud.script("POST", "/v1/devices/heartbeat", Reply::json("{}"));
    cloud.script("GET", "/v1/devices/outbox", Reply::json(R"({"jobs":[]})"));
    cloud.script("GET", "/v1/devices/candidates", Reply::json(R"({"contacts":[]})"));
  }

  // A token of nullopt gives an unpaired configuration.
  config::Config settings(std::optional<std::string> token = "tok") const {
    config::Config made;
    made.cloud_base = cloud.base();
    made.device_token = std::move(token);
    made.location_id = "loc";
    return made;
  }
  // Opens review.sqlite afresh on each call, so checks read what the loop has written.
  store::Store open_store() const { return store::Store::open(config.path() / "review.sqlite"); }
  runtime::Loop start(std::optional<std::string> token = "tok") {
    return runtime::Loop::start(api::Api(settings(std::move(token))), open_store());
  }
  std::size_t heartbeats() const { return cloud.requests("POST", "/v1/devices/heartbeat").size(); }
  std::size_t annotations() const { return cloud.requests("GET", "/v1/devices/candidates").size(); }
  // Reads the support queue under the scope derived from the default settings, the same scope the
  // loop files under.
  std::vector<incidents::Incident> incidents_waiting() const {
    const std::string scope = incidents::scope(settings());
    return incidents::Queue::open(config.path() / "support.sqlite", scope).pending();
  }
  // Must be paired with captured() before the next capture().
  void capture() { testing::internal::CaptureStderr(); }
  std::string captured() { return testing::internal::GetCapturedStderr(); }

  testkit::TempDir config;
  testkit::MessagesDb chat;
  testkit::CloudStandIn cloud;
  clocks::ManualClock clock{kStart};
  clocks::Install installed{clock};
  ScopedEnv config_dir{"TIDEWICK_CONFIG_DIR", config.path().string()};
  ScopedEnv database{"IMESSAGE_CHAT_DB", chat.path().string()};
  ScopedEnv parent{"TIDEWICK_AGENT_PARENT_PID", std::nullopt};
};

}  // namespace

TEST_F(RunLoopTest, StartUpRecordsTheDatabaseAndKeepsTheFirstCursor) {
  // Pointing at a file that does not exist makes start-up fail.
  database.set((config.path() / "missing.db").string());
  capture();
  EXPECT_EQ(message_of([&] { start(); }), "Messages unavailable. Check Full Disk Access");
  EXPECT_EQ(captured(), line(true, kStart, "messages_database_unavailable"));
  EXPECT_TRUE(incidents_waiting().empty()) << "start-up queues no incident";

  // Restoring the database path and starting again writes the inactive record at the new time.
  database.set(chat.path().string());
  clock.advance(5s);
  capture();
  start();
  EXPECT_EQ(captured(), line(false, kStart + 5'000, "messages_database_unavailable"));
  // The seeded message is the only row, so the first cursor is 1.
  EXPECT_EQ(open_store().cursor("loc", 99), 1) << "the cursor starts at the newest row";

  // A second message exists, yet the restart leaves the cursor at 1.
  chat.message(chat.direct_chat("+15550002222"));
  start();
  EXPECT_EQ(open_store().cursor("loc", 99), 1) << "a later start keeps the stored cursor";

  config::Config without_location = settings();
  // An empty location id is refused at start, just like a missing one.
  without_location.location_id = "";
  EXPECT_EQ(message_of([&] { runtime::Loop::start(api::Api(without_location), open_store()); }),
            "Business account unavailable");
}

TEST_F(RunLoopTest, StartUpPurgesOtherLocations) {
  // The queued row belongs to another location, so start-up must delete it.
  open_store().queue("elsewhere", "g1", "+15550003333", kStart);
  start();
  EXPECT_TRUE(open_store().pending("elsewhere").empty());
}

TEST_F(RunLoopTest, HeartbeatAndAnnotationAreDueAtOnceThenOnTheirSchedules) {
  // Replies are served in order: 503, 503, then success.
  cloud.script("POST", "/v1/devices/heartbeat", {Reply::json("{}", 503), Reply::json("{}", 503), Reply::json("{}")});
  runtime::Loop loop = start();

  capture();
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(heartbeats(), 1u);
  EXPECT_EQ(annotations(), 1u);
  // The first failure writes the active JSON line followed by the bare code word.
  EXPECT_EQ(captured(), line(true, kStart, "heartbeat_unavailable") + "heartbeat_unavailable\n");

  // The next heartbeat is 15 whole seconds after the failed one, not earlier;
  // a failure while already active writes only the word.
  clock.advance(14'999ms);
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(heartbeats(), 1u);
  clock.advance(1ms);
  capture();
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(heartbeats(), 2u);
  EXPECT_EQ(captured(), "heartbeat_unavailable\n");

  clock.advance(15s);
  capture();
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(heartbeats(), 3u);
  EXPECT_EQ(captured(), line(false, kStart + 30'000, "heartbeat_unavailable"));

  // One incident, queued when the code became active.
  const auto waiting = incidents_waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].kind, "worker_error");
  EXPECT_EQ(waiting[0].operation, Code::heartbeat_unavailable);
  EXPECT_EQ(waiting[0].http_status, 503);

  // The annotation ran once in the first pass and is due again 600 s after it.
  EXPECT_EQ(annotations(), 1u);
  // 15 s + 15 s + 569 s = 599 s since the first pass at kStart.
  clock.advance(569s);  // 599 s since the first pass
  loop.pass();
  EXPECT_EQ(annotations(), 1u);
  clock.advance(1s);
  loop.pass();
  EXPECT_EQ(annotations(), 2u);
}

TEST_F(RunLoopTest, AFailedAnnotationIsRecordedAndLoggedAndTheLoopGoesOn) {
  // contacts is a string rather than an array, so the annotation response is rejected.
  cloud.script("GET", "/v1/devices/candidates", Reply::json(R"({"contacts":"none"})"));
  runtime::Loop loop = start();
  capture();
  // The pass still returns true; only the inbox failure below ends the loop.
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(captured(), line(true, kStart, "contact_services_unavailable") + "contact_services_unavailable\n");
  EXPECT_EQ(heartbeats(), 1u);
  const auto events = open_store().diagnostic_events("loc");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, Code::contact_services_unavailable);
  EXPECT_TRUE(events[0].active);
  EXPECT_EQ(incidents_waiting().at(0).operation, Code::contact_services_unavailable);
}

TEST_F(RunLoopTest, AFailedInboxSyncIsRecordedAndEndsTheLoop) {
  runtime::Loop loop = start();
  // Deleting the stored cursor makes the next inbox sync fail.
  testkit::open_store_rows(config.path() / "review.sqlite").execute("DELETE FROM runtime_cursor");
  capture();
  EXPECT_EQ(message_of([&] { loop.pass(); }), "Sync checkpoint is missing");
  // The active record is written before the error escapes pass().
  EXPECT_EQ(captured(), line(true, kStart, "inbox_unavailable"));
  EXPECT_EQ(incidents_waiting().at(0).operation, Code::inbox_unavailable);
}

TEST_F(RunLoopTest, AFailingRecordEndsTheLoop) {
  // Without a token the heartbeat fails and so does queueing its incident.
  runtime::Loop loop = start(std::nullopt);
  EXPECT_EQ(message_of([&] { loop.pass(); }), "Tidewick is not paired");
}

TEST_F(RunLoopTest, RecordOperationReportsOnlyTheMoveToActive) {
  store::Store state = open_store();
  const Error failure("Tidewick service returned HTTP 502");
  // Ten minutes apart, so the queue's own suppression of like reports plays no part.
  const std::optional<Error> outcomes[] = {failure, failure, std::nullopt, failure};
  for (const auto& outcome : outcomes) {
    // nullptr reports success.
    runtime::record_operation(state, settings(), Code::outbox_unavailable, outcome ? &*outcome : nullptr);
    clock.advance(10min);
  }
  const auto waiting = incidents_waiting();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].occurred_at, kStart);
  // 30 * 60'000 ms is the 30 minutes advanced before the fourth call.
  EXPECT_EQ(waiting[1].occurred_at, kStart + 30 * 60'000);
  EXPECT_EQ(waiting[1].operation, Code::outbox_unavailable);

  config::Config without_location = settings();
  // Without a location the call throws, even for a success.
  without_location.location_id.reset();
  EXPECT_EQ(message_of([&] { runtime::record_operation(state, without_location, Code::outbox_unavailable, nullptr); }),
            "Business account unavailable");
}

TEST_F(RunLoopTest, ThePassEndsWhenTheWatchedProcessIsNotTheParent) {
  // The real parent's PID lets the pass run.
  parent.set(std::to_string(::getppid()));
  runtime::Loop watched = start();
  EXPECT_TRUE(watched.pass());

  // This process's own PID names a live process that is not the parent, so the pass must return
  // false before sending any request.
  parent.set(std::to_string(::getpid()));  // alive, but not this process's parent
  runtime::Loop orphaned = start();
  const std::size_t before = cloud.requests().size();
  EXPECT_FALSE(orphaned.pass());
  EXPECT_EQ(cloud.requests().size(), before) << "nothing runs after the watch";
}
