// Import of Apple crash reports, from crash files the tests write.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "agent/src/clocks.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using incidents::Frame;
using incidents::Incident;
using tidewick::Error;
using tidewick::Json;

using testkit::message_of;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
// One day in milliseconds; crash times, file times and the pairing start in these tests are all
// counted in milliseconds around kNow.
constexpr std::int64_t kDay = 86'400'000;

// The agent bundle's Contents folder as the import finds it for this program.
fs::path own_contents() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// A crash report: a header document and a body document.
struct CrashFile {
  // The header is the first document of a report file; the import reads its bug_type and
  // app_version, but not its timestamp, since the crash time comes from the body's captureTime.
  Json header;
  Json body;
  // The header is written compact and the body indented, each followed by a newline, so a file
  // holds two JSON documents in a row; the report id is the SHA-256 of exactly this text, so
  // changing the layout here changes every expected id.
  std::string text() const { return header.dump() + "\n" + body.dump(2) + "\n"; }
};

// Builds a crash of the named process that the import accepts, dated one day before kNow by
// default; each test then changes one member to reach one rule.
CrashFile crash_of(const std::string& program, std::int64_t at = kNow - kDay) {
  CrashFile file;
  // The header's 2.9.1 and the bundle's 2.9.0 differ so a test can tell where a program's version
  // was read from: the agent process shows 2.9.1 and the app shows 2.9.0.
  file.header = {{"app_name", program}, {"bug_type", "309"}, {"app_version", "2.9.1"}, {"timestamp", "ignored"}};
  std::string path = "/Applications/Tidewick.app/Contents/MacOS/" + program;
  // A sendhelm path under this program's own Contents/Resources folder counts as a helper of this
  // installation; the other programs keep a path in an app's Contents/MacOS folder.
  if (program == "sendhelm") path = (own_contents() / "Resources/sendhelm-runtime/sendhelm").string();
  // faultingThread is 1, so the second thread's frames are reported; the first thread has no
  // frames, so reading the wrong thread would show up as an empty frame list. Each frame's
  // imageIndex points into usedImages, which supplies the frame's image name and uuid.
  file.body = {
      {"procName", program},
      {"procPath", path},
      {"bundleInfo",
       {{"CFBundleIdentifier", "com.corviworks.tidewick"},
        {"CFBundleShortVersionString", "2.9.0"},
        {"CFBundleVersion", "1234"}}},
      {"captureTime", testkit::capture_time(at)},
      {"osVersion", {{"train", "macOS 14.4.1"}, {"build", "23E224"}}},
      {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
      {"termination", {{"namespace", "SIGNAL"}, {"code", 11}}},
      {"faultingThread", 1},
      {"threads",
       Json::array(
           {Json{{"frames", Json::array()}},
            Json{{"frames", Json::array({Json{{"imageIndex", 0}, {"imageOffset", 4096}, {"symbol", "crash_here"}},
                                         Json{{"imageIndex", 1}, {"imageOffset", 17}}})}}})},
      {"usedImages",
       Json::array({Json{{"name", program}, {"uuid", "6F0C1D4E-AAAA-BBBB-CCCC-000000000001"}},
                    Json{{"name", "libsystem_kernel.dylib"}, {"uuid", "6F0C1D4E-AAAA-BBBB-CCCC-000000000002"}}})},
  };
  return file;
}

std::optional<Incident> report_of(const CrashFile& file) {
  // Passes this program's Contents folder as the installation that a helper's path must lie in.
  return incidents::apple_report(file.text(), own_contents());
}

// A paired configuration; the queue's scope is derived from its device token, so every call that
// opens or fills the queue must use this same token.
config::Config paired() {
  config::Config settings;
  settings.cloud_base = "https://cloud.example";
  settings.device_token = "device-token";
  return settings;
}

}  // namespace

TEST(AppleCrashReport, AnAgentCrashBecomesAReport) {
  const CrashFile file = crash_of("TidewickAgent");
  const auto report = report_of(file);
  ASSERT_TRUE(report);
  // The id is the SHA-256 of the whole file text, so reading the same file twice yields the same
  // id.
  EXPECT_EQ(report->id, crypto::sha256_hex(file.text()));
  // occurred_at comes from the body's captureTime, which crash_of set to one day before kNow.
  EXPECT_EQ(report->occurred_at, kNow - kDay);
  EXPECT_EQ(report->kind, "apple_crash");
  EXPECT_EQ(report->process, "TidewickAgent");
  EXPECT_EQ(report->app_version, "2.9.1");
  EXPECT_EQ(report->build, "1234");
  // The leading "macOS " word of the train is dropped, which leaves 14.4.1.
  EXPECT_EQ(report->os_version, "14.4.1");
  EXPECT_EQ(report->exception, "EXC_BAD_ACCESS");
  // Members that only worker failures fill stay absent in an imported crash.
  EXPECT_FALSE(report->exit_status || report->error_class || report->breadcrumbs || report->send_stage);
  // Frames keep the thread's order; the second frame has no symbol in the file, so its symbol is
  // absent rather than empty.
  EXPECT_EQ(report->frames,
            (std::vector<Frame>{{"TidewickAgent", "6F0C1D4E-AAAA-BBBB-CCCC-000000000001", 4096, "crash_here"},
                                {"libsystem_kernel.dylib", "6F0C1D4E-AAAA-BBBB-CCCC-000000000002", 17, std::nullopt}}));
}

TEST(AppleCrashReport, EachProgramTakesItsVersionsFromItsOwnPlace) {
  const auto app = report_of(crash_of("Tidewick"));
  ASSERT_TRUE(app);
  // The app's version comes from CFBundleShortVersionString (2.9.0), not from the header's 2.9.1,
  // and its build still comes from CFBundleVersion.
  EXPECT_EQ(app->app_version, "2.9.0");
  EXPECT_EQ(app->build, "1234");
  EXPECT_FALSE(app->exit_status);

  const auto helper = report_of(crash_of("sendhelm"));
  ASSERT_TRUE(helper);
  // The helper takes neither version nor build but gets an exit status: termination SIGNAL with
  // code 11 becomes -11.
  EXPECT_FALSE(helper->app_version || helper->build);
  EXPECT_EQ(helper->exit_status, -11);

  CrashFile in_macos = crash_of("sendhelm");
  // A sendhelm inside this installation's Contents/MacOS folder is accepted too, even when the
  // path has a doubled separator.
  in_macos.body["procPath"] = (own_contents() / "MacOS//sendhelm").string();
  EXPECT_TRUE(report_of(in_macos));

  CrashFile agent = crash_of("TidewickAgent");
  // An empty header version, a missing build and a missing exception leave their members absent
  // instead of failing the report.
  agent.header["app_version"] = "";
  agent.body["bundleInfo"].erase("CFBundleVersion");
  agent.body.erase("exception");
  // With the word repeated, both leading "macOS " words are removed and 15.0 is kept.
  agent.body["osVersion"]["train"] = "macOS macOS 15.0";
  const auto bare = report_of(agent);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->app_version || bare->build || bare->exception);
  EXPECT_EQ(bare->os_version, "15.0");
}

TEST(AppleCrashReport, HelperExitStatusOnlyForSignalsOneTo127) {
  // Only a SIGNAL termination whose code is a number from 1 to 127 gives an exit status, the
  // negated signal; 0, 200, a code written as text and an EXIT termination all give none.
  const std::pair<Json, std::optional<int>> cases[] = {
      {Json{{"namespace", "SIGNAL"}, {"code", 9}}, -9},
      {Json{{"namespace", "SIGNAL"}, {"code", 127}}, -127},
      {Json{{"namespace", "SIGNAL"}, {"code", 0}}, std::nullopt},
      {Json{{"namespace", "SIGNAL"}, {"code", 200}}, std::nullopt},
      {Json{{"namespace", "SIGNAL"}, {"code", "9"}}, std::nullopt},
      {Json{{"namespace", "EXIT"}, {"code", 9}}, std::nullopt},
  };
  for (const auto& [termination, status] : cases) {
    CrashFile file = crash_of("sendhelm");
    file.body["termination"] = termination;
    EXPECT_EQ(report_of(file)->exit_status, status) << termination.dump();
  }
}

TEST(AppleCrashReport, AHelperOfAnotherInstallationIsSkipped) {
  CrashFile file = crash_of("sendhelm");
  // A helper inside another app bundle makes the import return no report instead of an error, so
  // such files are passed over quietly.
  file.body["procPath"] = "/Applications/Other Copy.app/Contents/Resources/sendhelm-runtime/sendhelm";
  EXPECT_FALSE(report_of(file));
  // With no installation folder no helper path can match, so even the unchanged helper crash is
  // skipped.
  EXPECT_FALSE(incidents::apple_report(crash_of("sendhelm").text(), std::nullopt));
}

TEST(AppleCrashReport, TextsThatFailThePrivacyFilterAreDropped) {
  CrashFile file = crash_of("Tidewick");
  // Each value set here fails the privacy filter ('@', '/', non-ASCII bytes, a backslash) and is
  // dropped on its own while the rest of the report is kept.
  file.body["bundleInfo"]["CFBundleShortVersionString"] = "2.9 (built by someone@example.com)";
  file.body["bundleInfo"]["CFBundleVersion"] = "/Users/someone";
  file.body["osVersion"]["train"] = "macOS 14 caf\xC3\xA9";
  file.body["exception"]["type"] = "EXC/PATH";
  file.body["threads"][1]["frames"][0]["symbol"] = "objc_msgSend@plt";
  file.body["usedImages"][0]["uuid"] = "C:\\uuid";
  // A negative image offset is not kept, so the second frame keeps its image and uuid but loses
  // its offset.
  file.body["threads"][1]["frames"][1]["imageOffset"] = -1;
  const auto report = report_of(file);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->app_version || report->build || report->os_version || report->exception);
  // The first frame keeps its image name and offset but loses its uuid and symbol.
  EXPECT_EQ(report->frames, (std::vector<Frame>{{"Tidewick", std::nullopt, 4096, std::nullopt},
                                                {"libsystem_kernel.dylib", "6F0C1D4E-AAAA-BBBB-CCCC-000000000002",
                                                 std::nullopt, std::nullopt}}));
}

TEST(AppleCrashReport, AtMost48FramesOfTheCrashedThread) {
  CrashFile file = crash_of("TidewickAgent");
  Json frames = Json::array();
  // 100 frames with offsets 0 to 99; only the first 48 survive, so the last kept offset is 47.
  for (int i = 0; i < 100; ++i) frames.push_back(Json{{"imageIndex", 0}, {"imageOffset", i}});
  file.body["threads"][1]["frames"] = frames;
  const auto report = report_of(file);
  ASSERT_EQ(report->frames.size(), 48u);
  EXPECT_EQ(report->frames.back().offset, 47u);
}

TEST(AppleCrashReport, FaultsOfOneFileNameTheirCause) {
  using Change = std::function<void(CrashFile&)>;
  // Each case starts from a good agent crash, changes one thing and expects the exact message of
  // the error thrown; message_of gives "(no error)" when nothing is thrown.
  const std::vector<std::tuple<const char*, std::string, Change>> cases = {
      {"no process", "Crash process unavailable", [](CrashFile& f) { f.body.erase("procName"); }},
      {"process not text", "Crash process unavailable", [](CrashFile& f) { f.body["procName"] = 1; }},
      {"no path", "Crash executable unavailable", [](CrashFile& f) { f.body.erase("procPath"); }},
      {"outside a bundle", "Crash executable is not an app helper",
       [](CrashFile& f) { f.body["procPath"] = "/usr/local/bin/TidewickAgent"; }},
      {"another name", "Crash executable is not an app helper",
       [](CrashFile& f) { f.body["procPath"] = "/Applications/Tidewick.app/Contents/MacOS/Tidewick"; }},
      {"another program", "Not a Tidewick crash",
       [](CrashFile& f) {
         // Process name and path agree here, but neither is one of the programs the import knows.
         f.body["procName"] = "Safari";
         f.body["procPath"] = "/Applications/Safari.app/Contents/MacOS/Safari";
       }},
      {"app of another bundle", "Crash bundle differs",
       [](CrashFile& f) {
         // Name and path fit the app, but the bundle identifier is another one, which the app
         // check refuses.
         f.body["procName"] = "Tidewick";
         f.body["procPath"] = "/Applications/Tidewick.app/Contents/MacOS/Tidewick";
         f.body["bundleInfo"]["CFBundleIdentifier"] = "com.example.tidewick";
       }},
      {"another bug type", "Not an Apple crash report", [](CrashFile& f) { f.header["bug_type"] = "288"; }},
      {"bug type as number", "Not an Apple crash report", [](CrashFile& f) { f.header["bug_type"] = 309; }},
      {"no time", "Crash time unavailable", [](CrashFile& f) { f.body.erase("captureTime"); }},
      {"bad time", "input contains invalid characters",
       [](CrashFile& f) { f.body["captureTime"] = "2023-11-13T10:00:00 +0000"; }},
      {"app without version", "Crash app version unavailable",
       [](CrashFile& f) {
         f.body["procName"] = "Tidewick";
         f.body["procPath"] = "/Applications/Tidewick.app/Contents/MacOS/Tidewick";
         // The app needs its short version string: without it the report fails, whereas the
         // agent's empty header version only leaves the member absent.
         f.body["bundleInfo"].erase("CFBundleShortVersionString");
       }},
      {"no crashed thread", "Crashed thread unavailable", [](CrashFile& f) { f.body.erase("faultingThread"); }},
      {"negative crashed thread", "Crashed thread unavailable", [](CrashFile& f) { f.body["faultingThread"] = -1; }},
      {"no images", "Crash images unavailable", [](CrashFile& f) { f.body["usedImages"] = Json::object(); }},
      {"no such thread", "Crash frames unavailable", [](CrashFile& f) { f.body["faultingThread"] = 2; }},
      {"frames not a list", "Crash frames unavailable", [](CrashFile& f) { f.body["threads"][1]["frames"] = 1; }},
      {"frame without image", "Crash image index unavailable",
       [](CrashFile& f) { f.body["threads"][1]["frames"][1].erase("imageIndex"); }},
      {"image out of range", "Crash image unavailable",
       [](CrashFile& f) { f.body["threads"][1]["frames"][1]["imageIndex"] = 2; }},
      {"image name with a path", "Crash image name unavailable",
       [](CrashFile& f) { f.body["usedImages"][1]["name"] = "/usr/lib/system/libsystem_kernel.dylib"; }},
      {"image without name", "Crash image name unavailable",
       [](CrashFile& f) { f.body["usedImages"][0].erase("name"); }},
  };
  // A fresh crash per case keeps one change from leaking into the next; name labels the failing
  // case in the output.
  for (const auto& [name, message, change] : cases) {
    CrashFile file = crash_of("TidewickAgent");
    change(file);
    EXPECT_EQ(message_of([&] { report_of(file); }), message) << name;
  }
}

TEST(AppleCrashReport, TheFileMustHoldExactlyTwoDocuments) {
  const std::string header = crash_of("TidewickAgent").header.dump();
  const std::string body = crash_of("TidewickAgent").body.dump();
  // Empty or all-whitespace text has no header, a header alone has no body, and a third document
  // or stray text after the body is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Apple crash metadata missing"},
      {" \n\t", "Apple crash metadata missing"},
      {header, "Apple crash data missing"},
      {header + "\n" + body + "\n{}", "Unexpected Apple crash data"},
      {header + body + "x", "Unexpected Apple crash data"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(message_of([&] { incidents::apple_report(text, own_contents()); }), message) << text;
  }
  // A broken document fails with the JSON reader's own message.
  const std::string broken = message_of([&] { incidents::apple_report(header + "\n{\"procName\":", own_contents()); });
  // Only that an error came and that it is not the missing-body one is checked, so the reader's
  // own wording is free to differ.
  EXPECT_NE(broken, "(no error)");
  EXPECT_NE(broken, "Apple crash data missing");
  // No separator is needed between the two documents; the header's closing brace ends the first.
  EXPECT_TRUE(incidents::apple_report(header + body, own_contents()));
}

TEST(AppleCrashReport, CaptureTimesAreReadWithTheirOffset) {
  // Offsets are applied and fractions cut to milliseconds: 10:22:33.4567 at -0700 is 17:22:33.456
  // UTC, ending in 456; 22:52:33 at +05:30 is the same second, and a colon inside the offset is
  // accepted.
  const std::pair<const char*, std::int64_t> good[] = {
      {"2024-05-01 10:22:33.4567 -0700", 1'714'584'153'456},
      {"2024-05-01 10:22:33 -0700", 1'714'584'153'000},
      {"2024-05-01 17:22:33.4 +0000", 1'714'584'153'400},
      {"2024-05-01 22:52:33.000 +05:30", 1'714'584'153'000},
      {"1970-01-01 00:00:00 +0000", 0},
  };
  for (const auto& [text, ms] : good) EXPECT_EQ(incidents::parse_capture_time(text), ms) << text;
  // Impossible dates and hours are out of range, a missing offset ends the input early, a dot with
  // no digits or slashes in the date are invalid, and anything after the offset is trailing input.
  const std::pair<const char*, const char*> bad[] = {
      {"2024-13-01 10:22:33 +0000", "input is out of range"},
      {"2024-02-30 10:22:33 +0000", "input is out of range"},
      {"2024-05-01 24:00:00 +0000", "input is out of range"},
      {"2024-05-01 10:22", "premature end of input"},
      {"2024-05-01 10:22:33", "premature end of input"},
      {"2024-05-01 10:22:33. +0000", "input contains invalid characters"},
      {"2024/05/01 10:22:33 +0000", "input contains invalid characters"},
      {"2024-05-01 10:22:33 +0000 extra", "trailing input"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(message_of([&] { incidents::parse_capture_time(text); }), message) << text;
  }
}

// ---- the import ----

namespace {

// Each test gets its own temporary configuration and DiagnosticReports folder, with the agent's
// clock held by the installed manual clock.
class AppleImportTest : public ::testing::Test {
 protected:
  // The variable is set before anything opens a file under the configuration folder, so the queue
  // file lands in this test's own directory.
  AppleImportTest() : install_(clock_) {
    ::setenv("TIDEWICK_CONFIG_DIR", config_dir().c_str(), 1);
    fs::create_directories(folder());
  }
  // Unsetting the variable keeps a later test from reaching this test's removed directory.
  ~AppleImportTest() override { ::unsetenv("TIDEWICK_CONFIG_DIR"); }

  fs::path config_dir() const { return temp_.path() / "config"; }
  fs::path folder() const { return temp_.path() / "DiagnosticReports"; }

  // The queue, opened when the pairing's session started; the clock then stands at kNow.
  incidents::Queue& queue() {
    // The queue is opened on first use with the clock at since_, so the session start is recorded
    // there; a test may set since_ before its first call to move the pairing start.
    if (!queue_) {
      clock_.set_wall_ms(since_);
      queue_.emplace(incidents::Queue::open(config_dir() / "support.sqlite", incidents::scope(paired())));
      // The clock returns to kNow right away, so the import sees now as kNow and the session start
      // as since_.
      clock_.set_wall_ms(kNow);
    }
    return *queue_;
  }

  void write(const std::string& name, const std::string& text) {
    // trunc replaces earlier text, so a test can rewrite a file under the same name.
    std::ofstream(folder() / name, std::ios::binary | std::ios::trunc) << text;
  }

  void set_modified(const std::string& name, std::int64_t ms) {
    // Access and modification time are both set; milliseconds split into seconds and nanoseconds,
    // so 1,500 ms becomes {1, 500,000,000}.
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
    // Flag 0 makes the call follow a link to its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / name).c_str(), times, 0), 0);
  }

  std::string import() {
    // Runs one import and returns the message of the error it ends with, or "(no error)".
    return message_of([&] { incidents::collect_apple(queue(), paired(), folder()); });
  }

  // Drains the queue: pending hands out a few reports at a time, so it asks again after marking
  // each one sent until none wait, and leaves nothing pending.
  std::vector<Incident> queued() {
    std::vector<Incident> reports;
    for (;;) {
      auto waiting = queue().pending();
      if (waiting.empty()) return reports;
      for (Incident& report : waiting) {
        queue().mark_sent(report.id);
        reports.push_back(std::move(report));
      }
    }
  }

  testkit::TempDir temp_;
  clocks::ManualClock clock_{kNow};
  // Declared after clock_, so it is built from a clock that already exists; members are built in
  // declaration order.
  clocks::Install install_;
  // The pairing session starts ten days before kNow unless a test sets another value before its
  // first queue() call.
  std::int64_t since_ = kNow - 10 * kDay;
  std::optional<incidents::Queue> queue_;
};

}  // namespace

TEST_F(AppleImportTest, WithoutTheFolderNothingHappens) {
  // Opening the queue first records the session, so only the import's handling of a missing folder
  // is checked.
  queue();
  fs::remove(folder());
  EXPECT_EQ(import(), "(no error)");
  EXPECT_TRUE(queue().pending().empty());
}

TEST_F(AppleImportTest, AReportIsImportedOnceAndOnlyForThisPairingAndWeek) {
  queue();
  // The only file due for import: one day old, after the pairing start, of this installation.
  write("TidewickAgent-2023-11-13-221320.ips", crash_of("TidewickAgent").text());
  // Eight days old, beyond the seven-day window, so it is skipped.
  write("TidewickAgent-old.ips", crash_of("TidewickAgent", kNow - 8 * kDay).text());
  write("TidewickAgent-before-pairing.ips", crash_of("TidewickAgent", kNow - 2 * kDay).text());
  // The crash itself falls after the pairing start, but a file modified one millisecond before it
  // is excluded.
  set_modified("TidewickAgent-before-pairing.ips", since_ - 1);
  write("sendhelm-other-copy.ips", [] {
    CrashFile file = crash_of("sendhelm");
    // A sendhelm in another app's bundle is not this installation's helper.
    file.body["procPath"] = "/Applications/Copy.app/Contents/MacOS/sendhelm";
    return file.text();
  }());
  // Names the import does not look at, whatever they hold.
  write("TidewickAgent-2023.crash", "not json");
  // Only names of a known program followed by a hyphen and ending in .ips are read; these would
  // fail to parse if read, so a clean import shows they were not.
  write("Safari-2023.ips", "not json");
  write("TidewickHelper.ips", "not json");
  // A directory with a matching name is passed over as well.
  fs::create_directory(folder() / "TidewickAgent-folder.ips");
  // A link is not followed, even to a crash file of ours.
  std::ofstream(temp_.path() / "elsewhere.ips") << crash_of("TidewickAgent", kNow - 3 * kDay).text();
  // The link lies in the folder, but its target outside holds a valid crash three days old that
  // must not be imported.
  ASSERT_EQ(::symlink((temp_.path() / "elsewhere.ips").c_str(), (folder() / "TidewickAgent-link.ips").c_str()), 0);

  EXPECT_EQ(import(), "(no error)");
  // A second import before draining adds nothing, so the same file is not queued twice.
  EXPECT_EQ(import(), "(no error)");
  const auto reports = queued();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].occurred_at, kNow - kDay);
  // With the report already marked sent, importing the same file again queues nothing new.
  EXPECT_EQ(import(), "(no error)");
  EXPECT_TRUE(queue().pending().empty());
}

TEST_F(AppleImportTest, ACrashBeforeThePairingsStartIsSkipped) {
  // The pairing starts three days before kNow; a crash exactly at the start is kept and one a
  // millisecond before it is dropped.
  since_ = kNow - 3 * kDay;
  queue();
  write("TidewickAgent-a.ips", crash_of("TidewickAgent", since_ - 1).text());
  write("Tidewick-b.ips", crash_of("Tidewick", since_ + 1).text());
  write("sendhelm-c.ips", crash_of("sendhelm", since_).text());
  EXPECT_EQ(import(), "(no error)");
  std::vector<std::string> processes;
  for (const Incident& report : queued()) processes.push_back(report.process);
  // Sorting keeps the check independent of the order in which the queue hands out reports.
  std::sort(processes.begin(), processes.end());
  EXPECT_EQ(processes, (std::vector<std::string>{"Tidewick", "sendhelm"}));
}

TEST_F(AppleImportTest, BadFilesAreSkippedAndTheImportGoesOn) {
  queue();
  write("TidewickAgent-good.ips", crash_of("TidewickAgent").text());
  write("Tidewick-broken.ips", crash_of("Tidewick").header.dump() + "\n{\"procName\":");
  // The broken file's parse error becomes the import's result, yet the good file is still queued;
  // the expected text is the JSON reader's own message for the same fragment.
  EXPECT_EQ(import(), message_of([] { tidewick::parse_json("{\"procName\":"); }));
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(AppleImportTest, OddNamesAndOversizedFilesDoNotStopTheOthers) {
  queue();
  write("TidewickAgent-good.ips", crash_of("TidewickAgent").text());
  // The byte 0xFF makes the name invalid UTF-8; the import reports that it cannot use the name and
  // goes on with the other file.
  write("TidewickAgent-\xFF.ips", crash_of("TidewickAgent", kNow - 2 * kDay).text());
  EXPECT_EQ(import(), "Crash report name unavailable");
  EXPECT_EQ(queued().size(), 1u);

  fs::remove(folder() / "TidewickAgent-\xFF.ips");
  write("TidewickAgent-large.ips", "");
  // 8,388,609 bytes is one more than 8 MiB (8,388,608), so this file is over the limit.
  fs::resize_file(folder() / "TidewickAgent-large.ips", 8'388'609);
  write("sendhelm-good.ips", crash_of("sendhelm").text());
  EXPECT_EQ(import(), "Apple crash report exceeds limit");
  // sendhelm-good is the only new report since the last drain; the oversized file adds nothing.
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(AppleImportTest, BreadcrumbsStopAtTheCrash) {
  queue();
  fs::create_directories(config_dir());
  // The agent log lies in the configuration folder, and breadcrumbs are read from it when a report
  // is built.
  std::ofstream(config_dir() / "agent.log")
      << fmt::format(R"({{"tidewickDiagnostic":{{"active":true,"at":{},"code":"outbox_unavailable"}}}})",
                     kNow - kDay - 1)
      << "\n"
      << fmt::format(R"({{"tidewickDiagnostic":{{"active":false,"at":{},"code":"outbox_unavailable"}}}})", kNow - kDay)
      << "\n"
      << fmt::format(R"({{"tidewickDiagnostic":{{"active":true,"at":{},"code":"inbox_unavailable"}}}})",
                     kNow - kDay + 1)
      << "\n";
  // The crash is at kNow - kDay; of the three log lines, the two at or before that time are kept
  // and the one a millisecond later is not.
  write("TidewickAgent-a.ips", crash_of("TidewickAgent").text());
  EXPECT_EQ(import(), "(no error)");
  const auto reports = queued();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].breadcrumbs);
  EXPECT_EQ(*reports[0].breadcrumbs,
            (std::vector<incidents::Breadcrumb>{{kNow - kDay - 1, diagnostics::Code::outbox_unavailable, true},
                                                {kNow - kDay, diagnostics::Code::outbox_unavailable, false}}));
}
