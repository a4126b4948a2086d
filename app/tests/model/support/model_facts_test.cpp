// The two reports' facts: the bundle's versions as read once, and both
// reports taken from the same parts of the model agree on what they share.
#include "app/model/support/model_facts.hpp"

#include <gtest/gtest.h>

#include "app/platform/os_version.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;

// The versions are read from Contents/Info.plist under the bundle path. A missing or damaged file
// gives kUnknown for both. A build stored as an integer instead of a string gives kUnknown for the
// build alone. The OS version always comes from the platform.
TEST(BuildInfoTest, VersionsComeFromTheBundlesInfoPlistElseAreUnknown) {
  struct Case {
    const char* name;
    std::optional<std::string> plist;
    QString appVersion, build;
  };
  const QString unknown = BuildInfo::kUnknown;
  const Case cases[] = {
      {"both", kInfoPlist, QStringLiteral("1.4.0"), QStringLiteral("140")},
      {"no file", std::nullopt, unknown, unknown},
      {"damaged", "<plist><dict><key>", unknown, unknown},
      {"a number for the build",
       R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
       R"(<key>CFBundleShortVersionString</key><string>2.0</string>)"
       R"(<key>CFBundleVersion</key><integer>200</integer></dict></plist>)",
       QStringLiteral("2.0"), unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir bundle;
    if (c.plist) writeFile(bundle.path() / "Contents/Info.plist", *c.plist);
    platform::LinuxFileSystem fileSystem;
    // Each case uses a fresh bundle folder, so no plist carries over from the case before.
    const BuildInfo info = BuildInfo::read(fileSystem, QString::fromStdString(bundle.path().string()));
    EXPECT_EQ(info.appVersion, c.appVersion);
    EXPECT_EQ(info.build, c.build);
    EXPECT_EQ(info.osVersion, platform::osVersion());
  }
}

class ModelFactsTest : public AppModelFixture {};

// Both reports are built from one ModelParts. Accessibility trust is turned off after start, while
// the model still reports the earlier check. Both reports must show the trust as it is now, and
// they must agree on every field they share.
TEST_F(ModelFactsTest, BothReportsReadTheSameMoment) {
  writeFile(fs::path(bundle().toStdString()) / "Contents/Info.plist", kInfoPlist);
  accessibility.trusted = true;
  start();
  access().setUnreadable(3);
  access().setReceiptErrors(std::nullopt);
  access().setDiagnosticEvents(std::vector{DiagnosticEvent{QStringLiteral("send_unconfirmed"), 1, 2, 1, true, 2}});
  access().setMessagesAutomation(MessagesAutomation::denied);
  accessibility.trusted = false;
  ASSERT_TRUE(model().hasAccessibilityAccess());

  const ModelParts parts = access().parts();
  const SupportFacts facts = supportFacts(parts);
  const DiagnosticsReport report = diagnosticsReport(parts, clock.wallMs());
  EXPECT_EQ(facts.appVersion, QStringLiteral("1.4.0"));
  EXPECT_EQ(report.appVersion, facts.appVersion);
  EXPECT_EQ(report.build, facts.build);
  EXPECT_EQ(report.accessibility, facts.accessibility);
  EXPECT_FALSE(report.accessibility) << "the trust as asked now, not as last checked";
  EXPECT_EQ(report.messagesReadable, facts.messagesReadable);
  // The diagnostics report holds the automation state as its raw string, while the support facts
  // keep the enum.
  EXPECT_EQ(report.messagesAutomation, toRaw(facts.messagesAutomation));
  // The diagnostics report holds the unreadable count as an optional int64, while the support
  // facts hold a plain number.
  EXPECT_EQ(report.unreadableCount, std::optional<std::int64_t>(3));
  EXPECT_EQ(facts.unreadableMessageCount, 3);
  // An absent receipt error count stays absent in both reports and is not turned into zero.
  EXPECT_EQ(report.receiptErrorCount, std::nullopt);
  EXPECT_EQ(facts.receiptReportErrorCount, std::nullopt);
  EXPECT_EQ(report.events, facts.diagnosticEvents);
  ASSERT_TRUE(report.events);
  EXPECT_EQ(report.events->size(), 1u);
}

}  // namespace
