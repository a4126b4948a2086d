// The model supervising the real agent of the build's bundle, against the
// cloud stand-in.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDateTime>

#include "app/platform/os_version.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "common/sqlite.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::PlistValue;

// The message the model shows when the agent ends without being asked to; the kill and failed-run
// tests compare lastError against it.
const QString kStopped =
    QStringLiteral("Tidewick\u2019s message helper stopped. Check Messages access and reopen Tidewick.");

// Splits /proc/<pid>/environ, which holds NUL-separated NAME=value entries, at each NUL and then
// at the first '=', so a value may itself contain '='. For example "A=1\0B=x=y\0" gives A to "1"
// and B to "x=y". Entries without '=' are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> processEnvironment(pid_t pid) {
  std::map<std::string, std::string> variables;
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    const std::string entry = text.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    // The final entry ends with a NUL, so start reaches text.size() and the loop ends; this break
    // covers text that has no trailing NUL.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return variables;
}

// Signal 0 checks only that the process exists. An exited child that has not been reaped still
// counts as alive, which is why some waits also check children().
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// This process's children (not yet reaped ones included), but `except`.
std::vector<pid_t> children(pid_t except = 0) {
  std::vector<pid_t> found;
  // Each thread of this process lists its own children in /proc/self/task/<tid>/children, so every
  // task is read. The pids in each file are separated by spaces and read until extraction fails.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) {
      if (pid != except) found.push_back(pid);
    }
  }
  return found;
}

class SupervisionTest : public AppModelFixture {
 protected:
  // Each endpoint the agent polls is scripted so that its requests get a reply; the heartbeat
  // POSTs it records are what the tests wait on.
  SupervisionTest() : chat_(scratch_.path() / "Messages/chat.db") {
    cloud_.script("GET", "/v1/devices/me", testkit::Reply::json(R"({"location_id":"loc-1"})"));
    cloud_.script("POST", "/v1/devices/heartbeat", testkit::Reply::json("{}"));
    cloud_.script("GET", "/v1/devices/outbox", testkit::Reply::json(R"({"jobs":[]})"));
    cloud_.script("GET", "/v1/devices/candidates", testkit::Reply::json(R"({"contacts":[]})"));
    cloud_.script("GET", "/v1/devices/conversations/links", testkit::Reply::json(R"({"links":[]})"));
    const fs::path scutil = scratch_.path() / "scutil";
    writeFile(scutil, "#!/bin/sh\nprintf 'Front Desk Mac\\n'\n");
    fs::permissions(scutil, fs::perms::owner_all);
    environment.variables.insert(QStringLiteral("IMESSAGE_CHAT_DB"), QString::fromStdString(chat_.path().string()));
    environment.variables.insert(QStringLiteral("TIDEWICK_TEST_SCUTIL"), QString::fromStdString(scutil.string()));
    // The app process gets a config directory the agent must not inherit: the first test checks
    // that the variable is absent from the agent's environment.
    environment.variables.insert(QStringLiteral("TIDEWICK_CONFIG_DIR"),
                                 QString::fromStdString((scratch_.path() / "elsewhere").string()));
    // The first test expects this token as "Bearer tok" on the agent's heartbeat.
    keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
    standardValues()[QStringLiteral("cloudBase")] = PlistValue{QString::fromStdString(cloud_.base())};
  }

  // A test sets bundleOverride_ to a bundle that lacks the agent; otherwise the build's bundle is
  // used.
  QString bundle() const override { return bundleOverride_ ? *bundleOverride_ : QStringLiteral(TIDEWICK_TEST_BUNDLE); }

  // Starts the model and lets the permission gate start the agent. The
  // platform grants all three permissions too, so the poll's own permission
  // checks find what the test set.
  AppModel& startSupervised() {
    // The disk probe must find a readable database before start(), or the gate would see no disk
    // access.
    grantDiskAccess(true);
    accessibility.trusted = true;
    automation.autoStatus = 0;
    AppModel& app = start();
    // The gate acts on the permissions set just before it, so setPermissions must come before
    // reconcilePermissions; that call starts the agent.
    access().setPermissions(kReady);
    access().reconcilePermissions();
    return app;
  }
  // The home's Messages database as the app's Full Disk Access probe finds it.
  void grantDiskAccess(bool readable) {
    const fs::path database = home() / "Library/Messages/chat.db";
    if (readable) {
      // Writes only the 16-byte SQLite header. The length argument keeps the literal's final NUL,
      // which the plain const char* constructor would drop, leaving 15 bytes.
      writeFile(database, std::string("SQLite format 3\0", 16));
    } else {
      // With the file gone, the probe reports no disk access.
      fs::remove(database);
    }
  }
  // Returns 0 when no agent runs, so callers can compare it with an earlier pid without a null
  // check.
  pid_t agentPid() { return access().agent() ? static_cast<pid_t>(access().agent()->pid()) : 0; }
  bool heartbeats(std::size_t count) {
    return spinUntil([&] { return cloud_.requests("POST", "/v1/devices/heartbeat").size() >= count; });
  }
  // The bodies of the failure reports the agent queued for exits.
  std::vector<tidewick::Json> exitReportBodies() {
    // Reads the agent's queue read-only with a 1500 ms busy wait, because the agent may be writing
    // to it. A missing file yields an empty list, and only rows of kind worker_exit are kept.
    std::vector<tidewick::Json> bodies;
    const fs::path queue = configFolder() / "support.sqlite";
    if (!fs::exists(queue)) return bodies;
    auto db = sqlite::Database::open(queue, SQLITE_OPEN_READONLY, 1500ms);
    auto rows = db.prepare("SELECT body FROM reports");
    while (rows.step()) {
      auto body = tidewick::Json::parse(rows.text(0));
      if (body.value("kind", "") == "worker_exit") bodies.push_back(std::move(body));
    }
    return bodies;
  }
  // The failure reports the agent queued, as their exit statuses.
  std::vector<std::int64_t> exitReports() {
    // The same query as exitReportBodies, reduced to each report's exitStatus; at() throws if a
    // worker_exit body lacks that field.
    std::vector<std::int64_t> statuses;
    const fs::path queue = configFolder() / "support.sqlite";
    if (!fs::exists(queue)) return statuses;
    auto db = sqlite::Database::open(queue, SQLITE_OPEN_READONLY, 1500ms);
    auto rows = db.prepare("SELECT body FROM reports");
    while (rows.step()) {
      const auto body = tidewick::Json::parse(rows.text(0));
      if (body.value("kind", "") == "worker_exit") statuses.push_back(body.at("exitStatus").get<std::int64_t>());
    }
    return statuses;
  }

  // Members are built in declaration order, so scratch_ must come before chat_, whose constructor
  // uses scratch_'s path.
  testkit::TempDir scratch_;
  testkit::MessagesDb chat_;
  testkit::CloudStandIn cloud_;
  std::optional<QString> bundleOverride_;
};

TEST_F(SupervisionTest, StartsWhenPairedAndReadyWithItsOwnEnvironment) {
  AppModel& app = startSupervised();
  // The streamed lastError explains a failure to start.
  ASSERT_NE(access().agent(), nullptr) << app.lastError().toStdString();
  EXPECT_TRUE(access().watchdog());
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_TRUE(app.completedPermissionSetup());
  // The setup flag is also persisted to the standard values.
  EXPECT_EQ(standardValues().at(QStringLiteral("completedPermissionSetup")), PlistValue{true});
  const pid_t pid = agentPid();

  // It reads the app's agent.json from ~/.tidewick: the stand-in hears from it.
  ASSERT_TRUE(heartbeats(1));
  EXPECT_EQ(cloud_.requests("POST", "/v1/devices/heartbeat")[0].header("Authorization"), "Bearer tok");

  const auto variables = processEnvironment(pid);
  // The config directory variable set on the app is not passed on, yet the heartbeat above shows
  // the agent found its config.
  EXPECT_EQ(variables.count("TIDEWICK_CONFIG_DIR"), 0u);
  EXPECT_EQ(variables.at("TIDEWICK_AGENT_PARENT_PID"), std::to_string(::getpid()));
  EXPECT_EQ(variables.at("SENDHELM_BIN"),
            std::string(TIDEWICK_TEST_BUNDLE) + "/Contents/Resources/sendhelm-runtime/sendhelm");
  EXPECT_EQ(variables.at("TIDEWICK_ERROR_STACK"), "1");
  EXPECT_EQ(variables.at("HOME"), home().string());
  // cmdline is NUL-separated: the agent binary in the bundle, then the single argument "run".
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/cmdline"),
            std::string(TIDEWICK_TEST_BUNDLE) + "/Contents/MacOS/TidewickAgent" + '\0' + "run" + '\0');
  // stdin is /dev/null and stderr goes to agent.log in the config folder.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), configFolder() / "agent.log");

  struct stat info {};
  ASSERT_EQ(::stat((configFolder() / "agent.log").c_str(), &info), 0);
  // The 07777 mask drops the file-type bits and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(configFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((configFolder() / "agent.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A gate run while supervised starts nothing new.
  access().reconcilePermissions();
  // With an agent already running, the gate keeps the same process.
  EXPECT_EQ(agentPid(), pid);
}

TEST_F(SupervisionTest, AKilledAgentIsReportedOnceAndRestartedByTheWatchdog) {
  AppModel& app = startSupervised();
  ASSERT_NE(access().agent(), nullptr) << app.lastError().toStdString();
  const pid_t first = agentPid();
  ASSERT_TRUE(heartbeats(1));
  ::kill(first, SIGKILL);
  // The model clears agent() once it sees the exit, but the watchdog stays armed for a restart.
  ASSERT_TRUE(spinUntil([&] { return access().agent() == nullptr; }));
  EXPECT_EQ(app.lastError(), kStopped);
  EXPECT_FALSE(app.online());
  EXPECT_TRUE(access().watchdog());

  // children() also lists unreaped children, so an empty list means the killed process has been
  // reaped.
  ASSERT_TRUE(spinUntil([&] { return !exitReports().empty() && children().empty(); }));
  // 9 is SIGKILL's number, as the exit status reports it.
  EXPECT_EQ(exitReports(), std::vector<std::int64_t>{9});

  // On the test clock the restart falls due at exactly 8000 ms: 7999 ms starts nothing, and one
  // more millisecond starts a new agent.
  clock.advance(7999ms);
  EXPECT_EQ(access().agent(), nullptr);
  clock.advance(1ms);
  ASSERT_NE(access().agent(), nullptr);
  EXPECT_NE(agentPid(), first);
  EXPECT_EQ(app.lastError(), QString());
  ASSERT_TRUE(heartbeats(2));
  // The restart adds no second report.
  EXPECT_EQ(exitReports(), std::vector<std::int64_t>{9});
}

TEST_F(SupervisionTest, AFailedRunIsReportedWithItsExitStatus) {
  // A 401 from /me makes the agent's run fail; its exit status 1 is reported below.
  cloud_.script("GET", "/v1/devices/me", testkit::Reply::json(R"({"error":"unauthorized"})", 401));
  AppModel& app = startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return access().agent() == nullptr; }));
  EXPECT_EQ(app.lastError(), kStopped);
  ASSERT_TRUE(spinUntil([&] { return !exitReports().empty() && children().empty(); }));
  EXPECT_EQ(exitReports(), std::vector<std::int64_t>{1});
}

TEST_F(SupervisionTest, ALostPermissionStopsTheAgentWithoutAReport) {
  AppModel& app = startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  const pid_t pid = agentPid();
  ASSERT_TRUE(heartbeats(1));
  // Revoking disk access is a deliberate stop: agent() clears at once, the watchdog disarms, and
  // terminatingAgent() holds the process until it ends.
  grantDiskAccess(false);
  access().setPermissions(kNoDisk);
  access().reconcilePermissions();
  EXPECT_EQ(access().agent(), nullptr);
  EXPECT_FALSE(access().watchdog());
  ASSERT_TRUE(spinUntil([&] { return access().terminatingAgent() == nullptr; }));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_TRUE(exitReports().empty());
  // 16 s is twice the 8 s restart delay, and still nothing starts.
  clock.advance(16s);
  EXPECT_EQ(access().agent(), nullptr);

  // Restoring the permission and running the gate starts an agent again.
  grantDiskAccess(true);
  access().setPermissions(kReady);
  access().reconcilePermissions();
  EXPECT_NE(access().agent(), nullptr);
}

TEST_F(SupervisionTest, NoStartWhileAStoppedAgentStillRunsAndSigkillAfterThirtySeconds) {
  startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  const pid_t pid = agentPid();
  ASSERT_TRUE(heartbeats(1));
  ::kill(pid, SIGSTOP);  // it cannot act on SIGTERM now
  // The stopped process keeps SIGTERM pending. While it sits in terminatingAgent(), the gate with
  // kReady starts no new agent.
  access().setPermissions(kNoDisk);
  access().reconcilePermissions();
  access().setPermissions(kReady);
  for (int i = 0; i < 10; ++i) {
    access().reconcilePermissions();
    QCoreApplication::processEvents();
    ::usleep(20'000);
  }
  EXPECT_EQ(access().agent(), nullptr);
  ASSERT_NE(access().terminatingAgent(), nullptr);
  EXPECT_TRUE(alive(pid));

  // The stop escalates at 30000 ms on the test clock: still alive at 29999, then ended after one
  // more millisecond. A stopped process still dies on SIGKILL.
  clock.advance(29'999ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(alive(pid));
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return access().terminatingAgent() == nullptr; }));
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(exitReports().empty());  // a stop is no failure
  access().reconcilePermissions();
  // Once the old process is gone, the gate starts a new agent.
  EXPECT_NE(access().agent(), nullptr);
}

TEST_F(SupervisionTest, TheLogIsKeptUpToItsLimitAndReplacedBeyond) {
  // Two rounds: a log exactly at kLogLimit is appended to, keeping its leading x bytes, while one
  // byte over is replaced by a shorter file.
  for (const std::int64_t size : {AgentSupervisor::kLogLimit, AgentSupervisor::kLogLimit + 1}) {
    SCOPED_TRACE(size);
    writeFile(configFolder() / "agent.log", std::string(static_cast<std::size_t>(size), 'x'));
    // Both planted logs get the same 0600 mode, so only their size differs between the rounds.
    fs::permissions(configFolder() / "agent.log", fs::perms::owner_read | fs::perms::owner_write);
    startSupervised();
    ASSERT_NE(access().agent(), nullptr);
    const std::string log = readFile(configFolder() / "agent.log");
    if (size == AgentSupervisor::kLogLimit) {
      EXPECT_GE(log.size(), static_cast<std::size_t>(size));
      EXPECT_EQ(log.substr(0, 16), std::string(16, 'x'));
    } else {
      EXPECT_LT(log.size(), static_cast<std::size_t>(size));
      EXPECT_NE(log.substr(0, 1), "x");
    }
    // Shutting down and waiting for the old process before the next round makes the next start
    // open the log again.
    model().shutdown();
    ASSERT_TRUE(spinUntil([&] { return access().terminatingAgent() == nullptr; }));
  }
}

TEST_F(SupervisionTest, ALogThatIsALinkIsReplacedNotAppendedThrough) {
  const fs::path outside = scratch_.path() / "outside.log";
  writeFile(outside, "theirs");
  // The symlink's parent folder must exist first.
  fs::create_directories(configFolder());
  fs::create_symlink(outside, configFolder() / "agent.log");
  startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  // The link is replaced by a regular 0600 file, and the file it pointed to keeps its contents.
  EXPECT_FALSE(fs::is_symlink(configFolder() / "agent.log"));
  EXPECT_EQ(testkit::mode_of(configFolder() / "agent.log"), 0600u);
  model().shutdown();
  ASSERT_TRUE(spinUntil([&] { return access().terminatingAgent() == nullptr; }));
  EXPECT_EQ(readFile(outside), "theirs");
}

TEST_F(SupervisionTest, AMissingAgentIsReportedAndNothingStarts) {
  const fs::path empty = scratch_.path() / "Empty.app";
  // A bundle path with nothing in it: the missing agent is reported and no watchdog is armed.
  bundleOverride_ = QString::fromStdString(empty.string());
  AppModel& app = startSupervised();
  EXPECT_EQ(app.lastError(), QStringLiteral("Tidewick agent is missing from this app."));
  EXPECT_EQ(access().agent(), nullptr);
  EXPECT_FALSE(access().watchdog());

  // An agent without its send helper is no better.
  fs::create_directories(empty / "Contents/MacOS");
  // Only the agent binary is copied, without the sendhelm runtime whose path the first test saw,
  // and this still counts as missing.
  fs::copy_file(std::string(TIDEWICK_TEST_BUNDLE) + "/Contents/MacOS/TidewickAgent",
                empty / "Contents/MacOS/TidewickAgent");
  // Clearing the error first shows that the gate set the message again.
  access().setLastError(QString());
  access().reconcilePermissions();
  EXPECT_EQ(app.lastError(), QStringLiteral("Tidewick agent is missing from this app."));
  EXPECT_EQ(access().agent(), nullptr);
}

TEST_F(SupervisionTest, ShutdownStopsTheAgentAndNoneStartsAfter) {
  startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  const pid_t pid = agentPid();
  // agent() clears at once but the process ends later, hence the wait below; the gate after
  // shutdown starts nothing.
  model().shutdown();
  EXPECT_EQ(access().agent(), nullptr);
  access().reconcilePermissions();
  EXPECT_EQ(access().agent(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return !alive(pid); }));
}

// A local data reset while the agent writes its store: the agent ends first,
// then the files go, and the next agent opens a sound store.
TEST_F(SupervisionTest, ResetWaitsForTheAgentBeforeDeletingItsFiles) {
  // Plenty of new messages keep the agent writing held rows into review.sqlite.
  const auto chat = chat_.direct_chat("+15551230000");
  // A thousand messages keep the agent writing long enough for the reset to land mid-write.
  for (int i = 0; i < 1000; ++i) chat_.message(chat, {{"text", "hello " + std::to_string(i)}});

  startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  const pid_t pid = agentPid();
  const fs::path store = configFolder() / "review.sqlite";
  // The WAL file shows the agent has the store open and is writing.
  ASSERT_TRUE(spinUntil([&] { return fs::exists(configFolder() / "review.sqlite-wal"); }));

  // The reset clears agent() at once but deletes nothing until the process has ended.
  access().clearLocalReviewData();
  EXPECT_EQ(access().agent(), nullptr);
  EXPECT_TRUE(fs::exists(store));  // nothing deleted under the running agent
  // Every file still there is the agent's until it has ended; then all go at once.
  ASSERT_TRUE(spinUntil([&] {
    if (fs::exists(store)) {
      // While the store still exists, the old agent must either still be terminating or already be
      // dead.
      EXPECT_TRUE(access().terminatingAgent() != nullptr || !alive(pid));
      return false;
    }
    return true;
  }));
  EXPECT_FALSE(alive(pid));
  // Every file the agent used is gone after the reset.
  for (const char* name : {"review.sqlite-wal", "review.sqlite-shm", "support.sqlite", "agent.log"}) {
    EXPECT_FALSE(fs::exists(configFolder() / name)) << name;
  }

  access().reconcilePermissions();
  ASSERT_NE(access().agent(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return fs::exists(store); }));
  const std::size_t before = cloud_.requests("POST", "/v1/devices/heartbeat").size();
  // The new agent's heartbeat shows it runs on the recreated store.
  ASSERT_TRUE(heartbeats(before + 1));
  model().shutdown();
  ASSERT_TRUE(spinUntil([&] { return access().terminatingAgent() == nullptr; }));
  // After a clean shutdown, SQLite's integrity_check must answer "ok".
  auto db = sqlite::Database::open(store, SQLITE_OPEN_READONLY, 1500ms);
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");
}

TEST_F(SupervisionTest, NoAgentStartsWhileAResetWaits) {
  startSupervised();
  ASSERT_NE(access().agent(), nullptr);
  ASSERT_TRUE(heartbeats(1));
  access().clearLocalReviewData();
  // A reset that is still waiting blocks the gate, so no agent starts.
  access().reconcilePermissions();  // the old agent has not ended yet
  EXPECT_EQ(access().agent(), nullptr);
  // agent.log disappearing marks the end of the reset's deletion; the next gate run then starts an
  // agent.
  ASSERT_TRUE(spinUntil([&] { return !fs::exists(configFolder() / "agent.log"); }));
  access().reconcilePermissions();
  EXPECT_NE(access().agent(), nullptr);
}

// The files the model leaves for the agent, read back by the real agent: the
// heartbeat carries the setup and the sending identity, an exit report the
// build and the system version.
TEST_F(SupervisionTest, TheAgentReportsTheSetupFilesTheModelWrote) {
  // Each case starts the model again, with or without reading the sender from the Settings window.
  struct Case {
    const char* name;
    bool settingsRead;  // the Messages Settings window showed a sender
    const char* source;
    const char* address;
  };
  const Case cases[] = {
      {"the account file's sender", false, "account-file", "+15551230000"},
      {"the Settings window's sender", true, "messages-settings", "me@icloud.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent judges freshness by the real clock.
    clock.setWallMs(QDateTime::currentMSecsSinceEpoch());
    probedSetup.signedIn = true;
    probedSetup.iCloudOn = false;
    probedSetup.smsOnMac = true;
    probedSetup.reachedAt = {QStringLiteral("+15551230000"), QStringLiteral("me@icloud.com")};
    probedSetup.defaultSender = QStringLiteral("+15551230000");
    accessibility.trusted = true;
    settingsSender = QStringLiteral("me@icloud.com");
    const std::size_t before = cloud_.requests("POST", "/v1/devices/heartbeat").size();
    AppModel& app = start();
    // One second later, the menu refresh reads settingsSender and records it with source
    // messages-settings. Without the refresh, the account file's default sender is used.
    if (c.settingsRead) {
      clock.advance(1s);
      app.refreshSenderForMenu();
    }
    // The file is read after any refresh, so its checkedAt is the one the agent sends.
    const tidewick::Json written = tidewick::Json::parse(readFile(configFolder() / "messages-setup.json"));
    access().setPermissions(kReady);
    access().reconcilePermissions();
    ASSERT_NE(access().agent(), nullptr) << app.lastError().toStdString();
    ASSERT_TRUE(heartbeats(before + 1));

    // Index before is this round's first heartbeat.
    const tidewick::Json body = tidewick::Json::parse(cloud_.requests("POST", "/v1/devices/heartbeat")[before].body);
    const tidewick::Json& enablement = body.at("enablement");
    EXPECT_EQ(enablement.at("imessage_signed_in"), true);
    EXPECT_EQ(enablement.at("messages_in_icloud"), false);
    EXPECT_EQ(enablement.at("sms_on_mac"), true);
    EXPECT_EQ(enablement.at("reached_at"), tidewick::Json::parse(R"(["+15551230000","me@icloud.com"])"));
    tidewick::Json identity = tidewick::Json::object();
    identity["address"] = c.address;
    // checkedAt depends on the clock, so it is taken from the file, and the next check ties it to
    // the test clock's wall time.
    identity["checkedAt"] = written.at("sendingIdentity").at("checkedAt");
    identity["source"] = c.source;
    EXPECT_EQ(body.at("sendingIdentity"), identity);
    EXPECT_EQ(written.at("sendingIdentity").at("checkedAt"), clock.wallMs());
  }

  // An exit report carries support-context.json's build and system version.
  const pid_t pid = agentPid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(spinUntil([&] { return !exitReportBodies().empty() && children().empty(); }));
  const tidewick::Json context = tidewick::Json::parse(readFile(configFolder() / "support-context.json"));
  EXPECT_EQ(context.at("osVersion"), platform::osVersion().toStdString());
  EXPECT_NE(context.at("build"), "Unknown");
  const tidewick::Json report = exitReportBodies().at(0);
  EXPECT_EQ(report.at("build"), context.at("build"));
  EXPECT_EQ(report.at("osVersion"), context.at("osVersion"));
}

// The poll's permission check runs with the account refresh; here the test
// runs one check per poll interval in its place.
TEST_F(SupervisionTest, TheGateFollowsTheHomesMessagesDatabase) {
  // The agent's later heartbeat reports chat_db true for this database.
  const fs::path database = home() / "Library/Messages/chat.db";
  const fs::path kept = scratch_.path() / "chat.db.kept";
  {
    testkit::MessagesDb homeChat(database);
    homeChat.message(homeChat.direct_chat("+15551230000"), {{"text", "hello"}});
  }
  // A copy of the good database, used to restore it after each loss.
  fs::copy_file(database, kept);
  // The agent reads the same file as the app's probe: its default in HOME.
  environment.variables.remove(QStringLiteral("IMESSAGE_CHAT_DB"));
  accessibility.trusted = true;
  automation.autoStatus = 0;
  int walkthroughs = 0;
  AppModel& app = start();
  QObject::connect(&app, &AppModel::permissionWalkthroughRequested, &app, [&] { ++walkthroughs; });
  // Advances the test clock by one poll interval and runs the permission check, waiting for its
  // callback; it yields false if the callback never comes.
  const auto tick = [&] {
    clock.advance(ReviewCounts::kPollInterval);
    bool done = false;
    app.checkPermissions([&] { done = true; });
    return spinUntil([&] { return done; });
  };
  // The copy goes to a sibling file that is then renamed over the database, so readers see either
  // the old file or the new one whole.
  const auto replaceDatabase = [&](const fs::path& with) {
    const fs::path next = database.parent_path() / "chat.db.next";
    fs::copy_file(with, next, fs::copy_options::overwrite_existing);
    fs::rename(next, database);
  };
  const fs::path notSqlite = scratch_.path() / "not-a-database";
  writeFile(notSqlite, "This is not a Messages database, just some text.\n");

  ASSERT_TRUE(tick());
  ASSERT_NE(access().agent(), nullptr) << app.lastError().toStdString();
  const pid_t first = agentPid();
  ASSERT_TRUE(heartbeats(1));
  EXPECT_EQ(
      tidewick::Json::parse(cloud_.requests("POST", "/v1/devices/heartbeat")[0].body).at("enablement").at("chat_db"),
      true);

  // Two losses show that each loss requests exactly one walkthrough.
  for (int gap = 1; gap <= 2; ++gap) {
    SCOPED_TRACE(gap);
    replaceDatabase(notSqlite);
    ASSERT_TRUE(tick());
    // A text file in place of the database reads as unavailable, which stops the agent.
    EXPECT_EQ(app.diskAccess(), DiskReadStatus::unavailable);
    EXPECT_EQ(access().agent(), nullptr);
    EXPECT_EQ(walkthroughs, gap);
    ASSERT_TRUE(spinUntil([&] { return access().terminatingAgent() == nullptr; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick());  // 9 s more: no restart, no second walkthrough
    EXPECT_EQ(access().agent(), nullptr);
    EXPECT_EQ(walkthroughs, gap);

    replaceDatabase(kept);
    const std::size_t seen = cloud_.requests("POST", "/v1/devices/heartbeat").size();
    ASSERT_TRUE(tick());
    EXPECT_EQ(app.diskAccess(), DiskReadStatus::readable);
    ASSERT_NE(access().agent(), nullptr);
    // Each recovery starts a new process.
    EXPECT_NE(agentPid(), first);
    ASSERT_TRUE(heartbeats(seen + 1));
    EXPECT_EQ(walkthroughs, gap);
  }
  EXPECT_TRUE(exitReports().empty());  // stopping for a lost permission is no failure
  EXPECT_FALSE(alive(first));
}

}  // namespace
