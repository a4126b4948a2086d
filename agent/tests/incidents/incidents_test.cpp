// Incident records, the queue, templates and breadcrumbs, uploads and failure
// capture, in process with the agent's clock under the test's control.
#include "agent/src/incidents/incidents.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/src/api.hpp"
#include "agent/src/clocks.hpp"
#include "agent/src/runtime_send_helper.hpp"
#include "agent/src/transport.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/sqlite.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using incidents::Breadcrumb;
using incidents::Frame;
using incidents::Incident;
using incidents::Queue;
using tidewick::Error;
using tidewick::Json;

using testkit::message_of;
using testkit::mode_of;

namespace {

// The agent clock's start in each test; report times below are offsets from it.
constexpr std::int64_t kStart = 1'700'000'000'000;
// The window within which reports with the same signature are stored only once.
constexpr std::int64_t kFiveMinutes = 300'000;
// Seven days in milliseconds (7 × 86,400,000); opening the queue drops reports older than this.
constexpr std::int64_t kSevenDays = 604'800'000;

// The queue's scope is the SHA-256 of this token, so another token means another pairing.
config::Config paired(const std::string& token = "device-token") {
  config::Config settings;
  settings.cloud_base = "https://cloud.example";
  settings.device_token = token;
  return settings;
}

// A minimal worker_exit report; tests vary its id, time and exit status, and reports differing
// only in status get different signatures.
Incident exit_report(std::string id, std::int64_t at, int status = 1) {
  Incident report;
  report.id = std::move(id);
  report.occurred_at = at;
  report.kind = "worker_exit";
  report.process = "TidewickAgent";
  report.app_version = "2.9.1";
  report.exit_status = status;
  return report;
}

// A report with every member present.
Incident full_report() {
  // The id has 64 characters and the outbox id below 40, the lengths a SHA-256 hex digest and a
  // well-formed outbox id have in these tests.
  Incident report = exit_report(std::string(64, 'a'), kStart);
  report.kind = "worker_error";
  report.build = "1234";
  report.os_version = "14.4.1";
  report.error_class = "http";
  report.http_status = 503;
  report.sqlite_code = 778;
  report.os_error_code = -1743;
  report.operation = diagnostics::Code::send_unconfirmed;
  report.send_stage = diagnostics::SendStage::helper_exit;
  report.messages_step = diagnostics::MessagesStep::chat_lookup;
  report.dispatch_outcome = diagnostics::DispatchOutcome::not_started;
  report.outbox_id = std::string(40, 'b');
  // The two absent members are left out of the sent form, which lists only the four other routing
  // keys.
  report.send_routing =
      diagnostics::SendRouting{true, false, true, diagnostics::TransportService::imessage, std::nullopt, std::nullopt};
  report.exception = "EXC_BAD_ACCESS";
  report.frames = {Frame{"TidewickAgent", "UUID-1", 4096, "main"},
                   Frame{"libsystem", std::nullopt, std::nullopt, std::nullopt}};
  report.breadcrumbs = std::vector<Breadcrumb>{{kStart - 5, diagnostics::Code::outbox_unavailable, true}};
  return report;
}

// A configuration directory of its own and the agent's clock at kStart.
class IncidentsTest : public ::testing::Test {
 protected:
  // HOME is moved into the temporary directory too, so nothing under the real home folder is read
  // or written.
  IncidentsTest() : install_(clock_) {
    ::setenv("TIDEWICK_CONFIG_DIR", config_dir().c_str(), 1);
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
  }
  // TIDEWICK_ERROR_STACK is cleared here as well as in the test that sets it, so a failing
  // assertion there cannot leave it set.
  ~IncidentsTest() override {
    ::unsetenv("TIDEWICK_CONFIG_DIR");
    ::unsetenv("TIDEWICK_ERROR_STACK");
  }

  fs::path config_dir() const { return temp_.path() / "config"; }
  fs::path queue_file() const { return config_dir() / "support.sqlite"; }

  Queue open(const std::string& token = "device-token") {
    return Queue::open(queue_file(), incidents::scope(paired(token)));
  }

  void write_config_file(const std::string& name, const std::string& text) {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / name, std::ios::binary | std::ios::trunc) << text;
  }

  // Counts rows of the reports table under the SQL condition pasted in as text; the database opens
  // read-only and waits up to 1.5 seconds on a lock.
  std::int64_t count(const std::string& where = "1") {
    auto db = sqlite::Database::open(queue_file(), SQLITE_OPEN_READONLY, 1500ms);
    auto statement = db.prepare("SELECT COUNT(*) FROM reports WHERE " + where);
    EXPECT_TRUE(statement.step());
    return statement.int64(0);
  }

  // The stored reports, oldest first.
  std::vector<Incident> stored() {
    auto db = sqlite::Database::open(queue_file(), SQLITE_OPEN_READONLY, 1500ms);
    // Only unsent rows are returned, ordered by their at column; read_incident throws on a body it
    // cannot read.
    auto statement = db.prepare("SELECT body FROM reports WHERE sent=0 ORDER BY at");
    std::vector<Incident> reports;
    while (statement.step()) reports.push_back(incidents::read_incident(statement.text(0)));
    return reports;
  }

  testkit::TempDir temp_;
  clocks::ManualClock clock_{kStart};
  clocks::Install install_;
};

std::string diagnostic_line(std::int64_t at, const char* code, bool active) {
  // fmt prints the bool as true or false, giving a line such as
  // {"tidewickDiagnostic":{"active":true,"at":5,"code":"inbox_unavailable"}}.
  return fmt::format(R"({{"tidewickDiagnostic":{{"active":{},"at":{},"code":"{}"}}}})", active, at, code);
}

}  // namespace

// ---- records ----

TEST(IncidentRecord, StoredFormKeepsFieldOrderAndLeavesOutAbsentSendMembers) {
  // Absent members are written as null in a fixed order, except the send members (sendStage
  // through sendRouting), which are left out entirely when absent.
  EXPECT_EQ(incidents::stored_form(exit_report("abc", 7)),
            R"({"id":"abc","occurredAt":7,"kind":"worker_exit","process":"TidewickAgent","appVersion":"2.9.1",)"
            R"("build":null,"osVersion":null,"errorClass":null,"httpStatus":null,"sqliteCode":null,)"
            R"("osErrorCode":null,"operation":null,"exitStatus":1,"exception":null,"frames":[],"breadcrumbs":null})");
  const auto stored = tidewick::parse_json<tidewick::OrderedJson>(incidents::stored_form(full_report()));
  std::vector<std::string> keys;
  for (const auto& item : stored.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id",          "occurredAt",  "kind",       "process",      "appVersion",
                                      "build",       "osVersion",   "errorClass", "httpStatus",   "sqliteCode",
                                      "osErrorCode", "operation",   "sendStage",  "messagesStep", "dispatchOutcome",
                                      "outboxId",    "sendRouting", "exitStatus", "exception",    "frames",
                                      "breadcrumbs"}));
  // Frames and breadcrumbs keep their own fixed member order, and the breadcrumb time kStart - 5
  // appears as 1699999999995.
  EXPECT_TRUE(incidents::stored_form(full_report())
                  .ends_with(R"("frames":[{"image":"TidewickAgent","uuid":"UUID-1","offset":4096,"symbol":"main"},)"
                             R"({"image":"libsystem","uuid":null,"offset":null,"symbol":null}],)"
                             R"("breadcrumbs":[{"at":1699999999995,"code":"outbox_unavailable","active":true}]})"));
}

TEST(IncidentRecord, SentFormListsEveryKeyInAscendingOrder) {
  // Unlike the stored form, the sent form sorts keys alphabetically at every level, inside frames,
  // breadcrumbs and sendRouting as well.
  EXPECT_EQ(tidewick::compact(incidents::sent_form(full_report())),
            R"({"appVersion":"2.9.1","breadcrumbs":[{"active":true,"at":1699999999995,"code":"outbox_unavailable"}],)"
            R"("build":"1234","dispatchOutcome":"not_started","errorClass":"http","exception":"EXC_BAD_ACCESS",)"
            R"("exitStatus":1,"frames":[{"image":"TidewickAgent","offset":4096,"symbol":"main","uuid":"UUID-1"},)"
            R"({"image":"libsystem","offset":null,"symbol":null,"uuid":null}],"httpStatus":503,)"
            R"("id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kind":"worker_error",)"
            R"("messagesStep":"chat_lookup","occurredAt":1700000000000,"operation":"send_unconfirmed",)"
            R"("osErrorCode":-1743,"osVersion":"14.4.1","outboxId":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
            R"("process":"TidewickAgent","sendRouting":{"emailRecipient":true,"imessageOnly":true,"pinnedChat":false,)"
            R"("requestedService":"imessage"},"sendStage":"helper_exit","sqliteCode":778})");
}

TEST(IncidentRecord, BothFormsReadBackToTheSameReport) {
  // A negative time and a one-letter id must survive both forms too.
  for (const Incident& report : {full_report(), exit_report("x", -5)}) {
    EXPECT_EQ(incidents::read_incident(incidents::stored_form(report)), report);
    EXPECT_EQ(incidents::read_incident(tidewick::compact(incidents::sent_form(report))), report);
  }
  // Absent optional members, and null send members, read as absent.
  const Incident minimal =
      incidents::read_incident(R"({"id":"i","occurredAt":1,"kind":"k","process":"p","frames":[],"sendStage":null} )");
  EXPECT_FALSE(minimal.send_stage.has_value());
  EXPECT_FALSE(minimal.app_version.has_value());
  EXPECT_FALSE(minimal.breadcrumbs.has_value());
}

TEST(IncidentRecord, ReadingRefusesWhatNoReportHolds) {
  const std::string base = R"("id":"i","occurredAt":1,"kind":"k","process":"p","frames":[])";
  // Repeated or unknown keys, numbers beyond their type (httpStatus above 65,535, sqliteCode above
  // 2,147,483,647), unknown enum names, incomplete nested objects and trailing text are all
  // refused.
  const char* cases[] = {
      R"({"id":"i","id":"j","occurredAt":1,"kind":"k","process":"p","frames":[]})",  // repeated member
      R"(,"extra":1})",                                                              // unknown key
      R"(,"httpStatus":65536})",
      R"(,"sqliteCode":2147483648})",
      R"(,"sendStage":"HelperExit"})",
      R"(,"operation":"send_failed"})",
      R"(,"breadcrumbs":[{"at":1,"code":"inbox_unavailable","active":true,"x":1}]})",
      R"(,"breadcrumbs":[{"at":1,"code":"inbox_unavailable"}]})",
      R"(,"sendRouting":{"imessageOnly":true,"pinnedChat":false}})",
      R"(,"frames2":[]})",
      R"(} trailing)",
  };
  for (const char* tail : cases) {
    // A case that starts with '{' is a whole document; any other is appended to the valid base
    // members.
    const std::string text = tail[0] == '{' ? std::string(tail) : "{" + base + tail;
    EXPECT_NE(message_of([&] { incidents::read_incident(text); }), "(no error)") << text;
  }
  // A missing required member is named in the message, at the top level and inside a frame alike.
  EXPECT_EQ(message_of([] { incidents::read_incident(R"({"id":"i","occurredAt":1,"kind":"k","process":"p"})"); }),
            "missing field `frames`");
  EXPECT_EQ(message_of([] { incidents::read_incident(R"({"id":"i","occurredAt":1,"kind":"k","frames":[]})"); }),
            "missing field `process`");
  EXPECT_EQ(message_of([] {
              incidents::read_incident(R"({"id":"i","occurredAt":1,"kind":"k","process":"p","frames":[{}]})");
            }),
            "missing field `image`");
}

TEST(IncidentRecord, SignatureHashesTheIdentifyingMembersOnly) {
  // The signature is the SHA-256 of this compact JSON: the identifying members in alphabetical key
  // order, with errorClass, exitStatus and appVersion written as class, status and version.
  const std::string example =
      R"({"class":null,"dispatchOutcome":null,"frames":[],"httpStatus":null,"kind":"worker_exit",)"
      R"("messagesStep":null,"operation":null,"osErrorCode":null,"outboxId":null,"process":"TidewickAgent",)"
      R"("sendStage":null,"sqliteCode":null,"status":1,"version":"2.9.1"})";
  EXPECT_EQ(incidents::signature(exit_report("any", kStart)), crypto::sha256_hex(example));

  const Incident base = full_report();
  const std::string like = incidents::signature(base);
  // Changing any of these leaves the signature as it was, so such reports count as the same one
  // within the five-minute window.
  const std::vector<std::pair<const char*, std::function<void(Incident&)>>> ignored = {
      {"id", [](Incident& r) { r.id = "other"; }},
      {"occurredAt", [](Incident& r) { r.occurred_at += 1; }},
      {"build", [](Incident& r) { r.build.reset(); }},
      {"osVersion", [](Incident& r) { r.os_version = "15.0"; }},
      {"sendRouting", [](Incident& r) { r.send_routing.reset(); }},
      {"exception", [](Incident& r) { r.exception.reset(); }},
      {"breadcrumbs", [](Incident& r) { r.breadcrumbs.reset(); }},
  };
  for (const auto& [name, change] : ignored) {
    Incident changed = base;
    change(changed);
    EXPECT_EQ(incidents::signature(changed), like) << name;
  }
  // Changing any of these, a single frame's offset or uuid included, gives a new signature.
  const std::vector<std::pair<const char*, std::function<void(Incident&)>>> identifying = {
      {"errorClass", [](Incident& r) { r.error_class = "io"; }},
      {"dispatchOutcome", [](Incident& r) { r.dispatch_outcome.reset(); }},
      {"frame offset", [](Incident& r) { r.frames[0].offset = 1; }},
      {"frame uuid", [](Incident& r) { r.frames[1].uuid = "U"; }},
      {"httpStatus", [](Incident& r) { r.http_status = 502; }},
      {"kind", [](Incident& r) { r.kind = "worker_exit"; }},
      {"messagesStep", [](Incident& r) { r.messages_step.reset(); }},
      {"operation", [](Incident& r) { r.operation.reset(); }},
      {"osErrorCode", [](Incident& r) { r.os_error_code = 1; }},
      {"outboxId", [](Incident& r) { r.outbox_id.reset(); }},
      {"process", [](Incident& r) { r.process = "sendhelm"; }},
      {"sendStage", [](Incident& r) { r.send_stage.reset(); }},
      {"sqliteCode", [](Incident& r) { r.sqlite_code.reset(); }},
      {"exitStatus", [](Incident& r) { r.exit_status = 2; }},
      {"appVersion", [](Incident& r) { r.app_version.reset(); }},
  };
  for (const auto& [name, change] : identifying) {
    Incident changed = base;
    change(changed);
    EXPECT_NE(incidents::signature(changed), like) << name;
  }
}

TEST(IncidentRecord, PrivacyFilterAdmitsShortPrintableAsciiOnly) {
  // Accepted texts are 1 to 512 bytes of printable ASCII without '@', '/' or a backslash; empty
  // text, tabs, newlines, NUL, DEL and non-ASCII bytes are refused.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {" ", true},
      {"EXC_BAD_ACCESS (SIGSEGV)", true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"user@example.com", false},
      {"/Users/someone", false},
      {"C:\\Users", false},
      {"caf\xC3\xA9", false},
      {"tab\there", false},
      {"line\n", false},
      {"~!#$%^&*()_+{}|:\"<>?`-=[];',.", true},
      {std::string("nul\0byte", 8), false},
      {"\x7F", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(incidents::technical(text), expected) << text;
}

TEST(IncidentRecord, ScopeIsTheDigestOfTheToken) {
  // The scope is the token's SHA-256; an empty token is refused just as a missing one is.
  EXPECT_EQ(incidents::scope(paired("abc")), crypto::sha256_hex("abc"));
  config::Config unpaired = paired();
  unpaired.device_token = "";
  EXPECT_EQ(message_of([&] { incidents::scope(unpaired); }), "Tidewick is not paired");
  unpaired.device_token.reset();
  EXPECT_EQ(message_of([&] { incidents::scope(unpaired); }), "Tidewick is not paired");
}

// ---- the queue ----

TEST_F(IncidentsTest, OpeningCreatesAPrivateFileAndRecordsTheSessionOnce) {
  // Opening creates the configuration folder with mode 0700 and the queue file with mode 0600.
  open();
  EXPECT_EQ(mode_of(config_dir()), 0700u);
  EXPECT_EQ(mode_of(queue_file()), 0600u);
  EXPECT_EQ(open().since(incidents::scope(paired())), kStart);
  clock_.advance(1h);
  // An hour later a second open keeps the first session start, so since() stays at kStart.
  EXPECT_EQ(open().since(incidents::scope(paired())), kStart);
  // A bare file name with no folder part is refused.
  EXPECT_EQ(message_of([] { Queue::open("support.sqlite", "s"); }), "Diagnostic directory unavailable");
}

TEST_F(IncidentsTest, LikeReportsWithinFiveMinutesAreStoredOnce) {
  Queue queue = open();
  const std::string scope = incidents::scope(paired());
  queue.insert(scope, exit_report("first", kStart));
  // Inserting the same id again adds no row.
  queue.insert(scope, exit_report("first", kStart));
  EXPECT_EQ(count(), 1);

  // Differing only in what the signature leaves out, within the window.
  Incident like = exit_report("second", kStart + kFiveMinutes - 1);
  // This report differs only in id, time, OS version and breadcrumbs, and comes 299,999 ms after
  // the first, so it is dropped as alike.
  like.os_version = "14.0";
  like.breadcrumbs = std::vector<Breadcrumb>{};
  queue.insert(scope, like);
  EXPECT_EQ(count(), 1);

  // One millisecond past the five minutes stores a new row, and so does another exit status at the
  // same time.
  queue.insert(scope, exit_report("third", kStart + kFiveMinutes + 1));
  EXPECT_EQ(count(), 2);
  queue.insert(scope, exit_report("other status", kStart, 2));
  EXPECT_EQ(count(), 3);

  // An uploaded report still counts as seen.
  queue.mark_sent("first");
  // The first report was marked sent, yet a like report a millisecond later is still dropped.
  queue.insert(scope, exit_report("fourth", kStart + 1));
  EXPECT_EQ(count(), 3);
}

TEST_F(IncidentsTest, AtMostThirtyTwoReportsWait) {
  Queue queue = open();
  const std::string scope = incidents::scope(paired());
  // 32 unsent reports fill the queue; the 33rd is refused and the row count stays at 32.
  for (int i = 0; i < 31; ++i) queue.insert(scope, exit_report(fmt::format("r{}", i), kStart, i));
  queue.insert(scope, exit_report("r31", kStart, 31));
  EXPECT_EQ(count("sent=0"), 32);
  EXPECT_EQ(message_of([&] { queue.insert(scope, exit_report("r32", kStart, 32)); }), "Crash report queue is full");
  EXPECT_EQ(count(), 32);
  // Uploaded reports make room.
  queue.mark_sent("r0");
  // With r0 marked sent only 31 wait, so r32 fits; sent rows stay in the table without counting
  // toward the limit.
  queue.insert(scope, exit_report("r32", kStart, 32));
  EXPECT_EQ(count("sent=0"), 32);
}

TEST_F(IncidentsTest, OpeningDropsOldReportsAndOtherPairings) {
  {
    Queue queue = open();
    const std::string scope = incidents::scope(paired());
    // old is one millisecond older than seven days and edge exactly seven days old; on reopening
    // only edge survives, and the old report marked sent goes too.
    queue.insert(scope, exit_report("old", kStart - kSevenDays - 1, 1));
    queue.insert(scope, exit_report("edge", kStart - kSevenDays, 2));
    queue.insert(scope, exit_report("sent", kStart - kSevenDays - 1, 3));
    queue.mark_sent("sent");
  }
  open();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(stored().at(0).id, "edge");

  clock_.advance(1min);
  // A new token is another pairing: opening with it drops every row of the old one and starts a
  // session at the current time, kStart + 60,000.
  Queue other = open("new-token");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(other.since(incidents::scope(paired("new-token"))), kStart + 60'000);
  // The old pairing's session is gone after that.
  EXPECT_EQ(message_of([&] { other.since(incidents::scope(paired())); }), "Diagnostic session unavailable");
}

TEST_F(IncidentsTest, PendingGivesTheThreeOldestAndStopsAtAnUnreadableBody) {
  Queue queue = open();
  const std::string scope = incidents::scope(paired());
  // Report ri is i seconds older than kStart, so the oldest three are r4, r3 and r2.
  for (int i = 0; i < 5; ++i) queue.insert(scope, exit_report(fmt::format("r{}", i), kStart - i * 1000, i));
  std::vector<std::string> ids;
  for (const Incident& report : queue.pending()) ids.push_back(report.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r4", "r3", "r2"}));

  queue.mark_sent("r4");
  // Marking an already sent or an unknown id fails.
  EXPECT_EQ(message_of([&] { queue.mark_sent("r4"); }), "Crash acknowledgement unavailable");
  EXPECT_EQ(message_of([&] { queue.mark_sent("unknown"); }), "Crash acknowledgement unavailable");

  auto db = sqlite::Database::open(queue_file(), SQLITE_OPEN_READWRITE, 1500ms);
  // Once r4 is sent the next three include r1, whose body no longer reads as a report, so pending
  // fails with the reader's error instead of skipping it.
  db.execute("UPDATE reports SET body='{\"id\":1}' WHERE id='r1'");
  EXPECT_EQ(message_of([&] { queue.pending(); }), "`id` must be a string");
}

// ---- template and breadcrumbs ----

TEST_F(IncidentsTest, TemplateFillsTheCommonMembers) {
  const Incident report = incidents::report_template("worker_exit", paired());
  // The id is the SHA-256 of scope, kind, time and process id joined by colons, so two processes
  // reporting in the same millisecond get different ids.
  EXPECT_EQ(report.id,
            crypto::sha256_hex(fmt::format("{}:worker_exit:{}:{}", incidents::scope(paired()), kStart, ::getpid())));
  EXPECT_EQ(report.occurred_at, kStart);
  EXPECT_EQ(report.kind, "worker_exit");
  EXPECT_EQ(report.process, "TidewickAgent");
  EXPECT_EQ(report.app_version, "2.9.1");
  EXPECT_TRUE(report.frames.empty());
  // With no support context file and no agent log, build, OS version and breadcrumbs stay absent.
  EXPECT_FALSE(report.build || report.os_version || report.breadcrumbs || report.error_class || report.exit_status);
  config::Config unpaired = paired();
  unpaired.device_token.reset();
  EXPECT_EQ(message_of([&] { incidents::report_template("worker_exit", unpaired); }), "Tidewick is not paired");
}

TEST_F(IncidentsTest, TemplateTakesOnlyTechnicalVersionsFromTheSupportContext) {
  struct Case {
    std::string file;
    std::optional<std::string> build;
    std::optional<std::string> os;
  };
  // build must be 1 to 20 ASCII digits and osVersion must pass the privacy filter; a value of
  // another type, a non-object or an unreadable file leaves both absent without failing the
  // template.
  const Case cases[] = {
      {R"({"build":"1234","osVersion":"14.4.1"})", "1234", "14.4.1"},
      {R"({"build":"Unknown","osVersion":"14.4.1"})", std::nullopt, "14.4.1"},
      {R"({"build":"12a4"})", std::nullopt, std::nullopt},
      {R"({"build":"123456789012345678901"})", std::nullopt, std::nullopt},
      {R"({"build":"12345678901234567890"})", "12345678901234567890", std::nullopt},
      {R"({"build":1234,"osVersion":14})", std::nullopt, std::nullopt},
      {R"({"build":"","osVersion":"/Users/someone"})", std::nullopt, std::nullopt},
      {R"({"build":"\u0661\u0662","osVersion":"14.4 user@example.com"})", std::nullopt, std::nullopt},
      {R"(["1234"])", std::nullopt, std::nullopt},
      {R"({"build":"1234")", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    write_config_file("support-context.json", c.file);
    const Incident report = incidents::report_template("worker_exit", paired());
    EXPECT_EQ(report.build, c.build) << c.file;
    EXPECT_EQ(report.os_version, c.os) << c.file;
  }
}

TEST_F(IncidentsTest, BreadcrumbsAreTheLastThirtyTwoDiagnosticLines) {
  // Lines that are not diagnostic JSON are passed over, and both \n and \r\n endings are accepted.
  std::string log = "plain line\r\nheartbeat_unavailable\n{\"other\":1}\n";
  for (int i = 0; i < 40; ++i)
    log += diagnostic_line(kStart + i, "outbox_unavailable", i % 2 == 0) + (i % 3 ? "\n" : "\r\n");
  // The final line has no newline and is not diagnostic, so it adds nothing.
  log += "Tidewick operation failed: x";
  write_config_file("agent.log", log);
  const auto crumbs = incidents::breadcrumbs(config_dir() / "agent.log");
  ASSERT_EQ(crumbs.size(), 32u);
  EXPECT_EQ(crumbs.front(), (Breadcrumb{kStart + 8, diagnostics::Code::outbox_unavailable, true}));
  EXPECT_EQ(crumbs.back(), (Breadcrumb{kStart + 39, diagnostics::Code::outbox_unavailable, false}));
  EXPECT_EQ(incidents::report_template("worker_exit", paired()).breadcrumbs, crumbs);
}

TEST_F(IncidentsTest, ABrokenDiagnosticLineOrTextLeavesTheBreadcrumbsNull) {
  const std::string good = diagnostic_line(kStart, "inbox_unavailable", true) + "\n";
  // Each log holds a good line and then one with an unknown member, an unknown code, a cut-off
  // object or invalid UTF-8; any of these makes breadcrumbs() throw and leaves the template's
  // breadcrumbs null rather than partial.
  const std::string cases[] = {
      good + R"({"tidewickDiagnostic":{"active":true,"at":1,"code":"inbox_unavailable","x":1}})"
             "\n",
      good + R"({"tidewickDiagnostic":{"active":true,"at":1,"code":"no_such_code"}})"
             "\n",
      good + R"({"tidewickDiagnostic":{"active":true,"at":1,)"
             "\n",
      good + "\xFF\n",
  };
  for (const std::string& log : cases) {
    write_config_file("agent.log", log);
    EXPECT_NE(message_of([&] { incidents::breadcrumbs(config_dir() / "agent.log"); }), "(no error)") << log;
    EXPECT_FALSE(incidents::report_template("worker_exit", paired()).breadcrumbs.has_value()) << log;
  }
  // A missing log leaves them null too, not an empty list.
  fs::remove(config_dir() / "agent.log");
  EXPECT_FALSE(incidents::report_template("worker_exit", paired()).breadcrumbs.has_value());
}

TEST_F(IncidentsTest, OnlyTheLogsTailIsReadAndItsFirstLineDropped) {
  // 40,000 bytes: the 32,768-byte tail starts exactly at a whole diagnostic
  // line, which is dropped all the same; the line before the tail is not read.
  const std::string before = diagnostic_line(kStart + 1, "heartbeat_unavailable", true) + "\n";
  const std::string at_cut = diagnostic_line(kStart + 2, "heartbeat_unavailable", false) + "\n";
  const std::string last = diagnostic_line(kStart + 3, "inbox_unavailable", true) + "\n";
  // The filler makes this first part 40,000 - 32,768 = 7,232 bytes, so the 32,768-byte tail starts
  // exactly at at_cut.
  std::string log = before + std::string(40'000 - 32'768 - before.size() - 1, 'x') + "\n";
  ASSERT_EQ(log.size(), 40'000u - 32'768u);
  // Filling up to 40,000 bytes puts last at the very end, the only line kept.
  log += at_cut + std::string(32'768 - at_cut.size() - last.size() - 1, 'y') + "\n" + last;
  ASSERT_EQ(log.size(), 40'000u);
  write_config_file("agent.log", log);
  EXPECT_EQ(incidents::breadcrumbs(config_dir() / "agent.log"),
            (std::vector<Breadcrumb>{{kStart + 3, diagnostics::Code::inbox_unavailable, true}}));

  // A tail that begins inside a multi-byte character is not UTF-8 text.
  std::string split(40'000, 'a');
  // Bytes 7,231 and 7,232 form one two-byte character, so the tail begins with a lone continuation
  // byte and the log is refused.
  split[40'000 - 32'768 - 1] = '\xC3';
  split[40'000 - 32'768] = '\xA9';
  write_config_file("agent.log", split);
  EXPECT_FALSE(incidents::report_template("worker_exit", paired()).breadcrumbs.has_value());
  split[40'000 - 32'768 - 1] = 'a';
  split[40'000 - 32'768] = 'a';
  write_config_file("agent.log", split);
  // With plain bytes the tail is a single line, dropped as the first line, which leaves an empty
  // list rather than null.
  EXPECT_EQ(incidents::report_template("worker_exit", paired()).breadcrumbs, std::vector<Breadcrumb>{});
}

// ---- uploads ----

namespace {

// Answers each report with a reply made from it; records what it was sent.
struct FakeSink : incidents::IncidentSink {
  // The default reply echoes the report's id with ok true, the acknowledgement upload_pending
  // accepts.
  std::function<Json(const Incident&)> reply = [](const Incident& report) {
    return Json{{"ok", true}, {"id", report.id}};
  };
  std::vector<std::string> sent;
  Json send(const Incident& report) override {
    sent.push_back(report.id);
    return reply(report);
  }
};

}  // namespace

TEST_F(IncidentsTest, UploadSendsThreeOldestPerBatch) {
  Queue queue = open();
  const std::string scope = incidents::scope(paired());
  for (int i = 0; i < 5; ++i) queue.insert(scope, exit_report(fmt::format("r{}", i), kStart + i, i));
  FakeSink sink;
  // Reports were inserted oldest first, so r0 to r2 make the first batch, and the call returns how
  // many were acknowledged.
  EXPECT_EQ(incidents::upload_pending(queue, sink), 3);
  EXPECT_EQ(sink.sent, (std::vector<std::string>{"r0", "r1", "r2"}));
  // An acknowledged report stays as a sent row with its body cleared.
  EXPECT_EQ(count("sent=1 AND body=''"), 3);
  EXPECT_EQ(incidents::upload_pending(queue, sink), 2);
  EXPECT_EQ(incidents::upload_pending(queue, sink), 0);
  EXPECT_EQ(sink.sent.size(), 5u);
}

TEST_F(IncidentsTest, AnAcknowledgementThatDiffersEndsTheBatch) {
  // Any reply other than a boolean ok true together with the report's own id as text counts as a
  // differing acknowledgement.
  const std::vector<std::pair<const char*, Json>> replies = {
      {"another id", Json{{"ok", true}, {"id", "someone else"}}},
      {"no ok", Json{{"id", "r1"}}},
      {"ok as text", Json{{"ok", "true"}, {"id", "r1"}}},
      {"ok false", Json{{"ok", false}, {"id", "r1"}}},
      {"id as number", Json{{"ok", true}, {"id", 1}}},
  };
  for (const auto& [name, bad] : replies) {
    // Removing the file gives each case a fresh queue; the previous case's queue was destroyed at
    // the end of its loop pass.
    fs::remove(queue_file());
    Queue queue = open();
    const std::string scope = incidents::scope(paired());
    for (int i = 0; i < 3; ++i) queue.insert(scope, exit_report(fmt::format("r{}", i), kStart + i, i));
    FakeSink sink;
    sink.reply = [&](const Incident& report) {
      return report.id == "r1" ? bad : Json{{"ok", true}, {"id", report.id}};
    };
    EXPECT_EQ(message_of([&] { incidents::upload_pending(queue, sink); }), "Crash report acknowledgement differs")
        << name;
    // The batch stops at r1: r0 is sent, while r1 and r2 still wait unsent with their bodies.
    EXPECT_EQ(sink.sent, (std::vector<std::string>{"r0", "r1"})) << name;
    EXPECT_EQ(count("sent=1"), 1) << name;
    EXPECT_EQ(count("sent=0 AND body<>''"), 2) << name;
  }
}

// ---- failure capture ----

TEST(IncidentCapture, ClassifiesByTheInnermostRecognisedCause) {
  struct Case {
    const char* name;
    Error error;
    std::optional<std::string> error_class;
    std::optional<std::uint16_t> http;
    std::optional<std::int32_t> sqlite;
    std::optional<std::int32_t> os;
  };
  // Contexts added with context() leave the result unchanged and no recognised marker gives
  // operation; SQLite and OS codes in the chain are reported next to the class. A timeout gives
  // timeout, failed connects and name lookups give connection, a decoding failure response_decode,
  // other transfer failures http, and a 502 under a transfer failure is not reported as the HTTP
  // status.
  const Case cases[] = {
      {"status under two contexts",
       Error("Tidewick service returned HTTP 503", api::ServiceStatus{503}).context("a").context("b"), "http", 503,
       std::nullopt, std::nullopt},
      {"sqlite inside io", Error("disk I/O error", sqlite::ResultCode{778}).cause(tidewick::SystemError{5}), "sqlite",
       std::nullopt, 778, 5},
      {"io inside sqlite", Error("x", tidewick::SystemError{13}).cause(sqlite::ResultCode{14}), "io", std::nullopt, 14,
       13},
      {"nothing recognised", Error("plain").context("outer"), "operation", std::nullopt, std::nullopt, std::nullopt},
      {"system error", tidewick::system_error(2), "io", std::nullopt, std::nullopt, 2},
      {"time limit", Error("Timeout was reached", transport::CurlFailure{CURLE_OPERATION_TIMEDOUT}), "timeout",
       std::nullopt, std::nullopt, std::nullopt},
      {"refused",
       Error("Couldn't connect", transport::CurlFailure{CURLE_COULDNT_CONNECT}).cause(tidewick::SystemError{111}),
       "connection", std::nullopt, std::nullopt, 111},
      {"name lookup", Error("Couldn't resolve", transport::CurlFailure{CURLE_COULDNT_RESOLVE_HOST}), "connection",
       std::nullopt, std::nullopt, std::nullopt},
      {"decoding", Error("bad encoding", transport::CurlFailure{CURLE_BAD_CONTENT_ENCODING}), "response_decode",
       std::nullopt, std::nullopt, std::nullopt},
      {"other transfer failure", Error("recv", transport::CurlFailure{CURLE_RECV_ERROR}), "http", std::nullopt,
       std::nullopt, std::nullopt},
      {"transfer inside status", Error("recv", transport::CurlFailure{CURLE_RECV_ERROR}).cause(api::ServiceStatus{502}),
       "http", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh report per case, so no member carries over from the case before.
    Incident report;
    incidents::classify(c.error, report);
    EXPECT_EQ(report.error_class, c.error_class) << c.name;
    EXPECT_EQ(report.http_status, c.http) << c.name;
    EXPECT_EQ(report.sqlite_code, c.sqlite) << c.name;
    EXPECT_EQ(report.os_error_code, c.os) << c.name;
  }
}

TEST(IncidentCapture, StackFramesKeepNumberedTechnicalLines) {
  // Only lines of a number that fits in 32 bits, a colon, one space and a symbol passing the
  // privacy filter count; surrounding whitespace and a leading + are accepted, while the "at" path
  // line, slashes, '@', non-ASCII and the number 4,294,967,296 are not.
  std::string rendered =
      "   12: incidents::capture_failure\n"
      "             at /home/dev/src/incidents.cpp:12\n"
      "+3: entry::main(int, char**)\r\n"
      "4: send(std::string/view)\n"
      "5: mail@host\n"
      "4294967296: too_big\n"
      "4294967295: largest\n"
      "x1: not_a_number\n"
      "6 : spaced\n"
      "7:missing_space\n"
      "8: caf\xC3\xA9\n"
      "\t9: last\t";
  const auto frames = incidents::stack_frames(rendered);
  std::vector<std::string> symbols;
  for (const Frame& frame : frames) {
    // These frames name the agent's own image and carry no uuid or offset.
    EXPECT_EQ(frame.image, "TidewickAgent");
    EXPECT_FALSE(frame.uuid || frame.offset);
    symbols.push_back(frame.symbol.value_or("?"));
  }
  EXPECT_EQ(symbols,
            (std::vector<std::string>{"incidents::capture_failure", "entry::main(int, char**)", "largest", "last"}));

  std::string long_stack;
  // 60 numbered frames are cut to the first 48, ending with frame47.
  for (int i = 0; i < 60; ++i) long_stack += fmt::format("{}: frame{}\n", i, i);
  const auto capped = incidents::stack_frames(long_stack);
  ASSERT_EQ(capped.size(), 48u);
  EXPECT_EQ(capped.back().symbol, "frame47");
}

TEST_F(IncidentsTest, CaptureQueuesTheClassifiedFailureWithItsSendContext) {
  // The helper exit supplies exit status 1, OS error -1743, the messages step and the dispatch
  // outcome, and at_stage adds the send stage.
  Error error = diagnostics::at_stage(Error(std::string(runtime::SendHelperExit::message),
                                            runtime::SendHelperExit{1, -1743, diagnostics::MessagesStep::chat_lookup,
                                                                    diagnostics::DispatchOutcome::not_started}),
                                      diagnostics::SendStage::helper_exit);
  const diagnostics::SendRouting routing{false, true, false, diagnostics::TransportService::sms, std::nullopt, 17};
  // Capture writes the report straight into the queue file, where stored() finds it.
  incidents::capture_failure(paired(), "worker_error", &error, diagnostics::Code::send_unconfirmed,
                             std::string(40, 'f'), routing);
  const auto reports = stored();
  ASSERT_EQ(reports.size(), 1u);
  const Incident& report = reports[0];
  EXPECT_EQ(report.kind, "worker_error");
  // An error that carries only the helper exit is classed as operation.
  EXPECT_EQ(report.error_class, "operation");
  EXPECT_EQ(report.send_stage, diagnostics::SendStage::helper_exit);
  EXPECT_EQ(report.exit_status, 1);
  EXPECT_EQ(report.os_error_code, -1743);
  EXPECT_EQ(report.messages_step, diagnostics::MessagesStep::chat_lookup);
  EXPECT_EQ(report.dispatch_outcome, diagnostics::DispatchOutcome::not_started);
  EXPECT_EQ(report.operation, diagnostics::Code::send_unconfirmed);
  EXPECT_EQ(report.outbox_id, std::string(40, 'f'));
  EXPECT_EQ(report.send_routing, routing);
  ASSERT_FALSE(report.frames.empty());
  // With no recorded stack, the frames come from the capturing call, so capture_failure itself is
  // among them.
  EXPECT_TRUE(std::any_of(report.frames.begin(), report.frames.end(), [](const Frame& frame) {
    return frame.symbol && frame.symbol->starts_with("incidents::capture_failure(");
  }));
}

TEST_F(IncidentsTest, CaptureKeepsOnlyWellFormedOutboxIds) {
  // Only exactly 40 lowercase hex characters are kept; a wrong length, an uppercase letter or a
  // non-hex letter drops the outbox id, but the report is still stored.
  const std::pair<std::string, bool> cases[] = {
      {std::string(40, 'a'), true},        {"0123456789abcdef0123456789abcdef01234567", true},
      {std::string(39, 'a'), false},       {std::string(41, 'a'), false},
      {"A" + std::string(39, 'a'), false}, {std::string(39, 'a') + "g", false},
  };
  for (const auto& [id, kept] : cases) {
    fs::remove(queue_file());
    // With no error given, neither class nor send stage is set.
    incidents::capture_failure(paired(), "worker_error", nullptr, std::nullopt, id, std::nullopt);
    const auto reports = stored();
    ASSERT_EQ(reports.size(), 1u) << id;
    EXPECT_EQ(reports[0].outbox_id.has_value(), kept) << id;
    EXPECT_FALSE(reports[0].error_class.has_value());
    EXPECT_FALSE(reports[0].send_stage.has_value());
  }
}

TEST_F(IncidentsTest, CapturingTheSameFailureTwiceQueuesOneReport) {
  const Error error("Tidewick service returned HTTP 503", api::ServiceStatus{503});
  for (int i = 0; i < 2; ++i) {
    // The two captures are one second apart, inside the five-minute window, so the second has the
    // same signature and is dropped.
    clock_.advance(1s);
    incidents::capture_failure(paired(), "worker_error", &error, std::nullopt, std::nullopt, std::nullopt);
  }
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(stored().at(0).http_status, 503);

  config::Config unpaired = paired();
  unpaired.device_token = "";
  EXPECT_EQ(message_of([&] {
              incidents::capture_failure(unpaired, "worker_error", &error, std::nullopt, std::nullopt, std::nullopt);
            }),
            "Tidewick is not paired");
}

// noinline and the empty asm statement keep this function a frame of its own, so its name appears
// in the recorded stack.
__attribute__((noinline)) Error incident_probe_failure() {
  Error error("probe");
  asm volatile("");
  return error;
}

TEST_F(IncidentsTest, CaptureUsesTheStackRecordedWhereTheErrorWasMade) {
  ::setenv("TIDEWICK_ERROR_STACK", "1", 1);
  // The variable is set while the Error is made, so that error records its stack; it is cleared at
  // once so later errors do not.
  const Error recorded = incident_probe_failure();
  ::unsetenv("TIDEWICK_ERROR_STACK");
  ASSERT_FALSE(recorded.stack().empty());
  incidents::capture_failure(paired(), "worker_error", &recorded, std::nullopt, std::nullopt, std::nullopt);
  const auto frames = stored().at(0).frames;
  ASSERT_FALSE(frames.empty());
  // The first kept frame is the probe, not capture_failure, which shows the recorded stack was
  // used.
  EXPECT_TRUE(frames[0].symbol->starts_with("incident_probe_failure")) << *frames[0].symbol;
}

// ---- the panic report ----

TEST_F(IncidentsTest, APanicOnAWorkerThreadIsReportedOnce) {
  // The fast style forks the test process, so a report the child writes into the shared temporary
  // directory is visible to the parent afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The uncaught exception on the thread ends in abort; the hook queues a worker_panic report and
  // writes exactly one line to stderr.
  EXPECT_EXIT(
      {
        incidents::install_panic_hook(paired());
        std::thread([] { throw std::logic_error("unexpected"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "^tidewick_worker_panicked\n$");
  // The parent reads the row the child stored before aborting.
  const auto reports = stored();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "worker_panic");
  EXPECT_FALSE(reports[0].error_class.has_value());
  EXPECT_FALSE(reports[0].frames.empty());
}

TEST_F(IncidentsTest, APanicThatCannotBeQueuedSaysSo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  config::Config unpaired = paired();
  unpaired.device_token.reset();
  // Without a token the report cannot be queued, so the hook writes
  // crash_report_storage_unavailable before the panic line and still aborts.
  EXPECT_EXIT(
      {
        incidents::install_panic_hook(unpaired);
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "^crash_report_storage_unavailable\ntidewick_worker_panicked\n$");
}
