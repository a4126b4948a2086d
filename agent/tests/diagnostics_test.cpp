// Diagnostic codes: their stored state, the standard-error line of each change,
// and the send vocabulary's names and JSON forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "agent/src/clocks.hpp"
#include "agent/src/diagnostics.hpp"
#include "agent/src/store.hpp"
#include "common/error.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"
#include "testing/store_rows.hpp"

using namespace std::chrono_literals;
using diagnostics::Code;
using diagnostics::Event;
using diagnostics::SendRouting;
using diagnostics::SendStage;
using diagnostics::TransportService;
using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;

using testkit::message_of;

namespace {

// Starting value of the manual clock in the milliseconds store::now() returns; each one-second
// advance adds 1000.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Sends standard error to a file for the lifetime of the object.
class StderrCapture {
 public:
  // Flushing before dup2 sends any text still buffered for the real stderr there rather than into
  // the capture. saved_ holds a duplicate of the original descriptor so the destructor can restore
  // it.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Flushes so pending text lands in the capture before descriptor 2 is pointed back at saved_.
  // saved_ can then be closed because descriptor 2 now holds its own copy.
  ~StderrCapture() {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // A std::tmpfile file is removed when closed, so nothing is left on disk.
    std::fclose(file_);
  }
  // Everything written since the last call.
  std::string take() {
    ::fflush(stderr);
    std::string text;
    char buffer[4096];
    ::lseek(::fileno(file_), static_cast<off_t>(read_), SEEK_SET);
    ssize_t got;
    while ((got = ::read(::fileno(file_), buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    // Moving read_ past the bytes returned makes the next call start after them; with no new
    // output take returns "".
    read_ += text.size();
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
  std::size_t read_ = 0;
};

// Builds the exact compact line expected on stderr for one change, with keys in the order active,
// at, code and a trailing newline. For example, line(true, 1234, "x") gives
// {"tidewickDiagnostic":{"active":true,"at":1234,"code":"x"}} followed by a newline.
std::string line(bool active, std::int64_t at, const char* code) {
  return std::string(R"({"tidewickDiagnostic":{"active":)") + (active ? "true" : "false") +
         ",\"at\":" + std::to_string(at) + ",\"code\":\"" + code + "\"}}\n";
}

// Members are built in declaration order. The manual clock is installed before the store opens, so
// store::now() reads it. rows is a second, raw connection to the same file, used to inspect and
// damage rows directly. The capture starts last and is destroyed first.
class DiagnosticsTest : public ::testing::Test {
 protected:
  testkit::TempDir temp;
  clocks::ManualClock clock{kStart};
  clocks::Install installed{clock};
  store::Store db = store::Store::open(temp.path() / "review.sqlite");
  sqlite::Database rows = testkit::open_store_rows(temp.path() / "review.sqlite");
  StderrCapture err;
};

}  // namespace

// Trace of the steps: the first activation returns true and writes a line. Two repeated
// activations return false and stay silent but still count. The recovery returns false yet writes
// a line, and the reactivation returns true with a line. Four activations give count 4, and
// first_at is step 0's time.
TEST_F(DiagnosticsTest, ALineIsWrittenOnlyWhenTheStateChanges) {
  struct Step {
    bool active;
    bool result;
    bool line;
  };
  const Step steps[] = {
      {true, true, true}, {true, false, false}, {true, false, false}, {false, false, true}, {true, true, true},
  };
  std::int64_t first = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    const std::int64_t at = store::now();
    if (i == 0) first = at;
    EXPECT_EQ(db.record_diagnostic("loc", Code::outbox_unavailable, step.active), step.result) << i;
    EXPECT_EQ(err.take(), step.line ? line(step.active, at, "outbox_unavailable") : "") << i;
    clock.advance(1s);
  }
  // last_at is the final step's time, kStart + 4000. That is 1000 below the clock, because the
  // loop advances once more after that step.
  const std::int64_t last = store::now() - 1000;
  EXPECT_EQ(db.diagnostic_events("loc"), (std::vector<Event>{{Code::outbox_unavailable, first, last, 4, true, {}}}));
}

// Recovering a code that was never activated writes no line and no row in either table, checked by
// summing both counts through the raw connection.
TEST_F(DiagnosticsTest, RecoveringACodeThatIsNotActiveChangesNothing) {
  EXPECT_FALSE(db.record_diagnostic("loc", Code::inbox_unavailable, false));
  EXPECT_EQ(err.take(), "");
  EXPECT_TRUE(db.diagnostic_events("loc").empty());
  {
    auto stored =
        rows.prepare("SELECT (SELECT count(*) FROM diagnostic_events) + (SELECT count(*) FROM diagnostic_recoveries)");
    ASSERT_TRUE(stored.step());
    EXPECT_EQ(stored.int64(0), 0);
  }

  db.record_diagnostic("loc", Code::inbox_unavailable, true);
  db.record_diagnostic("loc", Code::inbox_unavailable, false);
  err.take();
  clock.advance(1s);
  // The second recovery, a second after the first, returns false, writes nothing and leaves
  // recovered_at at kStart instead of moving it.
  EXPECT_FALSE(db.record_diagnostic("loc", Code::inbox_unavailable, false));  // already recovered
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(db.diagnostic_events("loc").at(0).recovered_at, kStart);
}

// A recovery five seconds after activation shows recovered_at, while last_at stays kStart and
// count stays 1. Reactivating five seconds later makes count 2, moves last_at to now and hides the
// recovery time again.
TEST_F(DiagnosticsTest, RecoveryTimeShowsOnlyWhileRecovered) {
  db.record_diagnostic("loc", Code::heartbeat_unavailable, true);
  clock.advance(5s);
  db.record_diagnostic("loc", Code::heartbeat_unavailable, false);
  const std::int64_t recovered = store::now();
  EXPECT_EQ(db.diagnostic_events("loc"),
            (std::vector<Event>{{Code::heartbeat_unavailable, kStart, kStart, 1, false, recovered}}));
  clock.advance(5s);
  db.record_diagnostic("loc", Code::heartbeat_unavailable, true);
  EXPECT_EQ(db.diagnostic_events("loc"),
            (std::vector<Event>{{Code::heartbeat_unavailable, kStart, store::now(), 2, true, std::nullopt}}));

  // A recovery older than the last activation is not shown, even when the row says inactive.
  rows.execute("UPDATE diagnostic_events SET active=0");
  // Here the recovery at kStart + 5000 precedes the activation at kStart + 10000, so recovered_at
  // stays empty.
  EXPECT_EQ(db.diagnostic_events("loc").at(0).recovered_at, std::nullopt);
}

// The list holds only the asked location, with the newest activation first. The change for "other"
// still writes its own stderr line, and each line carries the clock value of its record, one
// second apart.
TEST_F(DiagnosticsTest, EventsComeNewestFirstPerLocation) {
  db.record_diagnostic("loc", Code::send_unconfirmed, true);
  clock.advance(1s);
  db.record_diagnostic("loc", Code::attachment_unavailable, true);
  clock.advance(1s);
  db.record_diagnostic("other", Code::inbox_unavailable, true);
  clock.advance(1s);
  db.record_diagnostic("loc", Code::messages_database_unavailable, true);
  std::vector<Code> codes;
  for (const Event& event : db.diagnostic_events("loc")) codes.push_back(event.code);
  EXPECT_EQ(codes, (std::vector<Code>{Code::messages_database_unavailable, Code::attachment_unavailable,
                                      Code::send_unconfirmed}));
  EXPECT_EQ(err.take(), line(true, kStart, "send_unconfirmed") + line(true, kStart + 1000, "attachment_unavailable") +
                            line(true, kStart + 2000, "inbox_unavailable") +
                            line(true, kStart + 3000, "messages_database_unavailable"));
}

// Each case stores one valid heartbeat_unavailable row beside one damaged row. The single bad row
// makes the whole call throw rather than return the good row. Code names are matched
// case-sensitively, and the message quotes the stored name.
TEST_F(DiagnosticsTest, DamagedRowsRefuseTheWholeList) {
  struct Case {
    const char* row;
    const char* message;
  };
  const Case cases[] = {
      {"('loc','outbox_unavailable',5,5,0,1)", "Invalid diagnostic event"},
      {"('loc','outbox_unavailable',5,4,1,1)", "Invalid diagnostic event"},
      {"('loc','outbox_unavailable',0,4,1,1)", "Invalid diagnostic event"},
      {"('loc','Outbox_Unavailable',5,5,1,1)", "unknown diagnostic code \"Outbox_Unavailable\""},
  };
  for (const auto& c : cases) {
    rows.execute("DELETE FROM diagnostic_events");
    rows.execute("INSERT INTO diagnostic_events VALUES('loc','heartbeat_unavailable',1,9,1,1)");
    rows.execute(std::string("INSERT INTO diagnostic_events VALUES") + c.row);
    EXPECT_EQ(message_of([&] { db.diagnostic_events("loc"); }), c.message) << c.row;
  }

  rows.execute("DELETE FROM diagnostic_events");
  // One row for each known code name, eight in all, is accepted. A ninth row brings the count
  // error rather than the unknown-code error, so the row count is checked before names are read.
  for (const std::string_view name : diagnostics::detail::Names<Code>::names) {
    rows.execute("INSERT INTO diagnostic_events VALUES('loc','" + std::string(name) + "',1,1,1,1)");
  }
  EXPECT_EQ(db.diagnostic_events("loc").size(), 8u);
  rows.execute("INSERT INTO diagnostic_events VALUES('loc','one_too_many',1,1,1,1)");
  EXPECT_EQ(message_of([&] { db.diagnostic_events("loc"); }), "Invalid diagnostic event count");
}

// The triggers make any insert into either table abort with "refused". So both the recovery and
// the new activation fail, neither writes a stderr line, no transaction is left open and the
// earlier active state survives.
TEST_F(DiagnosticsTest, AFailedRecordWritesNoLineAndKeepsTheOldState) {
  db.record_diagnostic("loc", Code::outbox_unavailable, true);
  err.take();
  rows.execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON diagnostic_recoveries BEGIN SELECT RAISE(ABORT,'refused'); END;"
      "CREATE TRIGGER refuse_new BEFORE INSERT ON diagnostic_events BEGIN SELECT RAISE(ABORT,'refused'); END;");
  EXPECT_EQ(message_of([&] { db.record_diagnostic("loc", Code::outbox_unavailable, false); }), "refused");
  EXPECT_EQ(message_of([&] { db.record_diagnostic("loc", Code::heartbeat_unavailable, true); }), "refused");
  EXPECT_EQ(err.take(), "");
  EXPECT_FALSE(db.in_transaction());
  const auto events = db.diagnostic_events("loc");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].active);  // the recovery was rolled back
}

// The line has exactly one top-level key, and its inner keys come in the order active, at, code.
// OrderedJson keeps the parsed order so that order can be checked.
TEST(DiagnosticLine, IsOneCompactObjectWithOneKey) {
  const std::string text = diagnostics::diagnostic_line(Code::send_unconfirmed, true, 1234);
  EXPECT_EQ(text, R"({"tidewickDiagnostic":{"active":true,"at":1234,"code":"send_unconfirmed"}})");
  const OrderedJson parsed = tidewick::parse_json<OrderedJson>(text);
  ASSERT_EQ(parsed.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : parsed.at("tidewickDiagnostic").items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "at", "code"}));
}

// Only exact lowercase names map to a service, with "auto" meaning automatic. Any other text,
// whether differently cased, empty or led by a space, gives unknown rather than an error.
// automatic writes back to JSON as "auto".
TEST(TransportServiceName, MatchesWholeLowerCaseNamesOnly) {
  struct Case {
    const char* text;
    TransportService service;
  };
  const Case cases[] = {
      {"auto", TransportService::automatic}, {"imessage", TransportService::imessage},
      {"sms", TransportService::sms},        {"mms", TransportService::mms},
      {"rcs", TransportService::rcs},        {"unknown", TransportService::unknown},
      {"SMS", TransportService::unknown},    {"iMessage", TransportService::unknown},
      {"", TransportService::unknown},       {" sms", TransportService::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::transport_service_from_name(c.text), c.service) << c.text;
  EXPECT_EQ(Json(TransportService::automatic), "auto");
}

// send_error puts the stage's CamelCase display name into the message, while find returns the
// stage itself by type and JSON writes it in snake case. at_stage wraps an existing error: the
// stage message goes on top, the old message stays next in chain(), and the stage is found on the
// wrapper.
TEST(SendStageError, NamesTheStageAndIsFoundByType) {
  const Error own = diagnostics::send_error(SendStage::receipt_service_mismatch);
  EXPECT_EQ(own.message(), "Messages send failed at ReceiptServiceMismatch");
  ASSERT_NE(own.find<SendStage>(), nullptr);
  EXPECT_EQ(*own.find<SendStage>(), SendStage::receipt_service_mismatch);
  EXPECT_EQ(Json(SendStage::receipt_service_mismatch), "receipt_service_mismatch");

  const Error wrapped = diagnostics::at_stage(Error("Helper timed out"), SendStage::helper_timeout);
  EXPECT_EQ(wrapped.message(), "Messages send failed at HelperTimeout");
  EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"Messages send failed at HelperTimeout", "Helper timed out"}));
  EXPECT_EQ(*wrapped.find<SendStage>(), SendStage::helper_timeout);
}

// Each enumerator writes as its snake-case name and reads back from it, while display_name gives
// the CamelCase form. Reading throws an Error for a name in the wrong case and for a value that is
// not a string.
TEST(EnumerationNames, KeepTheirDeclaredOrderAndRefuseUnknownNames) {
  EXPECT_EQ(Json(Code::messages_database_unavailable), "messages_database_unavailable");
  EXPECT_EQ(Json(Code::attachment_unavailable), "attachment_unavailable");
  EXPECT_EQ(Json(SendStage::prepare), "prepare");
  EXPECT_EQ(Json(SendStage::receipt_failed), "receipt_failed");
  EXPECT_EQ(diagnostics::display_name(SendStage::imessage_route_required), "ImessageRouteRequired");
  EXPECT_EQ(Json(diagnostics::MessagesStep::participant_dispatch_service_missing_on_recheck),
            "participant_dispatch_service_missing_on_recheck");
  EXPECT_EQ(Json(diagnostics::DispatchOutcome::still_in_flight), "still_in_flight");

  EXPECT_EQ(Json("helper_launch").get<SendStage>(), SendStage::helper_launch);
  EXPECT_EQ(Json("may_have_completed").get<diagnostics::DispatchOutcome>(),
            diagnostics::DispatchOutcome::may_have_completed);
  EXPECT_EQ(Json("chat_lookup").get<diagnostics::MessagesStep>(), diagnostics::MessagesStep::chat_lookup);
  EXPECT_THROW(Json("Prepare").get<SendStage>(), Error);
  EXPECT_THROW(Json("iMessage").get<TransportService>(), Error);
  EXPECT_THROW(Json(3).get<Code>(), Error);
}

// The three flags are written every time, but requestedService, receiptService and messagesError
// only when set. OrderedJson keeps the declared order, while Json sorts keys alphabetically; a
// full value reads back equal.
TEST(SendRoutingJson, WritesOptionalKeysOnlyWhenPresent) {
  EXPECT_EQ(tidewick::compact(OrderedJson(SendRouting{true, false, true, {}, {}, {}})),
            R"({"imessageOnly":true,"pinnedChat":false,"emailRecipient":true})");
  const SendRouting full{false, true, false, TransportService::sms, TransportService::imessage, 22};
  EXPECT_EQ(tidewick::compact(OrderedJson(full)),
            R"({"imessageOnly":false,"pinnedChat":true,"emailRecipient":false,"requestedService":"sms",)"
            R"("receiptService":"imessage","messagesError":22})");
  EXPECT_EQ(tidewick::compact(Json(full)),
            R"({"emailRecipient":false,"imessageOnly":false,"messagesError":22,"pinnedChat":true,)"
            R"("receiptService":"imessage","requestedService":"sms"})");
  EXPECT_EQ(Json(full).get<SendRouting>(), full);
}

// Keys may come in any order, and null counts as absent for the optional fields. Reading refuses a
// missing flag, a non-boolean flag, an unknown key, a messagesError outside 0 to 65535 or
// fractional, a wrongly cased service and a non-object.
TEST(SendRoutingJson, ReadsKeysInAnyOrderAndRefusesWhatIsNotARouting) {
  const auto read = [](const char* text) { return tidewick::parse_json(text).get<SendRouting>(); };
  EXPECT_EQ(read(R"({"messagesError":null,"emailRecipient":true,"pinnedChat":false,"imessageOnly":false,)"
                 R"("receiptService":null})"),
            (SendRouting{false, false, true, {}, {}, {}}));
  EXPECT_EQ(
      read(R"({"imessageOnly":true,"pinnedChat":true,"emailRecipient":true,"messagesError":65535})").messages_error,
      65535);
  for (const char* bad : {
           R"({"pinnedChat":false,"emailRecipient":true})",
           R"({"imessageOnly":1,"pinnedChat":false,"emailRecipient":true})",
           R"({"imessageOnly":true,"pinnedChat":false,"emailRecipient":true,"extra":null})",
           R"({"imessageOnly":true,"pinnedChat":false,"emailRecipient":true,"messagesError":65536})",
           R"({"imessageOnly":true,"pinnedChat":false,"emailRecipient":true,"messagesError":-1})",
           R"({"imessageOnly":true,"pinnedChat":false,"emailRecipient":true,"messagesError":1.5})",
           R"({"imessageOnly":true,"pinnedChat":false,"emailRecipient":true,"requestedService":"SMS"})",
           R"([])",
       }) {
    EXPECT_THROW(read(bad), Error) << bad;
  }
  // A missing required field names itself in the message.
  EXPECT_EQ(message_of([&] { read(R"({"imessageOnly":true,"emailRecipient":true})"); }), "missing field `pinnedChat`");
}

// Json sorts the six keys, while OrderedJson keeps the declared order code, first_at, last_at,
// count, active, recovered_at. An empty recovery is written as null rather than left out.
TEST(EventJson, HasAllSixKeysWithNullForNoRecovery) {
  const Event event{Code::inbox_unavailable, 10, 20, 3, true, std::nullopt};
  EXPECT_EQ(tidewick::compact(Json(event)),
            R"({"active":true,"code":"inbox_unavailable","count":3,"first_at":10,"last_at":20,"recovered_at":null})");
  EXPECT_EQ(tidewick::compact(OrderedJson(Event{Code::inbox_unavailable, 10, 20, 3, false, 25})),
            R"({"code":"inbox_unavailable","first_at":10,"last_at":20,"count":3,"active":false,"recovered_at":25})");
}

// While Install lives, store::now() and clocks::monotonic() both follow the manual clock:
// advancing 1500 ms moves now from 42 to 1542 and monotonic by 1500 ms. After the block now reads
// the real clock again, at or after the value taken before.
TEST(Clock, InstalledClockIsWhatTheStoreReadsUntilItGoes) {
  const std::int64_t before = store::now();
  {
    clocks::ManualClock manual(42);
    clocks::Install installed(manual);
    EXPECT_EQ(store::now(), 42);
    const auto start = clocks::monotonic();
    manual.advance(1500ms);
    EXPECT_EQ(store::now(), 1542);
    EXPECT_EQ(clocks::monotonic() - start, 1500ms);
  }
  EXPECT_GE(store::now(), before);
}
