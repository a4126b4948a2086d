#include "app/model/transcription/transcription_settings.hpp"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in agent in a bundle of its own. Each run takes the next number N
// and records its arguments, environment and standard streams in run.N/; it
// waits while hold.N exists, then prints reply.N (else reply.SUBCOMMAND) and
// exits with status.N (else status.SUBCOMMAND, else 0). It always writes a
// line on standard error, as the agent does when it fails.
constexpr const char* kStandIn = R"(#!/bin/sh
here=$(dirname "$0")
n=1
while ! mkdir "$here/run.$n" 2>/dev/null; do n=$((n+1)); done
env > "$here/run.$n/env"
readlink /proc/self/fd/0 > "$here/run.$n/stdin"
readlink /proc/self/fd/2 > "$here/run.$n/stderr"
printf '%s\n' "$@" > "$here/run.$n/args"
while [ -e "$here/hold.$n" ]; do sleep 0.02; done
echo "Tidewick operation failed: stand-in" >&2
reply="$here/reply.$n"; [ -e "$reply" ] || reply="$here/reply.$2"
[ -e "$reply" ] && cat "$reply"
status="$here/status.$n"; [ -e "$status" ] || status="$here/status.$2"
exit $(cat "$status" 2>/dev/null || echo 0)
)";

// Keys come out in a fixed order, with "installed" always false and a trailing newline:
// statusReply(false, "auto", 75'000'000) gives
// {"downloadBytes":75000000,"enabled":false,"installed":false,"language":"auto"} and a line break.
std::string statusReply(bool enabled, const std::string& language, long long bytes) {
  return std::string(R"({"downloadBytes":)") + std::to_string(bytes) + R"(,"enabled":)" + (enabled ? "true" : "false") +
         R"(,"installed":false,"language":")" + language + "\"}\n";
}

// Members are built in declaration order: bundle_ exists before runner_ takes its path, and
// settings_ comes last because it is given runner_ and alert_.
class TranscriptionSettingsTest : public ::testing::Test {
 protected:
  TranscriptionSettingsTest() {
    fs::create_directories(macos());
    write(macos() / "TidewickAgent", kStandIn);
    // The default permissions option replaces the whole mode, leaving owner read, write and
    // execute; a later test drops execute to make the launch fail.
    fs::permissions(macos() / "TidewickAgent", fs::perms::owner_all);
    answer("status", statusReply(false, "auto", 75'000'000));
    answer("enable", R"({"enabled":true,"language":"fr","ok":true})");
    answer("disable", R"({"ok":true})");
  }

  fs::path macos() const { return bundle_.path() / "Contents/MacOS"; }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(macos() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // `key`: a sub-command, or a run's number for that run alone.
  void answer(const std::string& key, const std::string& reply, int status = 0) {
    write(macos() / ("reply." + key), reply);
    write(macos() / ("status." + key), std::to_string(status));
  }
  void hold(int run) { write(macos() / ("hold." + std::to_string(run)), ""); }
  void release(int run) { fs::remove(macos() / ("hold." + std::to_string(run))); }

  // The arguments of every run so far, in order, each joined by spaces.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    // The scan stops at the first missing run.N; each run takes the lowest number whose directory
    // mkdir can still create, so numbers run from 1 without gaps. Arguments are stored one per
    // line and joined with spaces: transcription, enable, fr, --apply read "transcription enable
    // fr --apply".
    for (int n = 1; fs::exists(macos() / ("run." + std::to_string(n))); ++n) {
      std::ifstream in(macos() / ("run." + std::to_string(n)) / "args");
      std::string joined;
      for (std::string word; std::getline(in, word);) joined += (joined.empty() ? "" : " ") + word;
      out.push_back(joined);
    }
    return out;
  }

  // Runs the event loop until `until()` holds or `patience` has passed.
  static bool spin(const std::function<bool()>& until, std::chrono::milliseconds patience = 10s) {
    // Checking first returns at once for a condition that already holds. Otherwise the loop polls
    // every 5 ms and quits when the condition holds or patience passes in real time, not on
    // clock_; the final check makes a timeout return false.
    if (until()) return true;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
      if (until()) loop.quit();
    });
    tick.start(5);
    QTimer::singleShot(patience, &loop, &QEventLoop::quit);
    loop.exec();
    return until();
  }
  // The args file is written after env, stdin and stderr and before the hold wait, so its presence
  // means the run has recorded everything and reached any hold.
  bool started(int run) const { return fs::exists(macos() / ("run." + std::to_string(run)) / "args"); }

  // Starts one operation and waits for its end.
  template <class Call>
  void settle(Call call) {
    // The callback may fire inside call itself, as for a dropped or refused request, and then spin
    // returns at once. A failed ASSERT here only leaves settle; the calling test goes on.
    bool ended = false;
    call([&ended] { ended = true; });
    ASSERT_TRUE(spin([&] { return ended; }));
  }

  // A model that has read `reply` once.
  void readStatus(const std::string& reply) {
    // The reply stays in place, so later status reads in the same test get it too until another
    // answer or a run-numbered reply replaces it.
    answer("status", reply);
    settle([&](auto done) { settings_.refresh(done); });
  }

  testkit::TempDir bundle_;
  platform::FakeClock clock_;
  platform::QtProcessLauncher processes_;
  ReviewCommandRunner runner_{QString::fromStdString(bundle_.path().string()), QProcessEnvironment::systemEnvironment(),
                              clock_, processes_};
  platform::FakeModalAlert alert_;
  TranscriptionSettings settings_{runner_, alert_};
};

// The size matches the fixture's default 75'000'000 bytes, which fileByteCount renders as "75 MB".
const QString kDownloadText = QStringLiteral(
    "Downloads 75 MB for local transcription. Transcripts are included with voice messages synced to your CRM.");

// Without a status read there is no download size to offer, so enabling ends at once with its own
// error, no alert and no run.
TEST_F(TranscriptionSettingsTest, StartsOffInAutoAndWillNotEnableBeforeAStatusRead) {
  EXPECT_FALSE(settings_.enabled());
  EXPECT_FALSE(settings_.busy());
  EXPECT_EQ(settings_.language(), QStringLiteral("auto"));
  EXPECT_EQ(settings_.error(), std::nullopt);

  alert_.answer = 0;
  settle([&](auto done) { settings_.setEnabled(true, done); });
  EXPECT_EQ(settings_.error(), QStringLiteral("Check transcription settings again before enabling."));
  EXPECT_TRUE(alert_.requests.empty());
  EXPECT_TRUE(runs().empty());
}

TEST_F(TranscriptionSettingsTest, LanguageTableInPickerOrder) {
  QStringList rows;
  for (const TranscriptionLanguage& language : TranscriptionSettings::languages) {
    rows << language.code + u'=' + language.name;
  }
  EXPECT_EQ(rows.join(u','), QStringLiteral("auto=Detect language,en=English,es=Spanish,fr=French,de=German,"
                                            "it=Italian,pt=Portuguese,ja=Japanese,zh=Chinese,ko=Korean,"
                                            "ar=Arabic,hi=Hindi"));
}

TEST_F(TranscriptionSettingsTest, StatusReadSetsTheFieldsInOrder) {
  QStringList changes;
  // Each signal is connected by member pointer with settings_ as context and appends its name, so
  // `changes` records the order in which they fire.
  const auto record = [&](void (TranscriptionSettings::*signal)(), const char* name) {
    QObject::connect(&settings_, signal, &settings_, [&changes, name] { changes << QString::fromLatin1(name); });
  };
  record(&TranscriptionSettings::enabledChanged, "enabled");
  record(&TranscriptionSettings::languageChanged, "language");
  record(&TranscriptionSettings::errorChanged, "error");
  record(&TranscriptionSettings::busyChanged, "busy");
  // An error from before, so clearing it shows.
  alert_.answer = 0;
  // Enabling before any read sets the check-again error without running anything, so the following
  // read has an error to clear.
  settings_.setEnabled(true);
  changes.clear();

  // Keys in another order, plus "installed" and an unknown "extra", are still accepted; the
  // signals come as enabled, language, error, and busy stays silent through the read.
  readStatus(R"({"installed":true,"language":"ja","enabled":true,"downloadBytes":75000000,"extra":[1]})");
  EXPECT_TRUE(settings_.enabled());
  EXPECT_EQ(settings_.language(), QStringLiteral("ja"));
  EXPECT_EQ(settings_.error(), std::nullopt);
  EXPECT_EQ(changes, (QStringList{QStringLiteral("enabled"), QStringLiteral("language"), QStringLiteral("error")}));

  // The same answer again changes nothing, so nothing is signalled.
  changes.clear();
  readStatus(R"({"installed":true,"language":"ja","enabled":true,"downloadBytes":75000000})");
  EXPECT_TRUE(changes.isEmpty());

  EXPECT_EQ(runs(), (std::vector<std::string>{"transcription status", "transcription status"}));
  // No input, standard error discarded, and the agent keeps to the app's folder.
  EXPECT_EQ(read("run.1/stdin"), "/dev/null\n");
  EXPECT_EQ(read("run.1/stderr"), "/dev/null\n");
  EXPECT_EQ(read("run.1/env").find("TIDEWICK_CONFIG_DIR="), std::string::npos);
}

// Every reply here must be refused without touching the last good state. The rows pin the reader:
// a non-zero exit fails even with valid output, output must be a single JSON object, downloadBytes
// a whole number within signed 64 bits, enabled a boolean, language a string, and a repeated key
// fails instead of letting either value win.
TEST_F(TranscriptionSettingsTest, AFailedStatusReadKeepsTheStateAndShowsOneText) {
  struct Case {
    std::string name;
    std::string reply;
    int status;
  };
  const Case cases[] = {
      {"exit 1", statusReply(false, "en", 5), 1},
      {"empty output", "", 0},
      {"malformed", R"({"enabled":false,)", 0},
      {"two documents", statusReply(false, "en", 5) + "{}", 0},
      {"not an object", R"([{"enabled":false,"language":"en","downloadBytes":5}])", 0},
      {"downloadBytes missing", R"({"enabled":false,"language":"en"})", 0},
      {"downloadBytes null", R"({"enabled":false,"language":"en","downloadBytes":null})", 0},
      {"downloadBytes fractional", R"({"enabled":false,"language":"en","downloadBytes":5.5})", 0},
      {"downloadBytes past 64 bits", R"({"enabled":false,"language":"en","downloadBytes":9223372036854775808})", 0},
      {"snake case key", R"({"enabled":false,"language":"en","download_bytes":5})", 0},
      {"enabled a text", R"({"enabled":"false","language":"en","downloadBytes":5})", 0},
      {"language missing", R"({"enabled":false,"downloadBytes":5})", 0},
      {"language a number", R"({"enabled":false,"language":1,"downloadBytes":5})", 0},
      {"duplicate key", R"({"enabled":true,"enabled":false,"language":"en","downloadBytes":5})", 0},
  };
  readStatus(statusReply(true, "fr", 75'000'000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("status", c.reply, c.status);
    settle([&](auto done) { settings_.refresh(done); });
    EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
    EXPECT_TRUE(settings_.enabled());
    EXPECT_EQ(settings_.language(), QStringLiteral("fr"));
  }
  // The size of the last good read is still the one offered.
  alert_.answer = std::nullopt;
  settle([&](auto done) { settings_.setEnabled(true, done); });
  ASSERT_EQ(alert_.requests.size(), 1u);
  EXPECT_EQ(alert_.requests[0].informative, kDownloadText);
}

TEST_F(TranscriptionSettingsTest, AnAgentThatCannotRunIsAFailedRead) {
  // Without the execute bit the script never starts, so no run directory appears, and the result
  // is still a failed read.
  fs::permissions(macos() / "TidewickAgent", fs::perms::owner_read | fs::perms::owner_write);
  settle([&](auto done) { settings_.refresh(done); });
  EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
  EXPECT_TRUE(runs().empty());
}

TEST_F(TranscriptionSettingsTest, EnableAsksWithTheSizeThenAppliesAndReadsBack) {
  readStatus(statusReply(false, "fr", 75'000'000));
  alert_.answer = 0;
  // The status read must not happen before the alert: what was read last is shown.
  alert_.whileShown = [&] { EXPECT_EQ(runs().size(), 1u); };
  answer("status", statusReply(true, "fr", 75'000'000));
  // Run 2 is "transcription enable fr --apply", taking the language from the last read; holding it
  // shows the model mid-change.
  hold(2);
  bool ended = false;
  settings_.setEnabled(true, [&] { ended = true; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  EXPECT_TRUE(settings_.busy());
  EXPECT_FALSE(settings_.enabled());  // the toggle follows the agent, not the request
  release(2);
  ASSERT_TRUE(spin([&] { return ended; }));

  ASSERT_EQ(alert_.requests.size(), 1u);
  EXPECT_EQ(alert_.requests[0],
            (platform::AlertRequest{QStringLiteral("Download voice transcription?"),
                                    kDownloadText,
                                    {QStringLiteral("Download and enable"), QStringLiteral("Cancel")}}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"transcription status", "transcription enable fr --apply",
                                              "transcription status"}));
  EXPECT_TRUE(settings_.enabled());
  EXPECT_FALSE(settings_.busy());
  EXPECT_EQ(settings_.error(), std::nullopt);
}

TEST_F(TranscriptionSettingsTest, DecliningTheDownloadRunsNothingAndKeepsTheError) {
  readStatus(statusReply(false, "auto", 75'000'000));
  // The failing read sets the error text while keeping the earlier state, including its
  // 75'000'000-byte size.
  answer("status", "", 1);
  settle([&](auto done) { settings_.refresh(done); });
  ASSERT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));

  // Answer 1 is the second button, "Cancel", and no answer is a dismissed alert; both must end
  // without a run or a busy change.
  for (const std::optional<int> choice : {std::optional<int>(1), std::optional<int>()}) {
    alert_.answer = choice;
    QSignalSpy busy(&settings_, &TranscriptionSettings::busyChanged);
    settle([&](auto done) { settings_.setEnabled(true, done); });
    EXPECT_EQ(busy.count(), 0);
    EXPECT_FALSE(settings_.enabled());
    EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
  }
  EXPECT_EQ(alert_.requests.size(), 2u);
  EXPECT_EQ(runs().size(), 2u);  // the two status reads
}

// The disable started from inside the alert becomes the only change: once the alert returns
// "Download and enable", no enable runs, leaving disable and its read back.
TEST_F(TranscriptionSettingsTest, AChangeStartedWhileTheAlertIsShownIsTheOnlyOne) {
  readStatus(statusReply(true, "en", 75'000'000));
  answer("status", statusReply(false, "en", 75'000'000));
  alert_.answer = 0;
  bool disabled = false;
  alert_.whileShown = [&] { settings_.setEnabled(false, [&] { disabled = true; }); };
  settle([&](auto done) { settings_.setEnabled(true, done); });
  ASSERT_TRUE(spin([&] { return disabled; }));
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"transcription status", "transcription disable", "transcription status"}));
  EXPECT_FALSE(settings_.enabled());
}

TEST_F(TranscriptionSettingsTest, DisableAsksNothingAndReadsBack) {
  readStatus(statusReply(true, "ko", 75'000'000));
  answer("status", statusReply(false, "ko", 75'000'000));
  settle([&](auto done) { settings_.setEnabled(false, done); });
  EXPECT_TRUE(alert_.requests.empty());
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"transcription status", "transcription disable", "transcription status"}));
  EXPECT_FALSE(settings_.enabled());
  EXPECT_EQ(settings_.language(), QStringLiteral("ko"));
}

TEST_F(TranscriptionSettingsTest, LanguageChangesOnlyWhileOnAndShowsWhatTheAgentReadsBack) {
  // While off, setLanguage ends without running anything, so the count holds only the read.
  readStatus(statusReply(false, "en", 75'000'000));
  settle([&](auto done) { settings_.setLanguage(QStringLiteral("de"), done); });
  EXPECT_EQ(runs().size(), 1u);  // off: nothing runs

  readStatus(statusReply(true, "en", 75'000'000));
  // The agent keeps the old language: the model shows it, not the choice.
  settle([&](auto done) { settings_.setLanguage(QStringLiteral("de"), done); });
  EXPECT_EQ(settings_.language(), QStringLiteral("en"));

  answer("status", statusReply(true, "de", 75'000'000));
  settle([&](auto done) { settings_.setLanguage(QStringLiteral("de"), done); });
  EXPECT_EQ(settings_.language(), QStringLiteral("de"));
  // Each language change while on runs "enable LANG --apply" and then a status read, so the two
  // changes add four runs after the two reads.
  EXPECT_EQ(runs(), (std::vector<std::string>{"transcription status", "transcription status",
                                              "transcription enable de --apply", "transcription status",
                                              "transcription enable de --apply", "transcription status"}));
}

// Each change's sub-command exits 1: the model shows the configure error, keeps the last read's
// state and runs no read back, which the prepared off and "hi" reply would otherwise expose. A
// language change runs "enable", so it fails through that file.
TEST_F(TranscriptionSettingsTest, AFailedChangeShowsItsTextAndReadsNothing) {
  struct Case {
    std::string name;
    std::function<void(TranscriptionSettings&, TranscriptionSettings::Done)> call;
    std::string subcommand;
  };
  const Case cases[] = {
      {"enable", [](auto& model, auto done) { model.setEnabled(true, done); }, "enable"},
      {"disable", [](auto& model, auto done) { model.setEnabled(false, done); }, "disable"},
      {"language", [](auto& model, auto done) { model.setLanguage(QStringLiteral("hi"), done); }, "enable"},
  };
  alert_.answer = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good read of on and "pt", which also replaces the status reply left
    // by the previous case.
    readStatus(statusReply(true, "pt", 75'000'000));
    answer(c.subcommand, R"({"ok":true})", 1);
    answer("status", statusReply(false, "hi", 1));  // would show if it were read
    const std::size_t before = runs().size();
    settle([&](auto done) { c.call(settings_, done); });
    EXPECT_EQ(settings_.error(),
              QStringLiteral("Transcription couldn\u2019t be configured. Check your connection and try again."));
    EXPECT_FALSE(settings_.busy());
    EXPECT_TRUE(settings_.enabled());
    EXPECT_EQ(settings_.language(), QStringLiteral("pt"));
    EXPECT_EQ(runs().size(), before + 1);
    // The enable and language cases share the enable files, so the failing status is undone before
    // the next case.
    answer(c.subcommand, R"({"ok":true})", 0);
  }
}

// Run 2, the disable, is held so the model stays busy; every request made meanwhile ends at once
// with no run and no alert, and only the disable's own read back follows its release.
TEST_F(TranscriptionSettingsTest, RequestsWhileAChangeRunsAreDropped) {
  readStatus(statusReply(true, "en", 75'000'000));
  alert_.answer = 0;
  hold(2);
  bool ended = false;
  settings_.setEnabled(false, [&] { ended = true; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  ASSERT_TRUE(settings_.busy());

  settle([&](auto done) { settings_.refresh(done); });
  settle([&](auto done) { settings_.setEnabled(true, done); });
  settle([&](auto done) { settings_.setEnabled(false, done); });
  settle([&](auto done) { settings_.setLanguage(QStringLiteral("es"), done); });
  EXPECT_TRUE(alert_.requests.empty());
  EXPECT_EQ(runs().size(), 2u);

  release(2);
  ASSERT_TRUE(spin([&] { return ended; }));
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"transcription status", "transcription disable", "transcription status"}));
}

TEST_F(TranscriptionSettingsTest, RefreshesWhileAReadIsOutJoinIt) {
  // Only run 1 gets this reply; all 100 refreshes join that one held read.
  answer("1", statusReply(true, "fr", 2'000));
  hold(1);
  int ended = 0;
  int endedBeforeTheAnswer = 0;
  for (int opening = 0; opening < 100; ++opening) {
    settings_.refresh([&] {
      ++ended;
      if (!settings_.enabled()) ++endedBeforeTheAnswer;
    });
  }
  ASSERT_TRUE(spin([&] { return started(1); }));
  // The condition never holds, so this lets 200 ms of real time pass to show no second run starts
  // and no caller ends while the read is held.
  spin([] { return false; }, 200ms);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(ended, 0);
  release(1);
  ASSERT_TRUE(spin([&] { return ended == 100; }));
  EXPECT_EQ(endedBeforeTheAnswer, 0);  // each caller ends with the one read, after its answer
  EXPECT_EQ(settings_.language(), QStringLiteral("fr"));
  EXPECT_EQ(runs().size(), 1u);

  // A failed read answers every caller with its text; the next refresh reads again.
  answer("2", "", 1);
  hold(2);
  ended = 0;
  // The three callers share run 2, which exits 1 with no output; each ends once it fails.
  for (int opening = 0; opening < 3; ++opening) settings_.refresh([&] { ++ended; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  release(2);
  ASSERT_TRUE(spin([&] { return ended == 3; }));
  EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
  // A new refresh starts run 3 instead of reusing the failed read, and its success clears the
  // error.
  readStatus(statusReply(false, "de", 4'000));
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(settings_.language(), QStringLiteral("de"));
  EXPECT_EQ(settings_.error(), std::nullopt);
}

// The limit counts on the fake clock: one millisecond short of ReviewCommandRunner::kReadRunLimit
// the held read is still out, and the last millisecond fails it with the unavailable text while
// the earlier state stays.
TEST_F(TranscriptionSettingsTest, AStatusReadThatNeverAnswersFailsAtTheReadLimit) {
  readStatus(statusReply(true, "en", 1'000));
  hold(2);
  bool ended = false;
  settings_.refresh([&] { ended = true; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  clock_.advance(ReviewCommandRunner::kReadRunLimit - 1ms);
  EXPECT_FALSE(spin([&] { return ended; }, 200ms));
  clock_.advance(1ms);
  ASSERT_TRUE(spin([&] { return ended; }));
  EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
  EXPECT_TRUE(settings_.enabled());  // the last good read stays
  EXPECT_EQ(settings_.language(), QStringLiteral("en"));
  release(2);
}

// A change held past an hour of fake time is still busy, so no limit applies; it ends only when
// the agent exits.
TEST_F(TranscriptionSettingsTest, AChangeWaitsForTheAgentWithoutALimit) {
  readStatus(statusReply(true, "en", 1'000));
  hold(2);
  bool changed = false;
  settings_.setEnabled(false, [&] { changed = true; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  clock_.advance(1h);
  EXPECT_FALSE(spin([&] { return changed; }, 300ms));
  EXPECT_TRUE(settings_.busy());
  answer("status", statusReply(false, "en", 1'000));
  release(2);
  ASSERT_TRUE(spin([&] { return changed; }));
  EXPECT_FALSE(settings_.enabled());
  EXPECT_EQ(settings_.error(), std::nullopt);
}

TEST_F(TranscriptionSettingsTest, AStatusReadFromBeforeAChangeEndingAfterItIsDropped) {
  readStatus(statusReply(false, "auto", 75'000'000));
  alert_.answer = 0;

  // The old read (run 2) answers after the change, before the change's own read (run 4).
  answer("2", statusReply(false, "en", 75'000'000));
  // The change runs as 3, "enable auto --apply", and 4, its held read back; run 2's off and "en"
  // answer arrives between them and is dropped, so the language stays "auto".
  answer("status", statusReply(true, "fr", 75'000'000));
  hold(2);
  hold(4);
  bool staleEnded = false;
  bool changed = false;
  settings_.refresh([&] { staleEnded = true; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  // A change is not refused while a plain read is out; it starts its own runs without waiting for
  // run 2.
  settings_.setEnabled(true, [&] { changed = true; });
  ASSERT_TRUE(spin([&] { return started(4); }));
  release(2);
  ASSERT_TRUE(spin([&] { return staleEnded; }));
  EXPECT_EQ(settings_.language(), QStringLiteral("auto"));
  release(4);
  ASSERT_TRUE(spin([&] { return changed; }));
  EXPECT_TRUE(settings_.enabled());
  EXPECT_EQ(settings_.language(), QStringLiteral("fr"));

  // The old read (run 5) answers after the change and its read back (runs 6, 7).
  answer("5", statusReply(true, "en", 75'000'000));
  // This time the change finishes first: disable is run 6 and its read back, run 7, answers off
  // and "fr"; run 5's later on and "en" answer is dropped.
  answer("status", statusReply(false, "fr", 75'000'000));
  hold(5);
  staleEnded = changed = false;
  settings_.refresh([&] { staleEnded = true; });
  ASSERT_TRUE(spin([&] { return started(5); }));
  settings_.setEnabled(false, [&] { changed = true; });
  ASSERT_TRUE(spin([&] { return changed; }));
  release(5);
  ASSERT_TRUE(spin([&] { return staleEnded; }));
  EXPECT_FALSE(settings_.enabled());
  EXPECT_EQ(settings_.language(), QStringLiteral("fr"));
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"transcription status", "transcription status",
                                      "transcription enable auto --apply", "transcription status",
                                      "transcription status", "transcription disable", "transcription status"}));
}

// Run 2, a read that exits 1, and run 3, the enable, are both held. The read's failure sets its
// text while the change is out; when the enable then succeeds, the text stays, busy clears and no
// read back runs, leaving three runs.
TEST_F(TranscriptionSettingsTest, AReadFailingDuringAChangeKeepsItsTextAndNoReadFollows) {
  readStatus(statusReply(false, "auto", 75'000'000));
  answer("2", "", 1);
  hold(2);
  hold(3);
  bool readEnded = false;
  settings_.refresh([&] { readEnded = true; });
  ASSERT_TRUE(spin([&] { return started(2); }));
  alert_.answer = 0;
  bool changed = false;
  settings_.setEnabled(true, [&] { changed = true; });
  ASSERT_TRUE(spin([&] { return started(3); }));
  release(2);
  ASSERT_TRUE(spin([&] { return readEnded; }));
  EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
  release(3);
  ASSERT_TRUE(spin([&] { return changed; }));
  EXPECT_EQ(settings_.error(), QStringLiteral("Transcription settings are unavailable."));
  EXPECT_FALSE(settings_.busy());
  EXPECT_EQ(runs().size(), 3u);
}

// Units step by 1000 and are picked after rounding: 999'999 bytes rounds to 1000 KB and reads "1
// MB"; 999'960'000 rounds to 1000.0 MB and reads "1 GB". The rows show no decimals for KB, one for
// MB, two from GB up, trailing zeros dropped ("75 MB" for 75'049'999), halves rounded away from
// zero (1'500 is "2 KB", -2'500 is "-3 KB"), a singular "byte" and "Zero KB" for 0.
TEST(FileByteCount, DecimalUnitsPickedByMagnitude) {
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1'000, "1 KB"},
      {1'499, "1 KB"},
      {1'500, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},
      {1'050'000, "1.1 MB"},
      {75'000'000, "75 MB"},
      {75'049'999, "75 MB"},
      {123'456'789, "123.5 MB"},
      {999'960'000, "1 GB"},
      {1'500'000'000, "1.5 GB"},
      {1'234'567'890, "1.23 GB"},
      {2'000'000'000'000, "2 TB"},
      {-2'500, "-3 KB"},
      {INT64_MAX, "9.22 EB"},
      {INT64_MIN, "-9.22 EB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(fileByteCount(bytes, english), QString::fromLatin1(text)) << bytes;
  }
  // The locale supplies the decimal separator, so German gives a comma.
  EXPECT_EQ(fileByteCount(1'500'000, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("1,5 MB"));
}

}  // namespace
