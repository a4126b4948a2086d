// The diagnostics report and the incident upload: their guards on the clock
// seam, the report's contents and the outcomes of both.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <memory>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::FakeHttpsClient;

// These are the texts the tests compare against. kReportFailed is the diagnostics status after
// each rejected reply in the retry table. kWaiting is the incident status for every agent answer
// that is not a clean success.
const QString kReportFailed = QStringLiteral("Couldn\u2019t send the latest report");
const QString kWaiting = QStringLiteral("Crash reports unavailable or waiting to send");
const QString kDiagnostics = QStringLiteral("/v1/devices/diagnostics");

// Each test starts with a stored token and an Info.plist in the bundle, so the report is allowed
// to run and can read its version values. Tests that need either one missing remove it before
// calling start().
class DiagnosticsReportingTest : public AppModelFixture {
 protected:
  DiagnosticsReportingTest() {
    // Without this token the report's guard returns at once, as WithoutATokenNothingHappens shows
    // after clearing the keychain.
    keychainToken(kService, QStringLiteral("tok"));
    // The plist supplies appVersion "1.4.0" and build "140".
    // VersionsAreUnknownWithoutTheBundlesInformation deletes it to get "Unknown" for both.
    writeFile(fs::path(bundle().toStdString()) / "Contents/Info.plist", kInfoPlist);
  }
  // Calls the report and says whether it has finished (a guard stops it at
  // once). One that finishes later still sets its flag, so the flag outlives
  // the call.
  bool report() {
    auto done = std::make_shared<bool>(false);
    model().reportDiagnosticsIfNeeded([done] { *done = true; });
    // True means the callback already ran, so a guard ended the call without a request. False
    // means a request is out and waits for answerReport.
    return *done;
  }
  // This is the only reply the tests treat as accepted: status 200 with ok exactly true. A 201, or
  // ok given as 1, counts as a failure in the retry table.
  static platform::HttpResult accepted() { return FakeHttpsClient::reply(200, R"({"ok":true})"); }
  // The report requests; the poll's account refreshes use the same client.
  std::vector<platform::HttpRequest> reports() const { return https.sentTo(kDiagnostics); }
  std::size_t reportCount() const { return reports().size(); }
  // Callers wrap this in ASSERT_TRUE before checking the outcome, so a missing pending report
  // request fails the test there.
  bool answerReport(platform::HttpResult result) { return https.answer(kDiagnostics, std::move(result)); }
  // This parses the newest report's body, so callers first assert that at least one report was
  // sent.
  tidewick::Json lastBody() const { return tidewick::Json::parse(reports().back().body.toStdString()); }
};

// With the keychain emptied, the report finishes synchronously and sends nothing, even after 1000
// s. The status keeps its starting text.
TEST_F(DiagnosticsReportingTest, WithoutATokenNothingHappens) {
  keychain.items.clear();
  AppModel& app = start();
  clock.advance(1000s);
  EXPECT_TRUE(report());
  EXPECT_EQ(reportCount(), 0u);
  EXPECT_EQ(app.diagnosticsStatus(), QStringLiteral("Not sent yet"));
}

TEST_F(DiagnosticsReportingTest, TheReportRequestAndItsAcceptance) {
  AppModel& app = start();
  accessibility.trusted = true;
  MessagesSetupStatus setup;
  // The setup's diagnostic code comes back as senderReadIssue, and the unreadable count of 3 comes
  // back as unreadableCount.
  setup.defaultSenderDiagnosticCode = QStringLiteral("MSG-03");
  access().setMessagesSetup(setup);
  access().setUnreadable(3);
  // The report stays pending, so the callback has not run yet.
  EXPECT_FALSE(report());
  ASSERT_EQ(reportCount(), 1u);
  const auto request = reports()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, QUrl(app.cloudBase() + QStringLiteral("/v1/devices/diagnostics")));
  EXPECT_EQ(request.headers,
            (platform::HttpHeaders{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
  // The request gets a 10 s limit and does not follow redirects, which is why a 302 reply fails in
  // the retry table.
  EXPECT_EQ(request.timeLimit, 10s);
  EXPECT_FALSE(request.followRedirects);

  const auto body = lastBody();
  EXPECT_EQ(body.at("appVersion"), "1.4.0");
  EXPECT_EQ(body.at("build"), "140");
  // osVersion must be exactly three dot-separated numbers; \A and \z anchor the match to the whole
  // string.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z"))
                  .match(QString::fromStdString(body.at("osVersion").get<std::string>()))
                  .hasMatch());
  EXPECT_EQ(body.at("checkedAt"), platform::FakeClock::kStart);
  EXPECT_EQ(body.at("accessibility"), true);
  EXPECT_EQ(body.at("messagesReadable"), false);
  EXPECT_EQ(body.at("workerRunning"), false);
  EXPECT_EQ(body.at("senderStatus"), "unavailable");
  EXPECT_EQ(body.at("senderReadIssue"), "MSG-03");
  EXPECT_EQ(body.at("settingsReadStatus"), "not_checked");
  // Nothing recorded a settings read, so settingsReadAt is left out rather than sent empty.
  // receiptErrorCount and events are also absent because this test sets none.
  EXPECT_FALSE(body.contains("settingsReadAt"));
  EXPECT_EQ(body.at("messagesAutomation"), "not_checked");
  EXPECT_EQ(body.at("updater"), tidewick::Json::parse(R"({"automatic":true})"));
  EXPECT_EQ(body.at("unreadableCount"), 3);
  EXPECT_FALSE(body.contains("receiptErrorCount"));
  EXPECT_FALSE(body.contains("events"));

  // Acceptance turns the status into "Sent " followed by the time taken from the test clock.
  ASSERT_TRUE(answerReport(accepted()));
  EXPECT_EQ(app.diagnosticsStatus(), QStringLiteral("Sent 2023-11-14 22:13:20 +0000"));
}

TEST_F(DiagnosticsReportingTest, TheSenderFieldsFollowTheSettingsReadAndTheAccountFile) {
  struct Case {
    const char* name;
    std::optional<SenderReadResult> read;
    std::int64_t readAgoMs;
    std::optional<QString> accountSender;
    const char* senderStatus;
    const char* settingsReadStatus;
  };
  using Failure = MessagesSettingsSender::Failure;
  // A settings read counts towards senderStatus only while it is younger than 120,000 ms: read
  // 119,000 ms ago it gives "selected", read 120,000 ms ago "unavailable". settingsReadStatus
  // still reports the read's own result either way. An account sender gives "selected" with no
  // read at all. Each failure kind maps to its own settingsReadStatus, and menu action and sender
  // both map to control_unavailable.
  const Case cases[] = {
      {"fresh read, no account sender", QStringLiteral("+15550100"), 119'000, std::nullopt, "selected", "selected"},
      {"stale read, no account sender", QStringLiteral("+15550100"), 120'000, std::nullopt, "unavailable", "selected"},
      {"account sender", std::nullopt, 0, QStringLiteral("a@b.c"), "selected", "not_checked"},
      {"permission", Failure{Failure::Kind::permission}, 10, std::nullopt, "unavailable", "access_denied"},
      {"settings", Failure{Failure::Kind::settings}, 10, std::nullopt, "unavailable", "settings_unavailable"},
      {"menu action", Failure::menuAction(-25204), 10, std::nullopt, "unavailable", "control_unavailable"},
      {"sender", Failure{Failure::Kind::sender}, 10, std::nullopt, "unavailable", "control_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the requests and starting a fresh model makes reportCount count only this case's
    // single report.
    https.requests.clear();
    start();
    SettingsSenderObservation observation;
    // For the fresh case the read is dated wallMs minus 119,000, and the report must echo that
    // value as settingsReadAt.
    const std::int64_t readAt = clock.wallMs() - c.readAgoMs;
    if (c.read) observation.record(*c.read, readAt);
    access().setSenderObservation(observation);
    MessagesSetupStatus setup;
    setup.defaultSender = c.accountSender;
    // The diagnostic code is set only when there is no account sender. That is why senderReadIssue
    // should appear exactly when senderStatus is "unavailable".
    setup.defaultSenderDiagnosticCode = c.accountSender ? std::nullopt : std::optional(QStringLiteral("unavailable"));
    access().setMessagesSetup(setup);
    report();
    ASSERT_EQ(reportCount(), 1u);
    const auto body = lastBody();
    EXPECT_EQ(body.at("senderStatus"), c.senderStatus);
    EXPECT_EQ(body.contains("senderReadIssue"), std::string(c.senderStatus) == "unavailable");
    EXPECT_EQ(body.at("settingsReadStatus"), c.settingsReadStatus);
    if (c.read) {
      EXPECT_EQ(body.at("settingsReadAt"), readAt);
    } else {
      EXPECT_FALSE(body.contains("settingsReadAt"));
    }
  }
}

TEST_F(DiagnosticsReportingTest, VersionsAreUnknownWithoutTheBundlesInformation) {
  fs::remove(fs::path(bundle().toStdString()) / "Contents/Info.plist");
  // Disk reads now go through the test's file table. There chat.db begins with the 16-byte SQLite
  // header, which makes messagesReadable true, unlike the first report test.
  diskRead = &diskFake;
  diskFake.files[QString::fromStdString((home() / "Library/Messages/chat.db").string())] = {
      0, QByteArray("SQLite format 3\0", 16)};
  start();
  report();
  ASSERT_EQ(reportCount(), 1u);
  EXPECT_EQ(lastBody().at("appVersion"), "Unknown");
  EXPECT_EQ(lastBody().at("build"), "Unknown");
  EXPECT_EQ(lastBody().at("messagesReadable"), true);
}

// The 15 s spacing counts from the start of the previous request, not from its acceptance. Calls
// at 5 s and 14 s return at once without sending, even though unreadable rose to 1 and then 2. At
// 15 s the latest count, 2, goes out.
TEST_F(DiagnosticsReportingTest, AChangingReportGoesOutAtMostEvery15Seconds) {
  start();
  int unreadable = 0;
  access().setUnreadable(unreadable);
  report();
  ASSERT_TRUE(answerReport(accepted()));
  for (const auto step : {5s, 9s}) {
    clock.advance(step);
    access().setUnreadable(++unreadable);
    EXPECT_TRUE(report());
  }
  EXPECT_EQ(reportCount(), 1u);
  clock.advance(1s);  // 15 s after the first request started
  EXPECT_FALSE(report());
  ASSERT_EQ(reportCount(), 2u);
  EXPECT_EQ(lastBody().at("unreadableCount"), 2);
}

// Only the third and fourth values of the event change, so the report counts as unchanged and
// waits 900 s from the acceptance. The request starts at 0 and is accepted at 4 s. After 59 × 15 s
// = 885 s and then 14 s more, 899 s have passed since acceptance and nothing is sent. One more
// second reaches 900 s, and the report goes out.
TEST_F(DiagnosticsReportingTest, AnUnchangedReportWaits900SecondsAfterItsAcceptance) {
  start();
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{{QStringLiteral("send_unconfirmed"), 1, 2, 1, true, {}}});
  report();
  clock.advance(4s);  // accepted 4 s after the request started
  ASSERT_TRUE(answerReport(accepted()));
  const QString sent = model().diagnosticsStatus();

  // Only the times and counts of an event change: no new request.
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{{QStringLiteral("send_unconfirmed"), 1, 9, 5, true, {}}});
  for (int i = 0; i < 59; ++i) {
    clock.advance(15s);
    EXPECT_TRUE(report());
  }
  EXPECT_EQ(reportCount(), 1u);
  // Skipped calls leave the status as it was at acceptance.
  EXPECT_EQ(model().diagnosticsStatus(), sent);
  clock.advance(14s);  // 899 s after the acceptance
  EXPECT_TRUE(report());
  EXPECT_EQ(reportCount(), 1u);
  clock.advance(1s);
  EXPECT_FALSE(report());
  EXPECT_EQ(reportCount(), 2u);
}

// Here the fifth value changes from true to false and the sixth gains 3. This counts as a change,
// so the report goes out at the next 15 s spacing instead of waiting 900 s.
TEST_F(DiagnosticsReportingTest, ACoveredChangeGoesOutBeforeThe900Seconds) {
  start();
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{{QStringLiteral("send_unconfirmed"), 1, 2, 1, true, {}}});
  report();
  ASSERT_TRUE(answerReport(accepted()));
  clock.advance(15s);
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{{QStringLiteral("send_unconfirmed"), 1, 2, 1, false, 3}});
  EXPECT_FALSE(report());
  EXPECT_EQ(reportCount(), 2u);
}

TEST_F(DiagnosticsReportingTest, FailedRepliesAreRetriedAfter15Seconds) {
  struct Case {
    const char* name;
    platform::HttpResult result;
  };
  // Every reply other than status 200 with an object holding ok exactly true fails the same way.
  // That includes a missing reply with a timeout failure. Each failure is followed by a retry 15 s
  // after the failed request started.
  const Case cases[] = {
      {"201", FakeHttpsClient::reply(201, R"({"ok":true})")},
      {"ok false", FakeHttpsClient::reply(200, R"({"ok":false})")},
      {"ok as 1", FakeHttpsClient::reply(200, R"({"ok":1})")},
      {"array", FakeHttpsClient::reply(200, R"([{"ok":true}])")},
      {"not JSON", FakeHttpsClient::reply(200, "ok")},
      {"no ok", FakeHttpsClient::reply(200, "{}")},
      {"redirect", FakeHttpsClient::reply(302, "")},
      {"no answer", {std::nullopt, platform::HttpFailure::timedOut, QStringLiteral("timed out")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new model with an empty request list, so reportCount counts only this
    // case's requests.
    https.requests.clear();
    AppModel& app = start();
    report();
    ASSERT_TRUE(answerReport(c.result));
    EXPECT_EQ(app.diagnosticsStatus(), kReportFailed);
    clock.advance(14s);
    EXPECT_TRUE(report());
    EXPECT_EQ(reportCount(), 1u);
    clock.advance(1s);
    EXPECT_FALSE(report());
    EXPECT_EQ(reportCount(), 2u);
    ASSERT_TRUE(answerReport(accepted()));
    EXPECT_TRUE(app.diagnosticsStatus().startsWith(QStringLiteral("Sent ")));
  }
}

// While one report is pending, a second call returns at once and sends nothing, even after 60 s,
// when the spacing would allow another.
TEST_F(DiagnosticsReportingTest, OneReportAtATime) {
  start();
  EXPECT_FALSE(report());
  clock.advance(60s);
  EXPECT_TRUE(report());
  EXPECT_EQ(reportCount(), 1u);
}

TEST_F(DiagnosticsReportingTest, AReplyAfterTheTokenChangedChangesNothing) {
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "failed");
    https.requests.clear();
    AppModel& app = start();
    bool done = false;
    // A plain local flag is enough here because the reply is answered within this same loop pass
    // before done is checked.
    app.reportDiagnosticsIfNeeded([&done] { done = true; });
    access().setToken(QStringLiteral("other"));
    // The reply arrives after the token changed to "other". Whether it is accepted or failed, it
    // leaves the status untouched, but the callback still runs.
    ASSERT_TRUE(answerReport(accept ? accepted() : FakeHttpsClient::reply(500, "{}")));
    EXPECT_TRUE(done);
    EXPECT_EQ(app.diagnosticsStatus(), QStringLiteral("Not sent yet"));
    // No fingerprint was kept for the new token: the same report goes out
    // as soon as the spacing allows.
    clock.advance(15s);
    EXPECT_FALSE(report());
    EXPECT_EQ(reportCount(), 2u);
    // The first header is Authorization, the order checked in TheReportRequestAndItsAcceptance, so
    // this shows the retry used the new token.
    EXPECT_EQ(reports().back().headers[0].second, "Bearer other");
    ASSERT_TRUE(answerReport(accepted()));
  }
}

TEST_F(DiagnosticsReportingTest, UnpairingDuringARequestKeepsTheNotPairedTexts) {
  AppModel& app = start();
  report();
  // Disconnecting while the report is in flight makes even an accepted reply leave the "Not
  // paired" status alone.
  app.disconnect();
  ASSERT_TRUE(answerReport(accepted()));
  EXPECT_EQ(app.diagnosticsStatus(), QStringLiteral("Not paired"));
}

TEST_F(DiagnosticsReportingTest, TheAutomationRequestEndsWithTheReport) {
  AppModel& app = start();
  bool done = false;
  app.requestMessagesAutomation([&done] { done = true; });
  ASSERT_TRUE(messagesApp.answer(0, false));  // Messages cannot be opened for the request
  ASSERT_EQ(reportCount(), 1u);
  // The automation request's outcome travels in the report as messagesAutomation.
  EXPECT_EQ(lastBody().at("messagesAutomation"), "messages_closed");
  EXPECT_FALSE(done);  // the request waits for the report
  ASSERT_TRUE(answerReport(accepted()));
  EXPECT_TRUE(done);
  EXPECT_TRUE(app.diagnosticsStatus().startsWith(QStringLiteral("Sent ")));
}

// ---- The incident upload ----

class IncidentUploadTest : public DiagnosticsReportingTest {
 protected:
  // By default the agent answers success with nothing uploaded, so an upload ends with "No pending
  // crash reports".
  IncidentUploadTest() { agent.answer(R"({"ok":true,"uploaded":0})"); }
  bool upload() {
    bool done = false;
    model().uploadIncidentsIfNeeded([&done] { done = true; });
    // This runs the event loop until the callback fires. It returns false if spinUntil gives up
    // first, which the tests assert against.
    return spinUntil([&done] { return done; });
  }
  int uploads() const {
    const std::vector<std::string> runs = agent.runs();
    // Counts only the agent runs made with the "diagnostics upload" arguments.
    return static_cast<int>(std::count(runs.begin(), runs.end(), "diagnostics upload"));
  }

  // The agent is built from the bundle path, which the base fixture has already set up when this
  // member is initialised.
  RecordingAgent agent{fs::path(bundle().toStdString())};
};

TEST_F(IncidentUploadTest, TheAgentsAnswerBecomesTheStatus) {
  struct Case {
    std::string reply;
    int exit;
    QString status;
  };
  // Success needs exit code 0, a JSON object, ok exactly true, and uploaded as a non-negative
  // integer. 0 means nothing was pending and 2 means reports were sent. Negative, missing,
  // fractional or string counts, ok false or 1, an array, exit 1 and empty output all give
  // kWaiting.
  const Case cases[] = {
      {R"({"ok":true,"uploaded":0})", 0, QStringLiteral("No pending crash reports")},
      {R"({"ok":true,"uploaded":2})", 0, QStringLiteral("Crash reports sent")},
      {R"({"ok":true,"uploaded":-1})", 0, kWaiting},
      {R"({"ok":true})", 0, kWaiting},
      {R"({"ok":true,"uploaded":1.5})", 0, kWaiting},
      {R"({"ok":true,"uploaded":"1"})", 0, kWaiting},
      {R"({"ok":false,"uploaded":1})", 0, kWaiting},
      {R"({"ok":1,"uploaded":1})", 0, kWaiting},
      {R"([{"ok":true,"uploaded":1}])", 0, kWaiting},
      {R"({"ok":true,"uploaded":1})", 1, kWaiting},
      {"", 0, kWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + " exit " + std::to_string(c.exit));
    // The agent's answer is set before start(), so the new model's upload sees this case's reply.
    agent.answer(c.reply, c.exit);
    AppModel& app = start();
    ASSERT_TRUE(upload());
    EXPECT_EQ(app.incidentStatus(), c.status);
  }
}

// As with the report, runs are spaced 15 s apart. The call at 14 s still completes, but without a
// run.
TEST_F(IncidentUploadTest, AnUploadRunsAtMostEvery15Seconds) {
  start();
  ASSERT_TRUE(upload());
  EXPECT_EQ(uploads(), 1);
  clock.advance(14s);
  ASSERT_TRUE(upload());
  EXPECT_EQ(uploads(), 1);
  clock.advance(1s);
  ASSERT_TRUE(upload());
  EXPECT_EQ(uploads(), 2);
}

TEST_F(IncidentUploadTest, WithoutATokenOrWhileOneRunsNothingStarts) {
  keychain.items.clear();
  start();
  ASSERT_TRUE(upload());
  EXPECT_EQ(uploads(), 0);

  keychainToken(kService, QStringLiteral("tok"));
  AppModel& app = start();
  // Holding keeps the first run from finishing. That lets the second call show that a running
  // upload makes further calls return at once.
  agent.hold();
  bool first = false;
  app.uploadIncidentsIfNeeded([&first] { first = true; });
  clock.advance(60s);
  ASSERT_TRUE(upload());  // returns at once: one is running
  EXPECT_FALSE(first);
  agent.release();
  // Only releasing the agent lets the first callback fire, and the two calls made a single run
  // between them.
  ASSERT_TRUE(spinUntil([&first] { return first; }));
  EXPECT_EQ(uploads(), 1);
}

TEST_F(IncidentUploadTest, AnAnswerAfterTheTokenChangedChangesNothing) {
  AppModel& app = start();
  agent.hold();
  bool done = false;
  app.uploadIncidentsIfNeeded([&done] { done = true; });
  // Disconnecting while the agent runs makes its later answer leave the "Not paired" incident
  // status unchanged.
  app.disconnect();
  agent.release();
  ASSERT_TRUE(spinUntil([&done] { return done; }));
  EXPECT_EQ(app.incidentStatus(), QStringLiteral("Not paired"));
}

}  // namespace
