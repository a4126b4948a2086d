// End to end, headless: the model pairs through the cloud stand-in, runs the
// real agent of the build's bundle, reports diagnostics and has the agent
// upload the report of its own unexpected end.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDateTime>

#include "app/tests/helpers/cloud_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/messages_db.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using testkit::Reply;

class CloudAgentTest : public CloudModelFixture {
 protected:
  // The app's Full Disk Access probe and the agent read the home's Messages database.
  CloudAgentTest() : chat_(home() / "Library/Messages/chat.db") {
    cloud.script("POST", "/v1/devices/pair", Reply::json(R"({"ok":true,"token":"tok-e2e","location_id":"loc-e2e"})"));
    cloud.script("GET", "/v1/devices/me", Reply::json(R"({"ok":true,"online":true,"location_id":"loc-e2e"})"));
    cloud.script("POST", "/v1/devices/diagnostics", Reply::json(R"({"ok":true})"));
    cloud.script("POST", "/v1/devices/heartbeat", Reply::json("{}"));
    cloud.script("GET", "/v1/devices/outbox", Reply::json(R"({"jobs":[]})"));
    cloud.script("GET", "/v1/devices/candidates", Reply::json(R"({"contacts":[]})"));
    cloud.script("GET", "/v1/devices/conversations/links", Reply::json(R"({"links":[]})"));
    // The service acknowledges each incident by its id.
    cloud.respond("POST", "/v1/devices/incidents", [](const testkit::ReceivedRequest& request) {
      const auto incident = tidewick::Json::parse(request.body);
      return Reply::json(tidewick::Json{{"ok", true}, {"id", incident.value("id", "")}}.dump());
    });
    const fs::path scutil = scratch_.path() / "scutil";
    writeFile(scutil, "#!/bin/sh\nprintf 'Front Desk Mac\\n'\n");
    fs::permissions(scutil, fs::perms::owner_all);
    accessibility.trusted = true;
    environment.variables.insert(QStringLiteral("TIDEWICK_TEST_SCUTIL"), QString::fromStdString(scutil.string()));
  }

  QString bundle() const override { return QStringLiteral(TIDEWICK_TEST_BUNDLE); }

  testkit::TempDir scratch_;
  testkit::MessagesDb chat_;
};

TEST_F(CloudAgentTest, PairedThroughTheServiceTheAgentRunsReportsAndUploadsItsExit) {
  // The agent judges the snapshot's freshness by the real clock.
  clock.setWallMs(QDateTime::currentMSecsSinceEpoch());
  probedSetup.signedIn = true;
  probedSetup.reachedAt = {QStringLiteral("+15551230000")};
  AppModel& app = startSettled();
  ASSERT_TRUE(pair(QStringLiteral("PAIR-1")));
  ASSERT_TRUE(app.paired()) << app.lastError().toStdString();
  ASSERT_NE(access().agent(), nullptr) << app.lastError().toStdString();
  const auto pid = static_cast<pid_t>(access().agent()->pid());

  // The agent reads the pairing the app wrote: its heartbeat carries the new token.
  ASSERT_TRUE(spinUntil([this] { return sent("POST", "/v1/devices/heartbeat") >= 1; }));
  const auto heartbeat = cloud.requests("POST", "/v1/devices/heartbeat")[0];
  EXPECT_EQ(heartbeat.header("Authorization"), "Bearer tok-e2e");
  // ... and the Messages setup snapshot the app wrote.
  const auto enablement = tidewick::Json::parse(heartbeat.body).at("enablement");
  EXPECT_EQ(enablement.at("imessage_signed_in"), true);
  EXPECT_EQ(enablement.at("reached_at"), tidewick::Json::parse(R"(["+15551230000"])"));

  // The banner's end starts the first refresh: one report and one upload with nothing to send.
  clock.advance(Pairing::kSuccessShown);
  ASSERT_TRUE(spinUntil([&app] {
    return app.diagnosticsStatus().startsWith(QStringLiteral("Sent ")) &&
           app.incidentStatus() == QStringLiteral("No pending crash reports");
  }));
  EXPECT_EQ(app.status(), QStringLiteral("Online"));
  const auto reports = cloud.requests("POST", "/v1/devices/diagnostics");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer tok-e2e");
  const auto report = tidewick::Json::parse(reports[0].body);
  EXPECT_EQ(report.at("workerRunning"), true);
  EXPECT_EQ(report.at("messagesAutomation"), "allowed");
  EXPECT_EQ(sent("POST", "/v1/devices/incidents"), 0u);

  // An unexpected end: captured once and uploaded at once, within the upload's 15 s spacing.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(spinUntil([&app] { return app.incidentStatus() == QStringLiteral("Crash reports sent"); }));
  const auto incidents = cloud.requests("POST", "/v1/devices/incidents");
  ASSERT_EQ(incidents.size(), 1u);
  const auto incident = tidewick::Json::parse(incidents[0].body);
  EXPECT_EQ(incident.value("kind", ""), "worker_exit");
  EXPECT_EQ(incident.value("exitStatus", 0), 9);  // SIGKILL's number, as the termination status gives it
  EXPECT_EQ(incidents[0].header("Authorization"), "Bearer tok-e2e");
  EXPECT_EQ(cloud.requests("POST", "/v1/devices/diagnostics").size(), 1u);
  app.shutdown();
  ASSERT_TRUE(spinUntil([this] { return access().terminatingAgent() == nullptr; }));
}

}  // namespace
