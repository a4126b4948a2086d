/*
 * Pins down the JSON form of the diagnostic records by comparing each toJson result as compact
 * text, so key order and which optional keys appear are both checked. fromJson is fed hand-written
 * documents to fix the accepted shapes and the exact error messages. Updater checks are also
 * tested for their summary text per outcome and for a display date that depends on ICU's
 * process-wide default locale and zone, which a fixture sets per case and restores afterwards. The
 * report tests start from a minimal report, fill every optional field, and check which mutations
 * change the fingerprint.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/common/diagnostic_records.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "common/error.hpp"
#include "testing/checks.hpp"

namespace {

using tidewick::Json;

// Compact serialization makes each expectation an exact text match, so reordering the keys in any
// toJson, or emitting an absent optional as null, fails these tests.
std::string encoded(const tidewick::OrderedJson& value) { return tidewick::compact(value); }

// ---- DiagnosticEvent

TEST(DiagnosticEvent, EncodesFiveKeysOrSixWithARecovery) {
  // recoveredAt is empty here, so the expected text has no recoveredAt key at all rather than
  // "recoveredAt":null.
  const DiagnosticEvent open{QStringLiteral("send_unconfirmed"), 100, 200, 3, true, std::nullopt};
  EXPECT_EQ(encoded(open.toJson()),
            R"({"code":"send_unconfirmed","firstAt":100,"lastAt":200,"count":3,"active":true})");

  // Negative and zero times are valid values; a recovery time adds recoveredAt as the sixth and
  // last key.
  const DiagnosticEvent recovered{QStringLiteral("inbox_unavailable"), -1, 0, 1, false, 250};
  EXPECT_EQ(encoded(recovered.toJson()),
            R"({"code":"inbox_unavailable","firstAt":-1,"lastAt":0,"count":1,"active":false,"recoveredAt":250})");
}

TEST(DiagnosticEvent, DecodesItsKeysAndTakesAMissingOrNullRecoveryAsAbsent) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> recoveredAt;
  };
  // The first three rows differ only in how recoveredAt is given: present, null or missing. The
  // last row reorders the keys and adds an unknown member to show that input order and extra keys
  // do not matter.
  const Case cases[] = {
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3,"active":false,"recoveredAt":4})", 4},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3,"active":false,"recoveredAt":null})", std::nullopt},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3,"active":false})", std::nullopt},
      {R"({"active":false,"count":3,"lastAt":2,"firstAt":1,"code":"c","unknown":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    const DiagnosticEvent event = DiagnosticEvent::fromJson(tidewick::parse_json(c.json));
    EXPECT_EQ(event.code, QStringLiteral("c")) << c.json;
    EXPECT_EQ(event.firstAt, 1);
    EXPECT_EQ(event.lastAt, 2);
    EXPECT_EQ(event.count, 3);
    EXPECT_FALSE(event.active);
    // Streaming c.json names the failing row, because every row expects the same five fields.
    EXPECT_EQ(event.recoveredAt, c.recoveredAt) << c.json;
  }
}

// Both int64 extremes must decode exactly and re-encode unchanged. count 0 is accepted, so no
// positive count is required.
TEST(DiagnosticEvent, KeepsTheWhole64BitRange) {
  const DiagnosticEvent event = DiagnosticEvent::fromJson(tidewick::parse_json(
      R"({"code":"c","firstAt":-9223372036854775808,"lastAt":9223372036854775807,"count":0,"active":true})"));
  EXPECT_EQ(event.firstAt, INT64_MIN);
  EXPECT_EQ(event.lastAt, INT64_MAX);
  EXPECT_EQ(encoded(event.toJson()),
            R"({"code":"c","firstAt":-9223372036854775808,"lastAt":9223372036854775807,"count":0,"active":true})");
}

TEST(DiagnosticEvent, RefusesAMissingKeyOrAValueOfTheWrongType) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each row breaks one field, and the message must match word for word, including the backticked
  // field name. 1.5 and 9223372036854775808 (INT64_MAX + 1) count as the wrong type, so a fraction
  // is not truncated and an overflow is not wrapped. A top-level array is refused under the
  // record's type name.
  const Case cases[] = {
      {R"({"firstAt":1,"lastAt":2,"count":3,"active":true})", "missing field `code`"},
      {R"({"code":"c","lastAt":2,"count":3,"active":true})", "missing field `firstAt`"},
      {R"({"code":"c","firstAt":1,"count":3,"active":true})", "missing field `lastAt`"},
      {R"({"code":"c","firstAt":1,"lastAt":2,"active":true})", "missing field `count`"},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3})", "missing field `active`"},
      {R"({"code":null,"firstAt":1,"lastAt":2,"count":3,"active":true})",
       "invalid type: null, expected a string for `code`"},
      {R"({"code":7,"firstAt":1,"lastAt":2,"count":3,"active":true})",
       "invalid type: number, expected a string for `code`"},
      {R"({"code":"c","firstAt":"1","lastAt":2,"count":3,"active":true})",
       "invalid type: string, expected a 64-bit integer for `firstAt`"},
      {R"({"code":"c","firstAt":1.5,"lastAt":2,"count":3,"active":true})",
       "invalid type: number, expected a 64-bit integer for `firstAt`"},
      {R"({"code":"c","firstAt":1,"lastAt":9223372036854775808,"count":3,"active":true})",
       "invalid type: number, expected a 64-bit integer for `lastAt`"},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":true,"active":true})",
       "invalid type: boolean, expected a 64-bit integer for `count`"},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3,"active":1})",
       "invalid type: number, expected a boolean for `active`"},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3,"active":"true"})",
       "invalid type: string, expected a boolean for `active`"},
      {R"({"code":"c","firstAt":1,"lastAt":2,"count":3,"active":false,"recoveredAt":"4"})",
       "invalid type: string, expected a 64-bit integer for `recoveredAt`"},
      {R"([{"code":"c"}])", "invalid type: array, expected an object for `DiagnosticEvent`"},
  };
  for (const Case& c : cases) {
    // The document is parsed outside the lambda, so message_of captures only the failure thrown by
    // fromJson, not a parse error.
    const Json document = tidewick::parse_json(c.json);
    EXPECT_EQ(testkit::message_of([&] { DiagnosticEvent::fromJson(document); }), c.message) << c.json;
  }
}

// ---- UpdaterCheck and UpdaterDiagnostics

TEST(UpdaterCheck, CodesAndDecodesWithTheTargetBuildOptional) {
  // An absent targetBuild leaves out its key, so the plain check encodes just three keys.
  const UpdaterCheck plain{1000, QStringLiteral("menu"), QStringLiteral("current"), std::nullopt};
  EXPECT_EQ(encoded(plain.toJson()), R"({"at":1000,"trigger":"menu","outcome":"current"})");
  const UpdaterCheck offered{1000, QStringLiteral("schedule"), QStringLiteral("downloading"), QStringLiteral("42")};
  EXPECT_EQ(encoded(offered.toJson()),
            R"({"at":1000,"trigger":"schedule","outcome":"downloading","targetBuild":"42"})");

  // Round trip through text: the encoded offered check must decode back to the same four fields.
  const UpdaterCheck back = UpdaterCheck::fromJson(tidewick::parse_json(encoded(offered.toJson())));
  EXPECT_EQ(back.at, 1000);
  EXPECT_EQ(back.trigger, QStringLiteral("schedule"));
  EXPECT_EQ(back.outcome, QStringLiteral("downloading"));
  EXPECT_EQ(back.targetBuild, QStringLiteral("42"));
  // A null targetBuild decodes as absent, the same as a missing key.
  EXPECT_EQ(UpdaterCheck::fromJson(tidewick::parse_json(R"({"at":1,"trigger":"t","outcome":"o","targetBuild":null})"))
                .targetBuild,
            std::nullopt);

  // Refused in turn: missing at, trigger or outcome, a null outcome, at written as 1.0 (a float is
  // rejected even when it is whole), a numeric targetBuild, and a bare string at the top level.
  const char* refused[] = {
      R"({"trigger":"t","outcome":"o"})",
      R"({"at":1,"outcome":"o"})",
      R"({"at":1,"trigger":"t"})",
      R"({"at":1,"trigger":"t","outcome":null})",
      R"({"at":1.0,"trigger":"t","outcome":"o"})",
      R"({"at":1,"trigger":"t","outcome":"o","targetBuild":42})",
      R"("current")",
  };
  for (const char* json : refused) {
    const Json document = tidewick::parse_json(json);
    // Only the exception type is checked here, not its message.
    EXPECT_THROW(UpdaterCheck::fromJson(document), tidewick::Error) << json;
  }
}

TEST(UpdaterDiagnostics, WritesAutomaticAlwaysAndTheRestOnlyWhenPresent) {
  // A default record still writes automatic, which is the one key that is always present.
  EXPECT_EQ(encoded(UpdaterDiagnostics{}.toJson()), R"({"automatic":false})");

  const UpdaterCheck check{5, QStringLiteral("launch"), QStringLiteral("not_writable"), QStringLiteral("9")};
  // The fields are given by position as automatic, lastCheck, lastBlock, lastFeedRequestAt and
  // historyUnavailable, which is also the key order the expected text requires. The same check
  // fills both the lastCheck and lastBlock slots.
  const UpdaterDiagnostics full{true, check, check, 5, true};
  const std::string json =
      R"({"automatic":true,"lastCheck":{"at":5,"trigger":"launch","outcome":"not_writable","targetBuild":"9"},)"
      R"("lastBlock":{"at":5,"trigger":"launch","outcome":"not_writable","targetBuild":"9"},)"
      R"("lastFeedRequestAt":5,"historyUnavailable":true})";
  EXPECT_EQ(encoded(full.toJson()), json);

  // Decoding gives back the same record.
  EXPECT_EQ(encoded(UpdaterDiagnostics::fromJson(tidewick::parse_json(json)).toJson()), json);
  // A null lastCheck decodes as absent and so disappears on re-encoding.
  const UpdaterDiagnostics sparse =
      UpdaterDiagnostics::fromJson(tidewick::parse_json(R"({"automatic":false,"lastCheck":null})"));
  EXPECT_EQ(encoded(sparse.toJson()), R"({"automatic":false})");
}

TEST(UpdaterDiagnostics, RefusesAMissingAutomaticAndBadNestedChecks) {
  // Refused: an object without automatic (even when other keys are present), a non-boolean
  // automatic, an incomplete nested check, an array as lastBlock, a string time, and a number as
  // historyUnavailable.
  const char* refused[] = {
      R"({})",
      R"({"lastFeedRequestAt":5})",
      R"({"automatic":"yes"})",
      R"({"automatic":true,"lastCheck":{"at":5,"trigger":"menu"}})",
      R"({"automatic":true,"lastBlock":[]})",
      R"({"automatic":true,"lastFeedRequestAt":"5"})",
      R"({"automatic":true,"historyUnavailable":0})",
  };
  for (const char* json : refused) {
    const Json document = tidewick::parse_json(json);
    EXPECT_THROW(UpdaterDiagnostics::fromJson(document), tidewick::Error) << json;
  }
}

TEST(UpdaterCheck, SummaryNamesEachOutcome) {
  struct Case {
    const char* outcome;
    const char16_t* text;
  };
  // Several outcomes share one text. Matching is exact: a change of case, a hyphen for the
  // underscore, a surrounding space or the empty string all fall to the unrecognized text.
  const Case cases[] = {
      {"checking", u"Checking for updates"},
      {"downloading", u"Downloading update"},
      {"verifying", u"Verifying update"},
      {"restarting", u"Restart requested"},
      {"current", u"Up to date"},
      {"pairing", u"Waiting for pairing to finish"},
      {"automatic_off", u"Automatic installation is off"},
      {"invalid_feed", u"Invalid update information"},
      {"feed_http", u"Couldn\u2019t reach the update feed"},
      {"feed_network", u"Couldn\u2019t reach the update feed"},
      {"unsupported_location", u"Can\u2019t replace Tidewick in this folder"},
      {"not_writable", u"Can\u2019t replace Tidewick in this folder"},
      {"download_http", u"Download failed"},
      {"download_failed", u"Download failed"},
      {"checksum_failed", u"Verification failed"},
      {"signature_failed", u"Verification failed"},
      {"archive_failed", u"Couldn\u2019t unpack the update"},
      {"installation_failed", u"Installation failed"},
      {"replace_failed", u"Installation failed"},
      {"quit_timeout", u"Tidewick didn\u2019t quit in time"},
      {"relaunch_failed", u"Tidewick couldn\u2019t reopen"},
      {"replacement_unconfirmed", u"Installation unconfirmed"},
      {"interrupted", u"Check interrupted"},
      // Anything not listed exactly.
      {"", u"Unrecognized update result"},
      {"Checking", u"Unrecognized update result"},
      {"FEED_HTTP", u"Unrecognized update result"},
      {"feed-http", u"Unrecognized update result"},
      {" current", u"Unrecognized update result"},
      {"current ", u"Unrecognized update result"},
      {"blocked", u"Unrecognized update result"},
  };
  for (const Case& c : cases) {
    const UpdaterCheck check{0, QStringLiteral("menu"), QLatin1String(c.outcome), std::nullopt};
    // The outcome is quoted in the failure output so that the empty and space-padded rows stay
    // visible.
    EXPECT_EQ(check.summary(), QString::fromUtf16(c.text)) << '"' << c.outcome << '"';
    // The summaries use the typographic apostrophe U+2019, so no summary may contain an ASCII
    // quote.
    EXPECT_FALSE(check.summary().contains(QLatin1Char('\''))) << c.outcome;
  }
}

// Sets ICU's default locale and time zone for one test and puts the old ones back.
class DisplayDate : public ::testing::Test {
 protected:
  // Restores the locale and zone saved when the fixture was constructed. This keeps later tests
  // independent of the defaults set by shown; the restore status is not checked.
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    // adoptDefault takes ownership of the zone, so the saved pointer is released rather than
    // copied.
    icu::TimeZone::adoptDefault(savedZone_.release());
  }

  // Sets both process defaults before formatting, because displayDate reads them at call time. A
  // failed locale switch is reported but does not stop the test.
  static QString shown(std::int64_t at, const char* locale, const char16_t* zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    EXPECT_TRUE(U_SUCCESS(status));
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString(zone)));
    return UpdaterCheck{at, QStringLiteral("menu"), QStringLiteral("current"), std::nullopt}.displayDate();
  }

 private:
  // These members are initialized when the fixture is constructed, before any call to shown
  // changes the defaults, so they hold the values to put back.
  icu::Locale savedLocale_ = icu::Locale::getDefault();
  std::unique_ptr<icu::TimeZone> savedZone_{icu::TimeZone::createDefault()};
};

TEST_F(DisplayDate, ShowsNumericDateAndShortTimeInTheUsersLocaleAndZone) {
  struct Case {
    std::int64_t at;
    const char* locale;
    const char16_t* zone;
    const char16_t* text;
  };
  // Times are milliseconds since the epoch. For example, 1741970460000 falls at 16:41 UTC, which
  // shows as 17:41 in Berlin at UTC+1 in March. en_US puts a narrow no-break space (U+202F) before
  // AM/PM. 0 and -1 around the epoch check that dates before 1970 and zone offsets carry over into
  // the day.
  const Case cases[] = {
      {1'741'970'460'000, "en_US", u"UTC", u"3/14/2025, 4:41\u202FPM"},
      {0, "en_US", u"UTC", u"1/1/1970, 12:00\u202FAM"},
      // West of UTC the epoch is still the last day of 1969.
      {0, "en_US", u"America/New_York", u"12/31/1969, 7:00\u202FPM"},
      {-1, "en_US", u"UTC", u"12/31/1969, 11:59\u202FPM"},
      {1'741'970'460'000, "de_DE", u"Europe/Berlin", u"14.3.2025, 17:41"},
      {1'741'970'460'000, "en_GB", u"UTC", u"14/03/2025, 16:41"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.at, c.locale, c.zone), QString::fromUtf16(c.text)) << c.at << ' ' << c.locale;
  }
}

// ---- DiagnosticsReport

DiagnosticsReport minimalReport() {
  // The fields are positional: the first eight are required (app version, build, OS version, check
  // time, three flags and sender status), and the eight optionals after them are all left empty.
  return {QStringLiteral("1.4.0"),
          QStringLiteral("140"),
          QStringLiteral("14.5.0"),
          1'700'000'000'000,
          true,
          false,
          true,
          QStringLiteral("unavailable"),
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt};
}

DiagnosticsReport fullReport() {
  // Every optional field is filled. The updater has a lastCheck but no lastBlock, so nested
  // absence is covered too, and the two events are listed out of code order so that the
  // fingerprint's sorting shows.
  DiagnosticsReport report = minimalReport();
  report.senderStatus = QStringLiteral("selected");
  report.senderReadIssue = QStringLiteral("MSG-03");
  report.settingsReadStatus = QStringLiteral("ok");
  report.settingsReadAt = 1'699'999'990'000;
  report.messagesAutomation = QStringLiteral("allowed");
  report.updater = UpdaterDiagnostics{
      false, UpdaterCheck{1'699'000'000'000, QStringLiteral("schedule"), QStringLiteral("current"), std::nullopt},
      std::nullopt, 1'699'000'000'000, std::nullopt};
  report.unreadableCount = 2;
  report.receiptErrorCount = 0;
  report.events = std::vector<DiagnosticEvent>{
      {QStringLiteral("send_unconfirmed"), 10, 20, 2, true, std::nullopt},
      {QStringLiteral("inbox_unavailable"), 5, 6, 1, false, 7},
  };
  return report;
}

TEST(DiagnosticsReport, WithoutOptionalFieldsEncodesExactlyTheEightKeys) {
  // With every optional empty, only the eight required keys appear, in field order.
  EXPECT_EQ(encoded(minimalReport().toJson()),
            R"({"appVersion":"1.4.0","build":"140","osVersion":"14.5.0","checkedAt":1700000000000,)"
            R"("accessibility":true,"messagesReadable":false,"workerRunning":true,"senderStatus":"unavailable"})");
}

TEST(DiagnosticsReport, EncodesAllSixteenInOrder) {
  // toJson keeps declaration order rather than sorting, and it drops absent nested keys such as
  // lastBlock and targetBuild inside the updater.
  EXPECT_EQ(encoded(fullReport().toJson()),
            R"({"appVersion":"1.4.0","build":"140","osVersion":"14.5.0","checkedAt":1700000000000,)"
            R"("accessibility":true,"messagesReadable":false,"workerRunning":true,"senderStatus":"selected",)"
            R"("senderReadIssue":"MSG-03","settingsReadStatus":"ok","settingsReadAt":1699999990000,)"
            R"("messagesAutomation":"allowed",)"
            R"("updater":{"automatic":false,"lastCheck":{"at":1699000000000,"trigger":"schedule","outcome":"current"},)"
            R"("lastFeedRequestAt":1699000000000},"unreadableCount":2,"receiptErrorCount":0,)"
            R"("events":[{"code":"send_unconfirmed","firstAt":10,"lastAt":20,"count":2,"active":true},)"
            R"({"code":"inbox_unavailable","firstAt":5,"lastAt":6,"count":1,"active":false,"recoveredAt":7}]})");
}

TEST(DiagnosticsReport, FingerprintIsSortedAndLeavesOutTimesAndEventDetail) {
  const QByteArray fingerprint = fullReport().fingerprint();
  // The fingerprint sorts keys at every level, including the nested lastCheck with at, outcome and
  // trigger in that order. It drops checkedAt and settingsReadAt, and reduces each event to active
  // and code, sorted by code, so inbox_unavailable comes first. Updater times are kept.
  EXPECT_EQ(fingerprint.toStdString(),
            R"({"accessibility":true,"appVersion":"1.4.0","build":"140",)"
            R"("events":[{"active":false,"code":"inbox_unavailable"},{"active":true,"code":"send_unconfirmed"}],)"
            R"("messagesAutomation":"allowed","messagesReadable":false,"osVersion":"14.5.0","receiptErrorCount":0,)"
            R"("senderReadIssue":"MSG-03","senderStatus":"selected","settingsReadStatus":"ok","unreadableCount":2,)"
            R"("updater":{"automatic":false,"lastCheck":{"at":1699000000000,"outcome":"current","trigger":"schedule"},)"
            R"("lastFeedRequestAt":1699000000000},"workerRunning":true})");
}

TEST(DiagnosticsReport, FingerprintChangesExactlyWithTheCoveredContent) {
  struct Change {
    const char* name;
    std::function<void(DiagnosticsReport&)> apply;
    bool changesFingerprint;
  };
  // Each row mutates a fresh full report and states whether the fingerprint must differ. Timing
  // fields of the report and its events, event order and event counts are ignored, but an event's
  // active flag, its code, the set of events, and every updater time are covered.
  const Change changes[] = {
      {"report time", [](DiagnosticsReport& r) { r.checkedAt += 1; }, false},
      {"settings read time", [](DiagnosticsReport& r) { r.settingsReadAt = 1; }, false},
      {"settings read time dropped", [](DiagnosticsReport& r) { r.settingsReadAt.reset(); }, false},
      {"events reordered", [](DiagnosticsReport& r) { std::swap(r.events->at(0), r.events->at(1)); }, false},
      {"event first time", [](DiagnosticsReport& r) { r.events->at(0).firstAt = 0; }, false},
      {"event last time", [](DiagnosticsReport& r) { r.events->at(0).lastAt = 99; }, false},
      {"event count", [](DiagnosticsReport& r) { r.events->at(1).count = 40; }, false},
      {"event recovery", [](DiagnosticsReport& r) { r.events->at(1).recoveredAt.reset(); }, false},
      {"event active", [](DiagnosticsReport& r) { r.events->at(1).active = true; }, true},
      {"event added",
       [](DiagnosticsReport& r) {
         r.events->push_back({QStringLiteral("outbox_unavailable"), 1, 1, 1, true, std::nullopt});
       },
       true},
      {"event code", [](DiagnosticsReport& r) { r.events->at(0).code = QStringLiteral("heartbeat_unavailable"); },
       true},
      {"events empty", [](DiagnosticsReport& r) { r.events->clear(); }, true},
      {"events absent", [](DiagnosticsReport& r) { r.events.reset(); }, true},
      {"unreadable count", [](DiagnosticsReport& r) { r.unreadableCount = 3; }, true},
      {"receipt error count", [](DiagnosticsReport& r) { r.receiptErrorCount = 1; }, true},
      {"receipt error count absent", [](DiagnosticsReport& r) { r.receiptErrorCount.reset(); }, true},
      {"updater setting", [](DiagnosticsReport& r) { r.updater->automatic = true; }, true},
      {"updater feed request time", [](DiagnosticsReport& r) { r.updater->lastFeedRequestAt = 1; }, true},
      {"updater check time", [](DiagnosticsReport& r) { r.updater->lastCheck->at += 1; }, true},
      {"updater block", [](DiagnosticsReport& r) { r.updater->lastBlock = r.updater->lastCheck; }, true},
      {"automation state", [](DiagnosticsReport& r) { r.messagesAutomation = QStringLiteral("denied"); }, true},
      {"sender status", [](DiagnosticsReport& r) { r.senderStatus = QStringLiteral("unavailable"); }, true},
      {"sender read issue", [](DiagnosticsReport& r) { r.senderReadIssue.reset(); }, true},
      {"settings read status", [](DiagnosticsReport& r) { r.settingsReadStatus = QStringLiteral("sender"); }, true},
      {"version", [](DiagnosticsReport& r) { r.appVersion = QStringLiteral("1.4.1"); }, true},
      {"build", [](DiagnosticsReport& r) { r.build = QStringLiteral("141"); }, true},
      {"system version", [](DiagnosticsReport& r) { r.osVersion = QStringLiteral("15.0.0"); }, true},
      {"accessibility", [](DiagnosticsReport& r) { r.accessibility = false; }, true},
      {"messages readable", [](DiagnosticsReport& r) { r.messagesReadable = true; }, true},
      {"worker running", [](DiagnosticsReport& r) { r.workerRunning = false; }, true},
  };
  const QByteArray base = fullReport().fingerprint();
  for (const Change& change : changes) {
    // A fresh report per row keeps mutations from piling up. The events-> and updater-> accesses
    // rely on fullReport having filled those optionals.
    DiagnosticsReport report = fullReport();
    change.apply(report);
    EXPECT_EQ(report.fingerprint() != base, change.changesFingerprint) << change.name;
  }
}

TEST(DiagnosticsReport, EmptyEventsAndNoEventsDifferInTheFingerprint) {
  // An empty events list is content in itself: it encodes as "events":[], while an absent list
  // leaves out the key entirely.
  DiagnosticsReport none = minimalReport();
  DiagnosticsReport empty = minimalReport();
  empty.events = std::vector<DiagnosticEvent>{};
  EXPECT_NE(none.fingerprint(), empty.fingerprint());
  EXPECT_TRUE(empty.fingerprint().contains(R"("events":[])"));
  EXPECT_FALSE(none.fingerprint().contains("events"));
}

}  // namespace
