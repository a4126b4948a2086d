// The diagnostics command and the reports of a failed run, as the real
// program against the local cloud stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "agent/src/incidents/incidents.hpp"
#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using incidents::Incident;
using testkit::AgentHarness;
using testkit::CloudStandIn;
using testkit::Reply;
using testkit::RunResult;
using tidewick::Json;

namespace {

constexpr const char* kToken = "device-token";
constexpr std::int64_t kDay = 86'400'000;

std::string failure(const std::string& message) { return "Tidewick operation failed: " + message + "\n"; }

std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The agent paired with the stand-in.
class DiagnosticsCommandTest : public ::testing::Test {
 protected:
  DiagnosticsCommandTest() { testkit::write_app_agent_json(agent_.config_dir(), cloud_.base(), kToken); }

  fs::path queue_file() const { return agent_.config_dir() / "support.sqlite"; }

  RunResult run(const std::vector<std::string>& args) { return agent_.run(args); }

  sqlite::Database queue_db() const { return sqlite::Database::open(queue_file(), SQLITE_OPEN_READWRITE, 1500ms); }

  // Waiting reports, oldest first.
  std::vector<Incident> waiting() const {
    auto db = queue_db();
    auto select = db.prepare("SELECT body FROM reports WHERE sent=0 ORDER BY at");
    std::vector<Incident> reports;
    while (select.step()) reports.push_back(incidents::read_incident(select.text(0)));
    return reports;
  }

  std::int64_t rows() const {
    auto db = queue_db();
    auto count = db.prepare("SELECT COUNT(*) FROM reports");
    count.step();
    return count.int64(0);
  }

  // Acknowledges each report that waits now, in upload order.
  void acknowledge_waiting() {
    std::vector<Reply> replies;
    for (const Incident& report : waiting())
      replies.push_back(Reply::json(Json{{"ok", true}, {"id", report.id}}.dump()));
    if (!replies.empty()) cloud_.script("POST", "/v1/devices/incidents", replies);
  }

  CloudStandIn cloud_;
  AgentHarness agent_;
};

}  // namespace

TEST_F(DiagnosticsCommandTest, CaptureExitQueuesOneReportPerWindow) {
  const RunResult first = run({"diagnostics", "capture-exit", "1", "ignored"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "{\"ok\":true}\n");
  EXPECT_EQ(first.err, "");
  const auto reports = waiting();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "worker_exit");
  EXPECT_EQ(reports[0].process, "TidewickAgent");
  EXPECT_EQ(reports[0].exit_status, 1);
  EXPECT_EQ(reports[0].app_version, "2.9.1");
  EXPECT_FALSE(reports[0].error_class.has_value());
  EXPECT_TRUE(reports[0].frames.empty());

  const RunResult again = run({"diagnostics", "capture-exit", "1"});
  EXPECT_EQ(again.out, "{\"ok\":true}\n");
  EXPECT_EQ(rows(), 1);

  EXPECT_EQ(run({"diagnostics", "capture-exit", "-9"}).out, "{\"ok\":true}\n");
  EXPECT_EQ(waiting().at(1).exit_status, -9);
}

TEST_F(DiagnosticsCommandTest, WrongWordsFailWithTheirOwnMessage) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"diagnostics"}, "Diagnostic action required"},
      {{"diagnostics", "capture-exit"}, "Exit status required"},
      {{"diagnostics", "capture-exit", ""}, "cannot parse integer from empty string"},
      {{"diagnostics", "capture-exit", "2147483648"}, "number too large to fit in target type"},
      {{"diagnostics", "capture-exit", "-2147483649"}, "number too small to fit in target type"},
      {{"diagnostics", "capture-exit", "1.0"}, "invalid digit found in string"},
      {{"diagnostics", "upload", "now"}, "Invalid diagnostic command"},
      {{"diagnostics", "Upload"}, "Invalid diagnostic command"},
  };
  for (const auto& [args, message] : cases) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_status, 1) << args.size();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure(message));
  }
  // An invalid action still opened (and so purged) the queue; nothing was queued.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(cloud_.requests().empty());

  testkit::write_app_agent_json(agent_.config_dir(), cloud_.base(), "");
  EXPECT_EQ(run({"diagnostics", "capture-exit", "1"}).err, failure("Tidewick is not paired"));
}

TEST_F(DiagnosticsCommandTest, UploadSendsThreeReportsPerRunOldestFirst) {
  EXPECT_EQ(run({"diagnostics", "upload"}).out, "{\"ok\":true,\"uploaded\":0}\n");
  EXPECT_TRUE(cloud_.requests().empty());

  for (int status = 1; status <= 5; ++status) {
    ASSERT_EQ(run({"diagnostics", "capture-exit", std::to_string(status)}).exit_status, 0);
  }
  const auto reports = waiting();
  ASSERT_EQ(reports.size(), 5u);
  acknowledge_waiting();

  const RunResult first = run({"diagnostics", "upload"});
  EXPECT_EQ(first.out, "{\"ok\":true,\"uploaded\":3}\n") << first.err;
  EXPECT_EQ(first.err, "");
  const auto sent = cloud_.requests("POST", "/v1/devices/incidents");
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    // The body is the sent form: compact, every key in ascending order.
    EXPECT_EQ(sent[i].body, tidewick::compact(incidents::sent_form(reports[i])));
    EXPECT_EQ(tidewick::compact(tidewick::parse_json(sent[i].body)), sent[i].body);
  }

  EXPECT_EQ(run({"diagnostics", "upload"}).out, "{\"ok\":true,\"uploaded\":2}\n");
  EXPECT_EQ(cloud_.requests("POST", "/v1/devices/incidents").size(), 5u);
  EXPECT_EQ(run({"diagnostics", "upload"}).out, "{\"ok\":true,\"uploaded\":0}\n");
  EXPECT_EQ(cloud_.requests().size(), 5u);
  // Uploaded rows stay, emptied, so the same failure is still recognised.
  auto db = queue_db();
  auto emptied = db.prepare("SELECT COUNT(*) FROM reports WHERE sent=1 AND body=''");
  emptied.step();
  EXPECT_EQ(emptied.int64(0), 5);
}

TEST_F(DiagnosticsCommandTest, AnAcknowledgementOfAnotherReportFails) {
  for (int status = 1; status <= 2; ++status) run({"diagnostics", "capture-exit", std::to_string(status)});
  const auto reports = waiting();
  cloud_.script(
      "POST", "/v1/devices/incidents",
      {Reply::json(Json{{"ok", true}, {"id", reports[0].id}}.dump()),
       Reply::json(R"({"ok":true,"id":"0000000000000000000000000000000000000000000000000000000000000000"})")});
  const RunResult result = run({"diagnostics", "upload"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure("Crash report acknowledgement differs"));
  const auto left = waiting();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, reports[1].id);

  cloud_.script("POST", "/v1/devices/incidents", Reply::json("{}", 503));
  EXPECT_EQ(run({"diagnostics", "upload"}).err, failure("Tidewick service returned HTTP 503"));
  EXPECT_EQ(waiting().size(), 1u);
}

// ---- crash reports ----

namespace {

// A crash file of one of our programs at `path`, crashed at `at`.
std::string crash_file(const std::string& program, const std::string& path, std::int64_t at,
                       const std::string& bundle = "com.corviworks.tidewick") {
  const Json header = {{"bug_type", "309"}, {"app_version", "2.9.1"}};
  const Json body = {
      {"procName", program},
      {"procPath", path},
      {"bundleInfo",
       {{"CFBundleIdentifier", bundle}, {"CFBundleShortVersionString", "2.9.1"}, {"CFBundleVersion", "77"}}},
      {"captureTime", testkit::capture_time(at)},
      {"osVersion", {{"train", "macOS 14.5"}}},
      {"exception", {{"type", "EXC_CRASH"}}},
      {"termination", {{"namespace", "SIGNAL"}, {"code", 6}}},
      {"faultingThread", 0},
      {"threads", Json::array({Json{
                      {"frames", Json::array({Json{{"imageIndex", 0}, {"imageOffset", 100}, {"symbol", "abort"}}})}}})},
      {"usedImages", Json::array({Json{{"name", program}, {"uuid", "0A0B"}}})},
  };
  return header.dump() + "\n" + body.dump(2);
}

}  // namespace

TEST_F(DiagnosticsCommandTest, UploadImportsTheCrashReportsOfOurProgramsFirst) {
  // The pairing's session began ten days ago.
  fs::create_directories(agent_.config_dir());
  {
    auto db = sqlite::Database::open(queue_file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1500ms);
    db.execute("CREATE TABLE session(scope TEXT PRIMARY KEY,since INTEGER NOT NULL)");
    db.prepare("INSERT INTO session VALUES(?,?)")
        .bind(1, crypto::sha256_hex(kToken))
        .bind(2, wall_now() - 10 * kDay)
        .run();
  }
  const fs::path folder = agent_.home() / "Library/Logs/DiagnosticReports";
  fs::create_directories(folder);
  const fs::path contents = testkit::agent_binary().parent_path().parent_path();
  const std::int64_t yesterday = wall_now() - kDay;
  const auto write = [&](const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; };
  write("TidewickAgent-1.ips",
        crash_file("TidewickAgent", "/Applications/Tidewick.app/Contents/MacOS/TidewickAgent", yesterday));
  write("TidewickAgent-old.ips",
        crash_file("TidewickAgent", "/Applications/Tidewick.app/Contents/MacOS/TidewickAgent", wall_now() - 8 * kDay));
  write("sendhelm-1.ips",
        crash_file("sendhelm", (contents / "Resources/sendhelm-runtime/sendhelm").string(), yesterday));
  write("sendhelm-2.ips",
        crash_file("sendhelm", "/Applications/Other.app/Contents/Resources/sendhelm-runtime/sendhelm", yesterday));
  write("Tidewick-1.ips",
        crash_file("Tidewick", "/Applications/Tidewick.app/Contents/MacOS/Tidewick", yesterday, "com.example.other"));

  // A first upload imports, then fails at the service: the import's reports wait.
  cloud_.script("POST", "/v1/devices/incidents", Reply::json("{}", 503));
  EXPECT_EQ(run({"diagnostics", "upload"}).err, failure("Tidewick service returned HTTP 503"));
  const auto imported = waiting();
  ASSERT_EQ(imported.size(), 2u);
  std::map<std::string, Incident> by_process;
  for (const Incident& report : imported) by_process[report.process] = report;
  ASSERT_EQ(by_process.count("TidewickAgent"), 1u);
  ASSERT_EQ(by_process.count("sendhelm"), 1u);
  const Incident& agent = by_process["TidewickAgent"];
  EXPECT_EQ(agent.kind, "apple_crash");
  EXPECT_EQ(agent.occurred_at, yesterday);
  EXPECT_EQ(agent.app_version, "2.9.1");
  EXPECT_EQ(agent.build, "77");
  EXPECT_EQ(agent.os_version, "14.5");
  EXPECT_EQ(agent.exception, "EXC_CRASH");
  EXPECT_EQ(agent.frames, (std::vector<incidents::Frame>{{"TidewickAgent", "0A0B", 100, "abort"}}));
  EXPECT_EQ(by_process["sendhelm"].exit_status, -6);

  // The next upload sends both, then names the file it could not import.
  acknowledge_waiting();
  const RunResult upload = run({"diagnostics", "upload"});
  EXPECT_EQ(upload.exit_status, 1);
  EXPECT_EQ(upload.out, "");
  EXPECT_EQ(upload.err, failure("Crash bundle differs"));
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(cloud_.requests("POST", "/v1/devices/incidents").size(), 3u);
}

// ---- a failed run ----

TEST_F(DiagnosticsCommandTest, AFailedRunQueuesOneWorkerErrorAndPrintsOnlyTheFailure) {
  cloud_.script("GET", "/v1/devices/me", Reply::json(R"({"error":"down"})", 503));
  agent_.env["TIDEWICK_ERROR_STACK"] = "1";
  const RunResult result = run({"run"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure("Tidewick service returned HTTP 503"));
  const auto reports = waiting();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "worker_error");
  EXPECT_EQ(reports[0].error_class, "http");
  EXPECT_EQ(reports[0].http_status, 503);
  EXPECT_FALSE(reports[0].operation.has_value());
  EXPECT_FALSE(reports[0].outbox_id.has_value());
  // The frames are where the error was made, not where it was reported.
  ASSERT_FALSE(reports[0].frames.empty());
  for (const incidents::Frame& frame : reports[0].frames) {
    EXPECT_TRUE(incidents::technical(*frame.symbol));
    EXPECT_EQ(frame.symbol->find("capture_failure"), std::string::npos) << *frame.symbol;
  }
}

TEST_F(DiagnosticsCommandTest, ARunThatCannotBeReportedSaysSo) {
  testkit::write_app_agent_json(agent_.config_dir(), cloud_.base(), "");
  EXPECT_EQ(run({"run"}).err, "crash_report_storage_unavailable\n" + failure("Tidewick is not paired"));
  // Without words the command is run, but nothing is reported.
  EXPECT_EQ(run({}).err, failure("Tidewick is not paired"));
  EXPECT_FALSE(fs::exists(queue_file()));

  fs::remove(agent_.config_dir() / "agent.json");
  EXPECT_EQ(run({"run"}).err, "crash_report_storage_unavailable\n" + failure("Tidewick is not configured"));
  EXPECT_EQ(run({}).err, failure("Tidewick is not configured"));
  EXPECT_TRUE(cloud_.requests().empty());
}
