/*
 * Runs the review command runner against real shell processes. Each test writes a script into the
 * agent slot of a temporary bundle, the runner starts it through the Qt launcher, and the script
 * leaves files (pid, args, env, stdin) that the test reads back. Outcomes arrive through callbacks
 * on the event loop, so tests wait with a nested loop or by spinning. Run limits fire only when
 * the test advances the fake clock. The file also checks camelCaseKeys and the pending-count
 * checks.
 */
#include "app/model/agent/review_command_runner.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/process_launcher.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in agent in a bundle of its own. It records its process id, its
// arguments, its environment and what it finds on standard input, waits while
// a "hold" file exists, then prints "reply" and exits with "status" (both
// files beside it).
constexpr const char* kStandIn = R"(#!/bin/sh
here=$(dirname "$0")
echo $$ > "$here/pid"
printf '%s\n' "$@" > "$here/args"
env > "$here/env"
readlink /proc/self/fd/0 > "$here/stdin-kind"
case $(cat "$here/stdin-kind") in pipe:*) cat > "$here/stdin" ;; esac
while [ -e "$here/hold" ]; do sleep 0.02; done
[ -e "$here/reply" ] && cat "$here/reply"
exit $(cat "$here/status" 2>/dev/null || echo 0)
)";

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    fs::create_directories(macos());
    write(macos() / "TidewickAgent", kStandIn);
    fs::permissions(macos() / "TidewickAgent", fs::perms::owner_all);
  }

  fs::path macos() const { return bundle_.path() / "Contents/MacOS"; }
  // Reads the whole file as bytes; a file that does not exist reads as empty.
  std::string read(const std::string& name) const {
    std::ifstream in(macos() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Sets what the next run prints and the status it exits with.
  void answer(const std::string& reply, int status = 0) {
    write(macos() / "reply", reply);
    write(macos() / "status", std::to_string(status));
  }
  // Whether the last run's process is still there (killed and reaped: not).
  bool agentAlive() const {
    // Signal 0 only tests whether the pid exists. A killed but unreaped child still exists, so
    // false means it was both ended and reaped; a missing pid file also gives false.
    std::ifstream in(macos() / "pid");
    pid_t pid = 0;
    return in >> pid && pid > 0 && ::kill(pid, 0) == 0;
  }

  // Each runner shares the fixture's fake clock and launcher; by default it gets the real
  // environment, so the scripts find their tools.
  ReviewCommandRunner runner(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment()) {
    return ReviewCommandRunner(QString::fromStdString(bundle_.path().string()), environment, clock_, processes_);
  }

  // Waits (in real time, on the event loop) for the outcome of one call.
  template <class T, class Call>
  std::optional<ReviewOutcome<T>> await(Call call, std::chrono::milliseconds patience = 10s) {
    // Stays empty if patience runs out first.
    std::optional<ReviewOutcome<T>> outcome;
    QEventLoop loop;
    QTimer::singleShot(patience, &loop, &QEventLoop::quit);
    call(&loop, [&](const ReviewOutcome<T>& result) {
      outcome = result;
      loop.quit();
    });
    // A quit called before exec would be lost, so the loop runs only when the callback has not
    // already delivered.
    if (!outcome) loop.exec();
    return outcome;
  }

  // Runs the event loop until `until()` holds or `patience` has passed.
  static bool spin(const std::function<bool()>& until, std::chrono::milliseconds patience) {
    // Each poll delivers events for up to 5 ms, then checks the condition.
    return testkit::eventually(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
          return until();
        },
        patience);
  }

  testkit::TempDir bundle_;
  platform::FakeClock clock_;
  platform::QtProcessLauncher processes_;
};

const ReviewCommandFailure kUnavailable{ReviewCommandError::unavailable, {}};
const ReviewCommandFailure kFailed{ReviewCommandError::failed, {}};

// With the agent not executable, all three entry points fail `unavailable` with the same
// description and nothing starts. A program that is executable but cannot be started (no such
// interpreter) fails the same way, as does a removed program.
TEST_F(RunnerTest, EveryOperationFailsUnavailableWithoutAnExecutableAgent) {
  fs::permissions(macos() / "TidewickAgent", fs::perms::owner_read | fs::perms::owner_write);
  auto runner = this->runner();
  const auto native = await<QByteArray>([&](QObject* context, auto done) {
    runner.runNative({QStringLiteral("diagnostics")}, QByteArray("{}"), context, done);
  });
  const auto review =
      await<QByteArray>([&](QObject* context, auto done) { runner.run({QStringLiteral("list")}, context, done); });
  const auto counts = await<ReviewCommandRunner::Counts>(
      [&](QObject* context, auto done) { runner.pendingCounts(QStringLiteral("loc"), context, done); });
  for (const auto& failure : {native->failure(), review->failure(), counts->failure()}) {
    EXPECT_EQ(failure, kUnavailable);
    EXPECT_EQ(failure.description(),
              QStringLiteral("The Tidewick helper is not available. Reinstall Tidewick and try again."));
  }
  EXPECT_FALSE(fs::exists(macos() / "args"));  // nothing was started

  // Executable, but the system cannot start it.
  write(macos() / "TidewickAgent", "#!/nonexistent/interpreter\n");
  fs::permissions(macos() / "TidewickAgent", fs::perms::owner_all);
  EXPECT_EQ(await<QByteArray>([&](QObject* context, auto done) { runner.run({}, context, done); })->failure(),
            kUnavailable);
  fs::remove(macos() / "TidewickAgent");
  EXPECT_EQ(await<QByteArray>([&](QObject* context, auto done) { runner.run({}, context, done); })->failure(),
            kUnavailable);
}

// The output is returned byte for byte, trailing newline included. A non-zero exit fails even with
// valid JSON printed, and empty output fails. A lone newline counts as output for the runner.
TEST_F(RunnerTest, ExitStatusAndEmptyOutputDecideFailure) {
  struct Case {
    std::string reply;
    int status;
    std::optional<QByteArray> output;  // none: `failed`
  };
  const Case cases[] = {
      {R"({"ok":true})"
       "\n",
       0,
       QByteArray(R"({"ok":true})"
                  "\n")},
      {R"({"ok":true})"
       "\n",
       1, std::nullopt},  // the object is dropped
      {"", 0, std::nullopt},
      {"\n", 0, QByteArray("\n")},
  };
  auto runner = this->runner();
  for (const Case& c : cases) {
    answer(c.reply, c.status);
    const auto outcome =
        await<QByteArray>([&](QObject* context, auto done) { runner.run({QStringLiteral("list")}, context, done); });
    ASSERT_TRUE(outcome) << c.reply;
    if (c.output) {
      ASSERT_TRUE(outcome->ok()) << c.reply;
      EXPECT_EQ(outcome->value(), *c.output);
    } else {
      ASSERT_FALSE(outcome->ok()) << c.reply;
      EXPECT_EQ(outcome->failure(), kFailed);
      EXPECT_EQ(outcome->failure().description(),
                QStringLiteral("Tidewick couldn\u2019t finish that request. Check the connection and try again."));
    }
  }
  // run() puts "review" before its words; this shows the last case's arguments.
  EXPECT_EQ(read("args"), "review\nlist\n");
}

// The lone newline the runner accepts fails in decode: there is no command failure, only a decode
// error, which tells decoder failures apart from runner failures.
TEST_F(RunnerTest, ANewlineAloneFailsInTheDecoderNotTheRunner) {
  answer("\n");
  auto runner = this->runner();
  const auto outcome = await<ReviewCommandRunner::Counts>([&](QObject* context, auto done) {
    runner.decode<ReviewCommandRunner::Counts>({QStringLiteral("count"), QStringLiteral("loc")}, context, done);
  });
  ASSERT_FALSE(outcome->ok());
  EXPECT_FALSE(outcome->failure().command);
  EXPECT_FALSE(outcome->failure().decodeError.isEmpty());
}

// An empty input still gets a pipe, with nothing on it; readlink shows "pipe:" for a pipe.
// runNative passes the words with nothing added.
TEST_F(RunnerTest, StandardInputIsAPipeOnlyWhenInputIsGiven) {
  answer("{}\n");
  auto runner = this->runner();
  const QStringList words{QStringLiteral("review"), QStringLiteral("group-reply"), QStringLiteral("--chat"),
                          QStringLiteral("loc")};
  ASSERT_TRUE(await<QByteArray>([&](QObject* context, auto done) {
                runner.runNative(words, QByteArray(), context, done);
              })->ok());
  EXPECT_TRUE(read("stdin-kind").starts_with("pipe:"));
  EXPECT_EQ(read("stdin"), "");
  EXPECT_EQ(read("args"), "review\ngroup-reply\n--chat\nloc\n");  // exactly the words, nothing added

  ASSERT_TRUE(await<QByteArray>([&](QObject* context, auto done) {
                runner.runNative(words, QByteArray("{\"text\":\"hi\"}"), context, done);
              })->ok());
  EXPECT_EQ(read("stdin"), "{\"text\":\"hi\"}");

  // Removed first, so its absence shows the script's pipe branch never ran when no input was
  // given.
  fs::remove(macos() / "stdin");
  ASSERT_TRUE(await<QByteArray>([&](QObject* context, auto done) {
                runner.runNative(words, std::nullopt, context, done);
              })->ok());
  EXPECT_EQ(read("stdin-kind"), "/dev/null\n");
  EXPECT_FALSE(fs::exists(macos() / "stdin"));
}

// The 8 MiB input is far more than a pipe holds, and the agent exits without reading it. The write
// cannot complete, and the broken write is reported `unavailable`, like a failed start.
TEST_F(RunnerTest, InputTheAgentNeverReadsIsAFailedWrite) {
  // An agent that answers at once without reading its input.
  write(macos() / "TidewickAgent", "#!/bin/sh\necho '{}'\n");
  auto runner = this->runner();
  const auto outcome = await<QByteArray>([&](QObject* context, auto done) {
    runner.runNative({QStringLiteral("review")}, QByteArray(8 << 20, 'x'), context, done);
  });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->failure(), kUnavailable);
}

// The runner replaces SENDHELM_BIN with the bundle's own helper and drops TIDEWICK_CONFIG_DIR,
// while other variables such as KEPT pass through.
TEST_F(RunnerTest, TheAgentGetsTheBundlesSendHelperAndNoFolderOverride) {
  answer("{}\n");
  QProcessEnvironment environment;
  environment.insert(QStringLiteral("SENDHELM_BIN"), QStringLiteral("/elsewhere/sendhelm"));
  environment.insert(QStringLiteral("TIDEWICK_CONFIG_DIR"), QStringLiteral("/elsewhere/config"));
  environment.insert(QStringLiteral("KEPT"), QStringLiteral("yes"));
  auto runner = this->runner(environment);
  ASSERT_TRUE(await<QByteArray>([&](QObject* context, auto done) { runner.run({}, context, done); })->ok());
  const std::string env = read("env");
  EXPECT_NE(
      env.find("SENDHELM_BIN=" + (bundle_.path() / "Contents/Resources/sendhelm-runtime/sendhelm").string() + "\n"),
      std::string::npos);
  // No "/elsewhere" anywhere shows that neither given value leaks in under any name.
  EXPECT_EQ(env.find("/elsewhere"), std::string::npos);
  EXPECT_EQ(env.find("TIDEWICK_CONFIG_DIR"), std::string::npos);
  EXPECT_NE(env.find("KEPT=yes\n"), std::string::npos);
}

// Keys change from snake case to camel case in nested objects and inside arrays. A leading
// underscore and trailing underscores are kept, an all-caps key is lowercased, "a__b" becomes
// "aB", and a key already in camel case is untouched. Two keys that end up with the same name
// throw.
TEST(CamelCaseKeys, ConvertsEveryKeyOfEveryObject) {
  const auto converted = camelCaseKeys(tidewick::parse_json(
      R"({"pending_count":1,"chatId":2,"_leading_key":3,"trailing_key__":4,"ALL_CAPS":5,"x":6,"a__b":7,)"
      R"("list":[{"first_at":8}],"nested":{"last_at":9}})"));
  EXPECT_EQ(converted,
            tidewick::parse_json(R"({"pendingCount":1,"chatId":2,"_leadingKey":3,"trailingKey__":4,"allCaps":5,"x":6,)"
                                 R"("aB":7,"list":[{"firstAt":8}],"nested":{"lastAt":9}})"));
  EXPECT_THROW(camelCaseKeys(tidewick::parse_json(R"({"chat_id":1,"chatId":2})")), tidewick::Error);
}

// One active send_unconfirmed event with the given count and times.
std::string event(int count, long first_at, long last_at) {
  return "{\"code\":\"send_unconfirmed\",\"first_at\":" + std::to_string(first_at) +
         ",\"last_at\":" + std::to_string(last_at) + ",\"count\":" + std::to_string(count) + ",\"active\":true}";
}

// A counts reply holding the given count fields and `events` copies of `one`, ending in a newline.
std::string counts_reply(const std::string& counts, int events, const std::string& one = event(1, 10, 10)) {
  std::string list;
  for (int i = 0; i < events; ++i) list += (i ? "," : "") + one;
  return "{\"ok\":true," + counts + ",\"events\":[" + list + "]}\n";
}

// Each case changes one thing in an otherwise valid reply. Eight events pass and nine are
// rejected, and so are an event counted 0, a first_at of 0, a last_at before first_at, and any
// negative total. A rejection is a `failed` outcome, not a decode error.
TEST_F(RunnerTest, PendingCountsChecksTheReplyInOrder) {
  const std::string zero = R"("count":2,"unreadable_count":0,"receipt_report_errors":0)";
  struct Case {
    std::string name;
    std::string reply;
    bool accepted;
  };
  const Case cases[] = {
      {"eight events", counts_reply(zero, 8), true},
      {"nine events", counts_reply(zero, 9), false},
      {"an event counted 0", counts_reply(zero, 1, event(0, 10, 10)), false},
      {"first_at 0", counts_reply(zero, 1, event(1, 0, 0)), false},
      {"last_at before first_at", counts_reply(zero, 1, event(1, 10, 9)), false},
      {"negative count", counts_reply(R"("count":-1,"unreadable_count":0,"receipt_report_errors":0)", 0), false},
      {"negative unreadable", counts_reply(R"("count":0,"unreadable_count":-1,"receipt_report_errors":0)", 0), false},
      {"negative receipt errors", counts_reply(R"("count":0,"unreadable_count":0,"receipt_report_errors":-1)", 0),
       false},
  };
  auto runner = this->runner();
  for (const Case& c : cases) {
    answer(c.reply);
    const auto outcome = await<ReviewCommandRunner::Counts>(
        [&](QObject* context, auto done) { runner.pendingCounts(QStringLiteral("loc-1"), context, done); });
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->ok(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(outcome->failure(), kFailed) << c.name;
    }
  }
  EXPECT_EQ(read("args"), "review\ncount\nloc-1\n");
}

// Snake-case and camel-case keys decode to the same counts. A reply without an events array is a
// decode error whose text names "events".
TEST_F(RunnerTest, PendingCountsDecodesEitherKeyFormAndNeedsEvents) {
  auto runner = this->runner();
  for (const std::string reply : {R"({"ok":true,"count":2,"unreadable_count":0,"receipt_report_errors":0,"events":[]})",
                                  R"({"ok":true,"count":2,"unreadableCount":0,"receiptReportErrors":0,"events":[]})"}) {
    answer(reply + "\n");
    const auto outcome = await<ReviewCommandRunner::Counts>(
        [&](QObject* context, auto done) { runner.pendingCounts(QStringLiteral("loc"), context, done); });
    ASSERT_TRUE(outcome->ok()) << reply;
    EXPECT_EQ(outcome->value().count, 2);
    EXPECT_EQ(outcome->value().unreadableCount, 0);
    EXPECT_EQ(outcome->value().receiptReportErrors, 0);
    EXPECT_TRUE(outcome->value().events.empty());
  }
  answer(R"({"ok":true,"count":2,"unreadable_count":0,"receipt_report_errors":0})"
         "\n");
  const auto missing = await<ReviewCommandRunner::Counts>(
      [&](QObject* context, auto done) { runner.pendingCounts(QStringLiteral("loc"), context, done); });
  ASSERT_FALSE(missing->ok());
  EXPECT_FALSE(missing->failure().command);  // the decoder's error, not `failed`
  EXPECT_NE(missing->failure().decodeError.indexOf(QStringLiteral("events")), -1);
}

// Two runs are held in the scripts by "hold". pendingCounts fails at exactly kModelRunLimit on the
// fake clock, while the review action has no limit: it survives an hour of fake time and succeeds
// once hold is removed.
TEST_F(RunnerTest, ModelRunsEndAtTheirLimitWhileReviewActionsWait) {
  answer(counts_reply(R"("count":1,"unreadable_count":0,"receipt_report_errors":0)", 0));
  write(macos() / "hold", "");
  auto runner = this->runner();

  std::optional<ReviewOutcome<ReviewCommandRunner::Counts>> counts;
  std::optional<ReviewOutcome<QByteArray>> action;
  QObject context;
  runner.pendingCounts(QStringLiteral("loc"), &context, [&](const auto& outcome) { counts = outcome; });
  runner.run({QStringLiteral("connect"), QStringLiteral("+15550001111"), QStringLiteral("c-1"), QStringLiteral("new")},
             &context, [&](const auto& outcome) { action = outcome; });

  // Both runs share the bundle, so the file only shows that one script has got that far.
  spin([&] { return fs::exists(macos() / "args"); }, 10s);  // the agents are running
  clock_.advance(ReviewCommandRunner::kModelRunLimit - 1ms);
  spin([&] { return counts.has_value(); }, 300ms);
  EXPECT_FALSE(counts);
  clock_.advance(1ms);
  spin([&] { return counts.has_value(); }, 10s);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->failure(), kFailed);

  clock_.advance(1h);  // a review action has no limit: it ends when the agent does
  spin([&] { return action.has_value(); }, 300ms);
  EXPECT_FALSE(action);
  fs::remove(macos() / "hold");
  spin([&] { return action.has_value(); }, 10s);
  ASSERT_TRUE(action);
  EXPECT_TRUE(action->ok());
}

// A decode given kReadRunLimit fails at exactly that limit, and its agent is killed and reaped,
// not left in the hold loop.
TEST_F(RunnerTest, AReadGivenALimitEndsThereWhenTheAgentNeverAnswers) {
  write(macos() / "hold", "");
  auto runner = this->runner();
  std::optional<ReviewOutcome<ReviewCommandRunner::Counts>> read;
  QObject context;
  runner.decode<ReviewCommandRunner::Counts>(
      {QStringLiteral("list")}, &context, [&](const auto& outcome) { read = outcome; },
      ReviewCommandRunner::kReadRunLimit);
  ASSERT_TRUE(spin([&] { return fs::exists(macos() / "args"); }, 10s));
  clock_.advance(ReviewCommandRunner::kReadRunLimit - 1ms);
  EXPECT_FALSE(spin([&] { return read.has_value(); }, 300ms));
  clock_.advance(1ms);
  ASSERT_TRUE(spin([&] { return read.has_value(); }, 10s));
  EXPECT_EQ(read->failure(), kFailed);
  EXPECT_TRUE(spin([&] { return !agentAlive(); }, 10s));  // killed, not left waiting
}

// An agent that prints as many bytes as "size" says, or without end, and exits 0.
constexpr const char* kPrinter = R"(#!/bin/sh
here=$(dirname "$0")
echo $$ > "$here/pid"
size=$(cat "$here/size")
[ "$size" = endless ] && exec cat /dev/zero
exec head -c "$size" /dev/zero
)";

// Output of exactly kOutputLimit bytes is accepted, one byte more is rejected, and endless output
// is rejected. After every case the printer is gone.
TEST_F(RunnerTest, OutputPastTheLimitEndsTheRunAndFails) {
  write(macos() / "TidewickAgent", kPrinter);
  struct Case {
    std::string size;
    bool accepted;
  };
  const Case cases[] = {
      {std::to_string(ReviewCommandRunner::kOutputLimit), true},
      {std::to_string(ReviewCommandRunner::kOutputLimit + 1), false},
      {"endless", false},
  };
  auto runner = this->runner();
  for (const Case& c : cases) {
    write(macos() / "size", c.size);
    // 16 MiB through a pipe takes seconds in a sanitized build on a busy machine.
    const auto outcome = await<QByteArray>(
        [&](QObject* context, auto done) { runner.run({QStringLiteral("list")}, context, done); }, 60s);
    ASSERT_TRUE(outcome) << c.size;
    if (c.accepted) {
      ASSERT_TRUE(outcome->ok()) << c.size;
      EXPECT_EQ(outcome->value().size(), ReviewCommandRunner::kOutputLimit);
    } else {
      ASSERT_FALSE(outcome->ok()) << c.size;
      EXPECT_EQ(outcome->failure(), kFailed) << c.size;
    }
    // In the endless case the printer never exits on its own, so only the runner's kill can end
    // it.
    EXPECT_TRUE(spin([&] { return !agentAlive(); }, 10s)) << c.size;  // no agent left printing
  }
}

// A run still going when the app quits is deleted with the application's
// children: its agent is ended without the run hearing of it.
TEST_F(RunnerTest, ARunDeletedWhileTheAgentPrintsEndsTheAgentQuietly) {
  // The script prints 9000 bytes and then sleeps, so the run has output taken in and a live agent
  // when it is deleted.
  write(macos() / "TidewickAgent",
        "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nhead -c 9000 /dev/zero\nexec sleep 60\n");
  auto runner = this->runner();
  QObject context;
  bool called = false;
  QObject* const app = QCoreApplication::instance();
  const QObjectList before = app->children();
  runner.run({QStringLiteral("list")}, &context, [&](const auto&) { called = true; });
  ASSERT_TRUE(spin([&] { return agentAlive(); }, 10s));
  spin([] { return false; }, 300ms);  // let the run take in what was printed
  // The run is the only new child of the application object, which finds it without a handle from
  // run().
  QObjectList runs = app->children();
  runs.removeIf([&](QObject* child) { return before.contains(child); });
  ASSERT_EQ(runs.size(), 1);
  // The check follows with no event processing in between, so deleting the run ends and reaps the
  // agent synchronously, and the callback never runs.
  delete runs.front();
  EXPECT_FALSE(agentAlive());
  spin([] { return false; }, 100ms);
  EXPECT_FALSE(called);
}

}  // namespace
