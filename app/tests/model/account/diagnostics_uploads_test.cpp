// The diagnostics report and the incident upload on their own: when they read
// the app, what unpairing resets, and the agent's exit capture.
#include <gtest/gtest.h>

#include "app/model/account/diagnostics_uploads.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::FakeHttpsClient;

const QString kDiagnostics = QStringLiteral("/v1/devices/diagnostics");

class DiagnosticsUploadsTest : public ::testing::Test, public AppModelFakes {
 protected:
  DiagnosticsUploadsTest() {
    QObject::connect(&uploads, &DiagnosticsUploads::reportStatusChanged, [this] { ++reportSignals; });
    QObject::connect(&uploads, &DiagnosticsUploads::incidentStatusChanged, [this] { ++incidentSignals; });
  }

  // The agent's bundle sits inside the temp root. RecordingAgent and the runner both point at it,
  // which is why root_ is declared before them.
  QString bundle() const { return QString::fromStdString((root_.path() / "Tidewick.app").string()); }
  bool accept() { return https.answer(kDiagnostics, FakeHttpsClient::reply(200, R"({"ok":true})")); }

  testkit::TempDir root_;
  RecordingAgent agent{root_.path() / "Tidewick.app"};
  ReviewCommandRunner runner{bundle(), QProcessEnvironment::systemEnvironment(), clock, processes};
  std::optional<QString> token = QStringLiteral("tok");
  int assembled = 0;
  // The report source counts how often the app is read and stamps each report with the time it was
  // asked for.
  DiagnosticsUploads uploads{
      clock, https, runner,
      DiagnosticsUploads::Sources{.token = [this] { return token; },
                                  .cloudBase = [] { return QStringLiteral("https://c.example"); },
                                  .report =
                                      [this](std::int64_t now) {
                                        ++assembled;
                                        DiagnosticsReport report;
                                        report.checkedAt = now;
                                        return report;
                                      }}};
  int reportSignals = 0;
  int incidentSignals = 0;
};

TEST_F(DiagnosticsUploadsTest, TheAppIsReadOnlyOnceTheGuardsLetAReportThrough) {
  // Without a token the report is not even assembled.
  token.reset();
  uploads.reportIfNeeded();
  EXPECT_EQ(assembled, 0);

  token = QStringLiteral("tok");
  uploads.reportIfNeeded();
  EXPECT_EQ(assembled, 1);
  uploads.reportIfNeeded();  // one at a time
  EXPECT_EQ(assembled, 1);
  ASSERT_TRUE(accept());
  // Accepting the report turns the status into the send time from the fake clock and fires one
  // signal.
  EXPECT_EQ(uploads.reportStatus(), QStringLiteral("Sent 2023-11-14 22:13:20 +0000"));
  EXPECT_EQ(reportSignals, 1);
  clock.advance(14s);
  uploads.reportIfNeeded();  // within the spacing
  EXPECT_EQ(assembled, 1);
  // A report 14 seconds after the send is still held back and one at 15 seconds is assembled, so
  // the spacing ends between them.
  clock.advance(1s);
  uploads.reportIfNeeded();  // assembled, unchanged, dropped
  EXPECT_EQ(assembled, 2);
  // The second assembled report is not sent: only the first request reached the diagnostics path.
  EXPECT_EQ(https.sentTo(kDiagnostics).size(), 1u);
}

TEST_F(DiagnosticsUploadsTest, ForgettingThePairingResetsTheTextsTheSpacingAndTheLastReport) {
  uploads.reportIfNeeded();
  ASSERT_TRUE(accept());
  // Forgetting changes both statuses, adding one report signal (two in all) and the first incident
  // signal.
  uploads.forgetPairing();
  EXPECT_EQ(uploads.reportStatus(), QStringLiteral("Not paired"));
  EXPECT_EQ(uploads.incidentStatus(), QStringLiteral("Not paired"));
  EXPECT_EQ(reportSignals, 2);
  EXPECT_EQ(incidentSignals, 1);
  // The same report at once: neither the spacing nor the last report holds it back.
  uploads.reportIfNeeded();
  EXPECT_EQ(https.sentTo(kDiagnostics).size(), 2u);

  // A reply for the earlier token leaves the texts alone.
  token = QStringLiteral("other");
  // The outstanding reply was requested with the old token, so once the token differs, accepting
  // it leaves the status and the signal count alone.
  ASSERT_TRUE(accept());
  EXPECT_EQ(uploads.reportStatus(), QStringLiteral("Not paired"));
  EXPECT_EQ(reportSignals, 2);
}

TEST_F(DiagnosticsUploadsTest, ACapturedExitUploadsAtOnceAndAFailedCaptureSaysSo) {
  agent.answer(R"({"ok":true,"uploaded":2})");
  bool done = false;
  // The first upload runs the agent and, given the reply, reports that crash reports were sent.
  uploads.uploadIncidentsIfNeeded([&done] { done = true; });
  ASSERT_TRUE(spinUntil([&done] { return done; }));
  EXPECT_EQ(uploads.incidentStatus(), QStringLiteral("Crash reports sent"));

  agent.answer(R"({"ok":true,"uploaded":0})");
  uploads.uploadIncidentsIfNeeded();  // within the spacing: nothing runs
  // A captured exit runs the agent at once despite the spacing, so the agent runs twice in all and
  // the second run reports none pending.
  uploads.uploadCapturedExit();
  ASSERT_TRUE(spinUntil([this] { return uploads.incidentStatus() == QStringLiteral("No pending crash reports"); }));
  EXPECT_EQ(agent.runs(), (std::vector<std::string>{"diagnostics upload", "diagnostics upload"}));

  uploads.exitCaptureFailed();
  EXPECT_EQ(uploads.incidentStatus(), QStringLiteral("Couldn\u2019t save the helper failure report"));
  // Three incident changes in all: sent, none pending, and the failed capture.
  EXPECT_EQ(incidentSignals, 3);
}

}  // namespace
