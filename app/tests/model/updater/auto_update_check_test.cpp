// The updater's feed check, version comparison, history and daily schedule,
// on the fake clock and a scripted feed.
#include <QDateTime>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/updater/update_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::PlistValue;
using update_test::UpdaterFixture;

// Sixty-four lowercase hex characters, the length of a SHA-256 digest in hex, so feeds built with
// it pass the hash check; the table shows 63 characters or a trailing line break fail.
const std::string kSha(64, 'a');
// Every failed feed check in the table shows this same status text, whatever the cause.
const QString kGeneric = QStringLiteral("Couldn't complete the update check or installation.");

// A stored history whose last check, from the menu, ended in `outcome`.
PlistValue storedHistory(const std::string& outcome, const std::optional<QString>& target) {
  // The targetBuild entry is left out when no target is given, which RestoreTable uses for its "no
  // target" case.
  const std::string targetBuild =
      target ? "<key>targetBuild</key><string>" + target->toStdString() + "</string>" : std::string();
  // Stands for a history saved by an earlier run: automatic installs on and a last check from the
  // menu with the given outcome, which AutoUpdate reads back on start.
  return PlistValue{
      QByteArray::fromStdString("<plist version=\"1.0\"><dict><key>automatic</key><true/><key>lastCheck</key><dict>"
                                "<key>at</key><integer>1700000000000</integer><key>trigger</key><string>menu</string>"
                                "<key>outcome</key><string>" +
                                outcome + "</string>" + targetBuild + "</dict></dict></plist>")};
}

TEST(AutoUpdateCompare, IsNewerTable) {
  // Builds decide first, as whole numbers where both parse; the version decides only when both
  // builds are the same text or the remote build is empty.
  struct Case {
    const char* remoteVersion;
    const char* remoteBuild;
    const char* localVersion;
    const char* localBuild;
    bool newer;
  };
  const Case cases[] = {
      {"1.0", "120", "1.0", "99", true},    // integers, though "120" sorts before "99" as text
      {"2.0", "99", "1.0", "120", false},   // a lower build is never newer
      {"1.10.0", "5", "1.9.3", "5", true},  // same build: the version decides numerically
      {"1.9.3", "5", "1.10.0", "5", false},
      {"1.4.0", "100", "1.4.0", "100", false},
      {"1.0", "007", "1.0", "7", false},  // integers equal, numeric text equal
      {"9.0", "007", "1.0", "7", false},  // the texts differ, so the version is never asked
      {"1.0", "+5", "1.0", "4", true},    // a leading sign parses
      {"1.0", "-1", "1.0", "0", false},
      {"1.0", "99999999999999999999", "1.0", "100", true},  // beyond 64 bits: numeric text
      {"1.0", "99999999999999999999", "1.0", "99999999999999999998", true},
      {"1.0", "10a", "1.0", "9a", true},  // not integers: runs of digits by value
      {"1.0", "b", "1.0", "B", true},     // case-sensitive
      {"2.0", "", "1.0", "100", true},    // an empty build: the version decides
      {"1.0", "", "2.0", "100", false},
      {"1.0.1", "5", "1.0", "5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutoUpdate::isNewer(QString::fromLatin1(c.remoteVersion), QString::fromLatin1(c.remoteBuild),
                                  QString::fromLatin1(c.localVersion), QString::fromLatin1(c.localBuild)),
              c.newer)
        << c.remoteVersion << " (" << c.remoteBuild << ") against " << c.localVersion << " (" << c.localBuild << ")";
  }
}

// Parses an ISO 8601 text such as "2025-03-10T03:54:00Z" into milliseconds since the epoch; the
// trailing Z makes it UTC.
std::int64_t utc(const char* text) {
  return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toMSecsSinceEpoch();
}

// The slot's clock time depends on the name; the result is that time's next occurrence strictly
// after now: from 03:40 the same day's 03:54, from exactly 03:54 the next day's, from noon on the
// year's last day the first of January.
TEST(AutoUpdateSchedule, NextOffPeakTable) {
  struct Case {
    const char* name;
    const char* now;
    const char* next;
  };
  // "abc": h = 96354, m = 54, so 03:54; no name: 03:00.
  const Case cases[] = {
      {"abc", "2025-03-10T01:00:00Z", "2025-03-10T03:54:00Z"}, {"abc", "2025-03-10T03:40:00Z", "2025-03-10T03:54:00Z"},
      {"abc", "2025-03-10T03:53:59Z", "2025-03-10T03:54:00Z"}, {"abc", "2025-03-10T03:54:00Z", "2025-03-11T03:54:00Z"},
      {"abc", "2025-03-10T23:59:00Z", "2025-03-11T03:54:00Z"}, {"", "2025-03-10T02:59:59Z", "2025-03-10T03:00:00Z"},
      {"", "2025-03-10T03:00:00Z", "2025-03-11T03:00:00Z"},    {"abc", "2024-12-31T12:00:00Z", "2025-01-01T03:54:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutoUpdate::nextOffPeak(utc(c.now), QTimeZone::utc(), QString::fromLatin1(c.name)), utc(c.next))
        << c.name << " at " << c.now;
  }
  // The clock time holds in the calendar's own zone.
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  // Berlin is UTC+1 in early March, so noon UTC is 13:00 there, past 03:54; the next 03:54 in
  // Berlin is 02:54 UTC on the following day.
  EXPECT_EQ(AutoUpdate::nextOffPeak(utc("2025-03-10T12:00:00Z"), berlin, QStringLiteral("abc")),
            utc("2025-03-11T02:54:00Z"));
}

class AutoUpdateCheck : public UpdaterFixture {
 protected:
  // Starts the updater and lets its launch check send the feed request.
  void startAndLaunch(const QString& base = QStringLiteral("https://cloud.example")) {
    updater().start(base);
    QCoreApplication::processEvents();
  }
  void answer(int status, const QByteArray& body) { ASSERT_TRUE(https.answer(https.reply(status, body))); }
};

// With the name "abc" the slot is 03:54; from 03:40 the launch check stays the only request until
// 14 minutes pass on the fake clock, and each further day at 03:54 adds one more.
TEST_F(AutoUpdateCheck, TheDailyCheckRunsAtTheSameTimeEveryDay) {
  computerName.name = QStringLiteral("abc");
  clock.setWallMs(utc("2025-03-10T03:40:00Z"));
  updater().start(QStringLiteral("https://cloud.example"));
  QCoreApplication::processEvents();  // the launch check
  answer(200, feed("1.4.0", "100", kSha));
  ASSERT_EQ(https.requests.size(), 1u);

  clock.advance(14min - 1ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(https.requests.size(), 1u);
  clock.advance(1ms);  // 03:54
  QCoreApplication::processEvents();
  ASSERT_EQ(https.requests.size(), 2u);
  EXPECT_EQ(updater().diagnostics().lastCheck->trigger, QStringLiteral("daily"));
  EXPECT_EQ(updater().diagnostics().lastCheck->at, utc("2025-03-10T03:54:00Z"));
  answer(200, feed("1.4.0", "100", kSha));

  clock.advance(24h);  // the next day, same time
  QCoreApplication::processEvents();
  ASSERT_EQ(https.requests.size(), 3u);
  EXPECT_EQ(updater().diagnostics().lastCheck->at, utc("2025-03-11T03:54:00Z"));
  EXPECT_EQ(clock.pending(), 1u);  // one timer armed at a time
}

// Starting at 03:53:30, the 03:54 slot is 30 s away, yet the daily check fires only after 60 s, at
// 03:54:30.
TEST_F(AutoUpdateCheck, ATimerDueWithinAMinuteStillWaitsOne) {
  computerName.name = QStringLiteral("abc");
  clock.setWallMs(utc("2025-03-10T03:53:30Z"));
  updater().start(QString());  // no feed: the launch check stops before any request
  QCoreApplication::processEvents();
  clock.advance(59s);
  QCoreApplication::processEvents();
  EXPECT_EQ(updater().diagnostics().lastCheck->trigger, QStringLiteral("launch"));
  clock.advance(1s);
  QCoreApplication::processEvents();
  EXPECT_EQ(updater().diagnostics().lastCheck->trigger, QStringLiteral("daily"));
}

TEST_F(AutoUpdateCheck, FeedRepliesTable) {
  struct Case {
    const char* name;
    int status;  // 0: no answer at all
    QByteArray body;
    const char* outcome;
    bool blocked;
    QString status_text;
  };
  const QByteArray upper = feed("1.4.0", "100", std::string(64, 'A'));
  const Case cases[] = {
      {"not JSON", 200, "{", "invalid_feed", true, kGeneric},
      {"not an object", 200, "[]", "invalid_feed", true, kGeneric},
      {"ok false", 200,
       R"({"ok":false,"version":"1.4.0","build":"100","url":"https://d.example/a.zip","sha256":")" +
           QByteArray::fromStdString(kSha) + "\"}",
       "invalid_feed", true, kGeneric},
      {"no version", 200,
       R"({"ok":true,"build":"100","url":"https://d.example/a.zip","sha256":")" + QByteArray::fromStdString(kSha) +
           "\"}",
       "invalid_feed", true, kGeneric},
      {"empty version", 200, feed("", "100", kSha), "invalid_feed", true, kGeneric},
      {"plain http", 200, feed("1.4.0", "100", kSha, "http://d.example/a.zip"), "invalid_feed", true, kGeneric},
      {"https in capitals", 200, feed("1.4.0", "100", kSha, "HTTPS://d.example/a.zip"), "invalid_feed", true, kGeneric},
      {"build 12a", 200, feed("1.4.0", "12a", kSha), "invalid_feed", true, kGeneric},
      {"21-digit build", 200, feed("1.4.0", std::string(21, '1'), kSha), "invalid_feed", true, kGeneric},
      {"build with a line break", 200, feed("1.4.0", "123\\n", kSha), "invalid_feed", true, kGeneric},
      {"63-digit hash", 200, feed("1.4.0", "100", std::string(63, 'a')), "invalid_feed", true, kGeneric},
      {"hash with a line break", 200, feed("1.4.0", "100", kSha + "\\n"), "invalid_feed", true, kGeneric},
      {"no build", 200,
       R"({"ok":true,"version":"1.4.0","url":"https://d.example/a.zip","sha256":")" + QByteArray::fromStdString(kSha) +
           "\"}",
       "invalid_feed", true, kGeneric},
      {"status 204", 204, "", "feed_http", true, kGeneric},
      {"unreachable", 0, "", "feed_network", true, kGeneric},
      {"same build", 200, feed("1.4.0", "100", kSha), "current", false, QStringLiteral("Tidewick is up to date.")},
      {"upper-case hash", 200, upper, "current", false, QStringLiteral("Tidewick is up to date.")},
      {"numeric build", 200,
       R"({"ok":true,"version":"1.4.0","build":99,"url":"https://d.example/a.zip","sha256":")" +
           QByteArray::fromStdString(kSha) + "\"}",
       "current", false, QStringLiteral("Tidewick is up to date.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    values().clear();
    AutoUpdate updater(preferences, updaterPlatform());
    // The trailing slash on the base still yields a single slash before v1/mac/latest.
    updater.start(QStringLiteral("https://cloud.example/"));
    QCoreApplication::processEvents();
    ASSERT_EQ(https.unanswered(), 1u);
    EXPECT_EQ(https.requests.back().url.toString(), QStringLiteral("https://cloud.example/v1/mac/latest"));
    EXPECT_TRUE(https.requests.back().headers.isEmpty());
    EXPECT_TRUE(updater.inProgress());
    if (c.status == 0) {
      https.answer({std::nullopt, platform::HttpFailure::network, QStringLiteral("Connection refused")});
    } else {
      https.answer(https.reply(c.status, c.body));
    }
    EXPECT_FALSE(updater.inProgress());
    EXPECT_EQ(updater.status(), c.status_text);
    const UpdaterDiagnostics history = saved();
    ASSERT_TRUE(history.lastCheck);
    EXPECT_EQ(history.lastCheck->outcome, QString::fromLatin1(c.outcome));
    EXPECT_EQ(history.lastBlock.has_value(), c.blocked);
    // The feed request time equals the check's own time in every outcome, including a reply that
    // never came.
    EXPECT_EQ(history.lastFeedRequestAt, history.lastCheck->at);
    EXPECT_TRUE(alert.requests.empty());
  }
}

// With automatic installs off a newer build is only reported: outcome "automatic_off", the target
// kept as a block and no download. A manual check then downloads anyway, accepting an upper-case
// hash, with a two-hour limit, a minimum rate of 1024 over 60 seconds and
// AutoUpdate::kDownloadSizeLimit as its reply cap.
TEST_F(AutoUpdateCheck, ANewerBuildWithAutomaticInstallOffWaitsForAManualCheck) {
  values()[AutoUpdate::installsAutomaticallyKey] = PlistValue{false};
  startAndLaunch();
  answer(200, feed("1.5.0", "101", kSha));
  EXPECT_EQ(savedOutcome(), QStringLiteral("automatic_off"));
  EXPECT_EQ(saved().lastBlock->targetBuild, QStringLiteral("101"));
  EXPECT_EQ(updater().status(), QStringLiteral("An update is available."));
  EXPECT_EQ(https.unanswered(), 0u);

  updater().check(QStringLiteral("manual"));
  answer(200, feed("1.5.0", "101", std::string(64, 'B')));
  EXPECT_EQ(savedOutcome(), QStringLiteral("downloading"));
  EXPECT_EQ(updater().status(), QStringLiteral("Downloading Tidewick 1.5.0…"));
  ASSERT_EQ(https.unanswered(), 1u);
  EXPECT_EQ(https.requests.back().url.toString(), QStringLiteral("https://downloads.example/Tidewick.zip"));
  EXPECT_EQ(https.requests.back().timeLimit, std::chrono::hours(2));
  EXPECT_EQ(https.requests.back().minRate, (platform::HttpRate{1024, std::chrono::seconds(60)}));
  EXPECT_EQ(https.requests.back().replyLimit, AutoUpdate::kDownloadSizeLimit);
}

// After the install of a build failed in any way once it was handed to the
// script (its relaunch, the app's quit outlasting the script's wait, a move,
// or an end the script could not record), only a manual check installs that
// build again; a newer build installs as usual and lifts the hold. No other
// outcome in between lifts it: feed errors, nothing newer, a failed
// download, a restart.
TEST_F(AutoUpdateCheck, ABuildThatFailedItsInstallIsInstalledAgainOnlyWhenAsked) {
  struct Step {
    const char* trigger;  // "restart": the launch check of a new run
    int status;           // of the feed reply; 0: no reply at all
    const char* offered;  // the feed's build: 100 is the running one
    std::size_t installs;
  };
  const Step steps[] = {
      {"restart", 200, "101", 0},  // the start that finds the failure
      {"menu", 500, "101", 0},     // a feed error
      {"menu", 200, "101", 0},     // the same offer
      {"daily", 0, "101", 0},      // offline
      {"menu", 200, "100", 0},     // nothing newer
      {"restart", 200, "101", 0},  // the same offer after a restart
      {"manual", 200, "101", 1},   // asked for: its download fails
      {"menu", 200, "101", 0},     // the same offer
      {"daily", 200, "101", 0},    // the same offer
      {"menu", 200, "102", 1},     // a newer build
      {"menu", 200, "101", 1},     // the hold is gone
  };
  // Maps each offered build to the version its feed names; 100 at 1.4.0 is the running build.
  const std::map<std::string, std::string> versions = {{"100", "1.4.0"}, {"101", "1.5.0"}, {"102", "1.6.0"}};
  // The history still at "restarting", or already replaced by a later check
  // (an earlier build let the new one check while its script still ran).
  for (const char* history : {"restarting", "current"})
    // None: the script left no code.
    for (const char* left : {"relaunch_failed", "quit_timeout", "replace_failed", static_cast<const char*>(nullptr)}) {
      // While the hold lasts, the outcome expected is the script's code, or
      // "replacement_unconfirmed" when it left none; the two histories and four codes give eight
      // passes over the steps.
      const char* code = left != nullptr ? left : "replacement_unconfirmed";
      values().clear();
      // The stored history and the pending install both name 101, the build whose install failed.
      values()[AutoUpdate::historyKey] = storedHistory(history, QStringLiteral("101"));
      values()[AutoUpdate::pendingInstallKey] = PlistValue{QStringLiteral("101")};
      if (left != nullptr) values()[AutoUpdate::replacementErrorKey] = PlistValue{QString::fromLatin1(left)};
      int number = 0;
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(history) + ", " + code + ", step " + std::to_string(++number) + ": " + step.trigger +
                     " offered " + step.offered + " (HTTP " + std::to_string(step.status) + ")");
        // A restart replaces the updater, whose launch check is this step's check; values() is
        // kept, so the hold has to survive through the stored preferences.
        if (std::string_view(step.trigger) == "restart") {
          dropUpdater();
          startAndLaunch();
        } else {
          updater().check(QString::fromLatin1(step.trigger));
        }
        if (step.status == 0) {
          https.answer({std::nullopt, platform::HttpFailure::network, QStringLiteral("offline")});
        } else {
          answer(step.status, feed(versions.at(step.offered), step.offered, kSha));
        }
        // One unanswered request after the feed reply is a download being started; zero means the
        // offer was held back or not newer.
        EXPECT_EQ(https.unanswered(), step.installs);
        // Every download fails here: the build never gets installed.
        while (https.unanswered() > 0) answer(404, "gone");
        EXPECT_FALSE(updater().inProgress());
        // Whenever 101 is offered and held back, the outcome is still the failure code, even after
        // a restart or after the manual attempt's download failed, and the status still offers the
        // update.
        if (step.installs == 0 && step.status == 200 && std::string_view(step.offered) == "101") {
          EXPECT_EQ(savedOutcome(), QString::fromLatin1(code));
          EXPECT_EQ(updater().status(), QStringLiteral("An update is available."));
        }
      }
    }
}

// A manual check that finds nothing newer shows one alert with a single OK button while the check
// still counts as in progress, then records "current". A release date shows only for whole
// seconds; fractional seconds or no releasedAt read "Unavailable", and an older build gets its own
// heading and a "Latest public release" line.
TEST_F(AutoUpdateCheck, AManualCheckAnswersNothingNewerWithAnAlert) {
  struct Case {
    const char* name;
    QByteArray body;
    QString message;
    QString informative;
  };
  const Case cases[] = {
      {"the installed build",
       R"({"ok":true,"version":"1.4.0","build":"100","url":"https://d.example/a.zip","sha256":")" +
           QByteArray::fromStdString(kSha) + R"(","releasedAt":"2025-01-31T09:30:00Z"})",
       QStringLiteral("You’re on the latest version"),
       QStringLiteral("Tidewick 1.4.0 (build 100)\nRelease date: ") +
           QLocale().toString(QDate(2025, 1, 31), QLocale::LongFormat)},
      {"an older build", feed("1.3.0", "90", kSha), QStringLiteral("No newer public update"),
       QStringLiteral("Latest public release\nTidewick 1.3.0 (build 90)\nRelease date: Unavailable")},
      {"fractional seconds",
       R"({"ok":true,"version":"1.4.0","build":"100","url":"https://d.example/a.zip","sha256":")" +
           QByteArray::fromStdString(kSha) + R"(","releasedAt":"2025-01-31T09:30:00.250Z"})",
       QStringLiteral("You’re on the latest version"),
       QStringLiteral("Tidewick 1.4.0 (build 100)\nRelease date: Unavailable")},
  };
  updater().start(QStringLiteral("https://cloud.example"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alert.requests.clear();
    bool inProgressWhileShown = false;
    alert.whileShown = [&] { inProgressWhileShown = updater().inProgress(); };
    updater().check(QStringLiteral("manual"));
    answer(200, c.body);
    ASSERT_EQ(alert.requests.size(), 1u);
    EXPECT_EQ(alert.requests[0].message, c.message);
    EXPECT_EQ(alert.requests[0].informative, c.informative);
    EXPECT_EQ(alert.requests[0].buttons, QStringList{QStringLiteral("OK")});
    EXPECT_TRUE(inProgressWhileShown);
    EXPECT_FALSE(updater().inProgress());
    EXPECT_EQ(savedOutcome(), QStringLiteral("current"));
  }
}

// The menu checks arrive while the launch check's request is out; they send nothing and leave
// lastCheck untouched, and the extra second means a new record would carry a different time.
TEST_F(AutoUpdateCheck, TriggersDuringACheckLeaveNoTrace) {
  startAndLaunch();
  const UpdaterCheck first = *updater().diagnostics().lastCheck;
  clock.advance(1s);
  updater().check(QStringLiteral("menu"));
  updater().check(QStringLiteral("menu"));
  EXPECT_EQ(https.requests.size(), 1u);
  const UpdaterCheck now = *updater().diagnostics().lastCheck;
  EXPECT_EQ(now.at, first.at);
  EXPECT_EQ(now.trigger, QStringLiteral("launch"));
  EXPECT_EQ(now.outcome, QStringLiteral("checking"));
}

// While the probe reports a pairing, checks stop before any request: a menu check records
// "pairing" with a block but shows no status, while a manual check also tells the user why.
TEST_F(AutoUpdateCheck, APairingStopsTheCheckBeforeAnyRequest) {
  bool pairing = true;
  updater().setPairingProbe([&] { return pairing; });
  updater().start(QStringLiteral("https://cloud.example"));
  updater().check(QStringLiteral("menu"));
  EXPECT_EQ(updater().status(), std::nullopt);
  EXPECT_EQ(savedOutcome(), QStringLiteral("pairing"));
  EXPECT_EQ(saved().lastBlock->trigger, QStringLiteral("menu"));
  updater().check(QStringLiteral("manual"));
  EXPECT_EQ(updater().status(), QStringLiteral("Finish pairing, then check again."));
  EXPECT_TRUE(https.requests.empty());

  // A pairing that starts while the feed is asked stops the install.
  pairing = false;
  updater().check(QStringLiteral("manual"));
  pairing = true;
  answer(200, feed("1.5.0", "101", kSha));
  EXPECT_EQ(savedOutcome(), QStringLiteral("pairing"));
  EXPECT_EQ(updater().status(), QStringLiteral("Finish pairing to install the update."));
  EXPECT_EQ(https.unanswered(), 0u);
}

// Before start there is no feed address: the check fails at once as "invalid_feed" with its own
// text, never signals inProgressChanged and records no feed request time.
TEST_F(AutoUpdateCheck, NoFeedAddressBeforeStart) {
  int changes = 0;
  QObject::connect(&updater(), &AutoUpdate::inProgressChanged, [&] { ++changes; });
  updater().check(QStringLiteral("menu"));
  EXPECT_EQ(savedOutcome(), QStringLiteral("invalid_feed"));
  EXPECT_EQ(updater().status(), QStringLiteral("The update feed is unavailable."));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(saved().lastFeedRequestAt, std::nullopt);
}

// The reply to a check that was running when the history was cleared leaves lastCheck, lastBlock
// and the feed request time empty, while automatic stays true.
TEST_F(AutoUpdateCheck, ClearingDuringACheckKeepsItsOutcomesOutOfTheHistory) {
  startAndLaunch();
  updater().clearDiagnostics();
  answer(200, feed("1.4.0", "100", kSha));
  const UpdaterDiagnostics history = saved();
  EXPECT_EQ(history.lastCheck, std::nullopt);
  EXPECT_EQ(history.lastBlock, std::nullopt);
  EXPECT_EQ(history.lastFeedRequestAt, std::nullopt);
  EXPECT_TRUE(history.automatic);
}

// On start, a stored history whose last check was still in flight is rewritten. "restarting" with
// target 100, the running build, counts as replaced and records nothing; otherwise one of the
// three known script codes is recorded, and an unknown code, no code or no target gives
// "replacement_unconfirmed". "checking", "downloading" and "verifying" become "interrupted";
// "current" stays. A recorded outcome also sets lastBlock, and the code's own key is left in
// place.
TEST_F(AutoUpdateCheck, RestoreTable) {
  struct Case {
    const char* name;
    const char* outcome;
    std::optional<QString> target;
    std::optional<QString> replacementError;
    std::optional<QString> recorded;  // none: restore records nothing
  };
  const Case cases[] = {
      {"replaced", "restarting", QStringLiteral("100"), std::nullopt, std::nullopt},
      {"script gave up waiting", "restarting", QStringLiteral("101"), QStringLiteral("quit_timeout"),
       QStringLiteral("quit_timeout")},
      {"move failed", "restarting", QStringLiteral("101"), QStringLiteral("replace_failed"),
       QStringLiteral("replace_failed")},
      {"relaunch failed", "restarting", QStringLiteral("101"), QStringLiteral("relaunch_failed"),
       QStringLiteral("relaunch_failed")},
      {"unknown code", "restarting", QStringLiteral("101"), QStringLiteral("boom"),
       QStringLiteral("replacement_unconfirmed")},
      {"no code", "restarting", QStringLiteral("101"), std::nullopt, QStringLiteral("replacement_unconfirmed")},
      {"no target", "restarting", std::nullopt, std::nullopt, QStringLiteral("replacement_unconfirmed")},
      {"mid-download", "downloading", QStringLiteral("101"), std::nullopt, QStringLiteral("interrupted")},
      {"mid-check", "checking", std::nullopt, std::nullopt, QStringLiteral("interrupted")},
      {"mid-verification", "verifying", QStringLiteral("101"), std::nullopt, QStringLiteral("interrupted")},
      {"finished", "current", QStringLiteral("100"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    values().clear();
    values()[AutoUpdate::historyKey] = storedHistory(c.outcome, c.target);
    if (c.replacementError) values()[AutoUpdate::replacementErrorKey] = PlistValue{*c.replacementError};
    AutoUpdate updater(preferences, updaterPlatform());
    // Diagnostics are read before any events run, so they show what restore wrote, not the launch
    // check's record that would replace it.
    updater.start(QString());  // the launch check waits in the event queue
    const UpdaterDiagnostics history = updater.diagnostics();
    ASSERT_TRUE(history.lastCheck);
    EXPECT_EQ(history.lastCheck->outcome, c.recorded.value_or(QString::fromLatin1(c.outcome)));
    EXPECT_EQ(history.lastCheck->trigger, QStringLiteral("menu"));
    EXPECT_EQ(history.lastCheck->targetBuild, c.target);
    EXPECT_EQ(history.lastBlock.has_value(), c.recorded.has_value());
    EXPECT_EQ(values().contains(AutoUpdate::replacementErrorKey), c.replacementError.has_value());
    QCoreApplication::processEvents();  // let the launch check go before the next case
  }
}

}  // namespace
