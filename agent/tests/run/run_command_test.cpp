// `run` and `handles` as the real program, against the HTTPS stand-in and a
// Messages database fixture: start-up, the parent watch, SIGINT, the heartbeat
// body and a failing heartbeat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/src/config.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/store.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/run_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::AgentHarness;
using testkit::eventually;
using testkit::Reply;
using testkit::RunResult;

namespace {

// Builds the exact stderr text the agent prints when a command fails, so tests compare whole
// output; failure("x") gives "Tidewick operation failed: x\n".
std::string failure(const std::string& message) { return "Tidewick operation failed: " + message + "\n"; }

// Milliseconds since the Unix epoch from the system clock, used to date Messages setup snapshots
// relative to when the test runs, so they read as fresh or stale.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets a fresh agent harness, a scripted HTTPS cloud and a Messages database; the
// constructor scripts the four endpoints a `run` pass calls, pairs the config with token "tok" and
// points the agent at a fake scutil, the chat database and this test process as its parent.
class RunCommandTest : public ::testing::Test {
 protected:
  RunCommandTest() {
    // The same number is registered under both services, which is why the handles test expects c1
    // to match with "imessage" and "sms".
    chat.handle("+15550001111", "iMessage");
    chat.handle("+15550001111", "SMS");
    // The location id "loc-1" is the key the failing-heartbeat test reads diagnostic events back
    // under.
    cloud.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc-1"})"));
    cloud.script("POST", "/v1/devices/heartbeat", Reply::json(R"({"ok":true})"));
    cloud.script("GET", "/v1/devices/outbox", Reply::json(R"({"jobs":[]})"));
    cloud.script("GET", "/v1/devices/candidates", Reply::json(R"({"contacts":[]})"));
    // The config carries the cloud's base URL and the token that comes back as the "Bearer tok"
    // Authorization header.
    testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "tok");

    // The computer name comes from a stand-in for scutil that insists on scutil's arguments.
    const fs::path scutil = agent.root() / "scutil";
    // The script exits 64 for any argument list other than `--get ComputerName` and prints the
    // name padded with spaces; the expected label "Front Desk Mac" shows the agent trims them.
    std::ofstream(scutil) << "#!/bin/sh\n"
                             "[ \"$#\" = 2 ] && [ \"$1\" = --get ] && [ \"$2\" = ComputerName ] || exit 64\n"
                             "printf '  Front Desk Mac \\n'\n";
    // owner_all sets read, write and execute for the owner, so the agent can exec the script.
    fs::permissions(scutil, fs::perms::owner_all);
    agent.env["TIDEWICK_TEST_SCUTIL"] = scutil.string();
    agent.env["IMESSAGE_CHAT_DB"] = chat.path().string();
    // This test process stays alive for the whole test, so the parent watch never ends a run
    // early; tests about the watch override this value.
    agent.env["TIDEWICK_AGENT_PARENT_PID"] = std::to_string(::getpid());
  }

  // Returns every recorded heartbeat POST in arrival order, so back() is the latest.
  std::vector<testkit::ReceivedRequest> heartbeats() const { return cloud.requests("POST", "/v1/devices/heartbeat"); }
  // Counts candidate fetches; one fetch per pass, so a rise shows a pass got past the heartbeat
  // stage.
  std::size_t annotations() const { return cloud.requests("GET", "/v1/devices/candidates").size(); }

  // Starts `run`, waits for its first heartbeat, stops it in the pause after that pass and returns how it ended.
  RunResult run_until_first_heartbeat() {
    // Taking the count first lets a second call in the same test wait for a new heartbeat instead
    // of seeing an earlier one.
    const std::size_t before = heartbeats().size();
    auto running = agent.start({"run"});
    // On timeout the agent's stderr is printed with the failure.
    EXPECT_TRUE(eventually([&] { return heartbeats().size() > before; })) << running->err();
    return testkit::stop_run(*running);
  }

  AgentHarness agent;
  testkit::CloudStandIn cloud;
  testkit::MessagesDb chat;
};

}  // namespace

// Two passes with two snapshots: a fresh one with an identity, then a stale one without.
TEST_F(RunCommandTest, HeartbeatCarriesTheSetupSnapshotAndTheSendingIdentity) {
  const std::int64_t now = wall_ms();
  testkit::MessagesSetup setup;
  // One second old counts as fresh, so its fields appear in the heartbeat; the second pass uses
  // 120 s old and those fields turn null.
  setup.checked_at = now - 1'000;
  setup.signed_in = true;
  setup.icloud_on = false;  // SMS relay unknown: left out by the app, null in the heartbeat
  setup.reached_at = {"+15550001111", "front@example.com"};
  setup.sending_identity =
      testkit::MessagesSetup::SendingIdentity{" +1 555 000 1111 ", "messages-settings", now - 5'000};
  testkit::write_messages_setup(agent.config_dir(), setup);

  RunResult ended = run_until_first_heartbeat();
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "");
  // Traced: signed_in true gives imessage_signed_in true, icloud_on false gives messages_in_icloud
  // false, and checkedAt is the identity's own time, now minus 5000.
  EXPECT_EQ(heartbeats().back().body,
            R"({"enablement":{"chat_db":true,"imessage_signed_in":true,"messages_access":true,)"
            R"("messages_in_icloud":false,"outbound_parts":1,"reached_at":["+15550001111","front@example.com"],)"
            R"("send_ok":null,"sms_on_mac":null},"label":"Front Desk Mac","sendingIdentity":)"
            R"({"address":"+1 555 000 1111","checkedAt":)" +
                std::to_string(now - 5'000) + R"(,"source":"messages-settings"}})");
  EXPECT_EQ(heartbeats().back().header("Authorization"), "Bearer tok");
  // Exactly one pass ran, since one candidates request was made.
  EXPECT_EQ(annotations(), 1u);

  // A stale probe without an identity; a parent id that is not UTF-8 means no parent watch.
  setup.checked_at = wall_ms() - 120'000;
  // With no identity stored, sendingIdentity becomes null.
  setup.sending_identity.reset();
  testkit::write_messages_setup(agent.config_dir(), setup);
  // A non-UTF-8 value still exits 0 with empty stderr, unlike the unparsable values that fail at
  // start-up below.
  agent.env["TIDEWICK_AGENT_PARENT_PID"] = "\xFF";
  ended = run_until_first_heartbeat();
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.err, "");
  // With the stale snapshot, imessage_signed_in, messages_in_icloud and reached_at are null, while
  // chat_db, messages_access and outbound_parts are still reported.
  EXPECT_EQ(heartbeats().back().body,
            R"({"enablement":{"chat_db":true,"imessage_signed_in":null,"messages_access":true,)"
            R"("messages_in_icloud":null,"outbound_parts":1,"reached_at":null,"send_ok":null,"sms_on_mac":null},)"
            R"("label":"Front Desk Mac","sendingIdentity":null})");
}

TEST_F(RunCommandTest, AnInterruptEndsTheRunEvenWhenTheAgentStartedWithItIgnored) {
  // A shell's background job starts with SIGINT ignored; the shell passes the agent's status on.
  const fs::path pid_file = agent.root() / "agent.pid";
  // Removing the variable turns off the parent watch, so only SIGINT can end this run.
  agent.env["TIDEWICK_AGENT_PARENT_PID"] = std::nullopt;
  // $0 is the agent binary and $1 the pid file; `wait $!` makes the shell exit with the agent's
  // status.
  testkit::Background shell(
      "/bin/sh", {"-c", "\"$0\" run & echo $! >\"$1\"; wait $!", testkit::agent_binary().string(), pid_file.string()},
      agent.env);
  ASSERT_TRUE(eventually([&] { return !heartbeats().empty(); }));
  // Waiting for the trailing newline ensures the whole pid is written before it is parsed.
  ASSERT_TRUE(eventually([&] { return tidewick::read_file(pid_file).ends_with("\n"); }));
  ::kill(std::stoi(tidewick::read_file(pid_file)), SIGINT);
  // Exit 0 within 10 s shows SIGINT ended the run as a success even though it was ignored at
  // start.
  const auto ended = shell.wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0);
}

TEST_F(RunCommandTest, ChildProgramsStartWithACleanSignalMask) {
  // The loop holds SIGINT back for its pause; the computer name program must not inherit that.
  const fs::path scutil = agent.root() / "scutil-mask";
  // sed reads its own mask, inherited through exec: the shell blocks every
  // signal for a moment around each fork, so reading the shell's could race.
  std::ofstream(scutil) << "#!/bin/sh\nexec sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status\n";
  fs::permissions(scutil, fs::perms::owner_all);
  // The label now becomes the child's blocked-signal mask as printed in /proc/self/status.
  agent.env["TIDEWICK_TEST_SCUTIL"] = scutil.string();
  EXPECT_EQ(run_until_first_heartbeat().exit_status, 0);
  // All sixteen hex digits zero means the child blocks no signal; a SIGINT held by the pause would
  // set a bit.
  EXPECT_EQ(tidewick::parse_json(heartbeats().back().body)["label"], "0000000000000000");
}

TEST_F(RunCommandTest, AFailingHeartbeatIsRecordedAndLoggedAndTheLoopGoesOn) {
  // Rescripting replaces the earlier heartbeat reply with a 503 error.
  cloud.script("POST", "/v1/devices/heartbeat", Reply::json(R"({"error":"busy"})", 503));
  auto running = agent.start({"run"});
  // A candidates fetch after the failed heartbeat shows the pass carried on past it.
  ASSERT_TRUE(eventually([&] { return annotations() == 1; })) << running->err();
  // Passes go on after the failure (a pass is 1.5 s apart); only a stop ends them.
  EXPECT_FALSE(running->wait(2s).has_value());
  const RunResult ended = testkit::stop_run(*running);
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(heartbeats().size(), 1u) << "the next heartbeat is due 15 s later";

  const std::string err = ended.err;
  // Stderr holds a JSON diagnostic line followed by the bare code on its own line.
  const std::size_t newline = err.find('\n');
  ASSERT_NE(newline, std::string::npos) << err;
  const tidewick::Json diagnostic = tidewick::parse_json(err.substr(0, newline))["tidewickDiagnostic"];
  EXPECT_EQ(diagnostic["code"], "heartbeat_unavailable");
  EXPECT_EQ(diagnostic["active"], true);
  EXPECT_EQ(err.substr(newline + 1), "heartbeat_unavailable\n");

  // The event is stored under "loc-1", the location from /v1/devices/me.
  const auto events = store::Store::open(agent.config_dir() / "review.sqlite").diagnostic_events("loc-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, diagnostics::Code::heartbeat_unavailable);
  EXPECT_TRUE(events[0].active);
  // A config with the same token as the agent's gives the same scope, so this queue sees the
  // agent's reports.
  config::Config paired;
  paired.device_token = "tok";
  const auto reports =
      incidents::Queue::open(agent.config_dir() / "support.sqlite", incidents::scope(paired)).pending();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "worker_error");
  EXPECT_EQ(reports[0].operation, diagnostics::Code::heartbeat_unavailable);
  // The HTTP status of the failed heartbeat is kept with the report.
  EXPECT_EQ(reports[0].http_status, 503);
}

TEST_F(RunCommandTest, TheRunEndsWithSuccessWhenItsParentIsGone) {
  // This test process adopts the orphaned agent, so it can read its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path pid_file = agent.root() / "agent.pid";
  const fs::path err_file = agent.root() / "agent.err";
  // A shell stands in for the app: it starts the agent with its own id, then waits.
  testkit::EnvChanges env = agent.env;
  env["TIDEWICK_AGENT_PARENT_PID"] = std::nullopt;
  // $$ is the shell's pid; exec keeps that pid for sleep, so the agent's watched parent stays
  // alive until killed.
  testkit::Background app("/bin/sh",
                          {"-c", "TIDEWICK_AGENT_PARENT_PID=$$ \"$0\" run 2>\"$2\" & echo $! >\"$1\"; exec sleep 60",
                           testkit::agent_binary().string(), pid_file.string(), err_file.string()},
                          env);
  ASSERT_TRUE(eventually([&] { return !heartbeats().empty(); }));
  ASSERT_TRUE(eventually([&] { return tidewick::read_file(pid_file).ends_with("\n"); }));
  const pid_t pid = std::stoi(tidewick::read_file(pid_file));

  // Killing the shell removes the agent's parent.
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(5s).has_value());
  int status = 0;
  // Polls with WNOHANG until the agent exits and is reaped.
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Losing the parent is not treated as an error, so nothing is logged.
  EXPECT_EQ(tidewick::read_file(err_file), "");
}

// A live process that is not the agent's parent ends the run at once, with success and no
// heartbeat.
TEST_F(RunCommandTest, AWatchedProcessThatIsNotTheParentEndsTheRunBeforeAnyStage) {
  testkit::Background other("/bin/sleep", {"30"});
  agent.env["TIDEWICK_AGENT_PARENT_PID"] = std::to_string(other.pid());
  const RunResult result = agent.run({"run"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(heartbeats().empty());
}

TEST_F(RunCommandTest, AnInvalidParentIdFailsAtStartUp) {
  struct Case {
    const char* value;
    const char* message;
  };
  // "1", "0" and "-5" parse but are rejected; the rest fail parsing with the parser's message, and
  // the last two lie just past the 32-bit signed range.
  const Case cases[] = {
      {"1", "Invalid parent process"},
      {"0", "Invalid parent process"},
      {"-5", "Invalid parent process"},
      {"abc", "invalid digit found in string"},
      {" 42", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"2147483648", "number too large to fit in target type"},
      {"-2147483649", "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    agent.env["TIDEWICK_AGENT_PARENT_PID"] = c.value;
    const RunResult result = agent.run({"run"});
    EXPECT_EQ(result.exit_status, 1) << c.value;
    EXPECT_EQ(result.out, "") << c.value;
    EXPECT_EQ(result.err, failure(c.message)) << c.value;
  }
  // No case got far enough to send a heartbeat.
  EXPECT_TRUE(heartbeats().empty());
}

TEST_F(RunCommandTest, HandlesPrintsTheResultAndPostsOnlyMatches) {
  // c1's spaced phone matches the chat handle "+15550001111"; c2 matches nothing.
  cloud.script("GET", "/v1/devices/candidates",
               Reply::json(R"({"contacts":[{"id":"c1","phone":"+1 555 000 1111"},)"
                           R"({"id":"c2","phone":"+15559999999"}]})"));
  cloud.script("POST", "/v1/devices/handles", Reply::json(R"({"ok":true})"));
  // The extra "ignored" argument leaves the result unchanged.
  const RunResult result = agent.run({"handles", "ignored"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string matches = R"([{"contactId":"c1","services":["imessage","sms"]}])";
  // checked counts every candidate (2); matched counts only c1.
  EXPECT_EQ(result.out, R"({"checked":2,"matched":1,"matches":)" + matches + "}\n");
  EXPECT_EQ(result.err, "");
  const auto posts = cloud.requests("POST", "/v1/devices/handles");
  ASSERT_EQ(posts.size(), 1u);
  // Only the matches are posted, without the counts.
  EXPECT_EQ(posts[0].body, R"({"matches":)" + matches + "}");

  // Without Full Disk Access the command fails before asking for candidates.
  agent.env["IMESSAGE_CHAT_DB"] = (agent.root() / "missing.db").string();
  const RunResult denied = agent.run({"handles"});
  EXPECT_EQ(denied.err, failure("Messages unavailable. Check Full Disk Access"));
  EXPECT_EQ(denied.out, "");
  // Still one candidates request, from the first command only.
  EXPECT_EQ(annotations(), 1u);
}
