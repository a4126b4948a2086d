/*
 * Tests how AutoUpdate reads its automatic-install preference and its stored history from the
 * preferences domain, and how clearing or unpairing removes that history. Each test fills the
 * domain through values() (or standardValues() in the app fixture), builds an AutoUpdate over the
 * fixture's preferences and a desktop platform, and reads the results back through diagnostics().
 * Creating an AutoUpdate reads only the preference, and the history is read only when start()
 * runs, so the history checks call start() first. The history may be stored as binary or XML
 * property-list bytes, and an unreadable one is flagged and left as stored.
 */
#include "app/model/updater/auto_update.hpp"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/updater/update_fixture.hpp"

namespace {

using platform::PlistValue;

// The XML property list as the binary one the updater stores.
QByteArray binary(const QByteArray& xml) {
  // Parses the XML into a libplist node and serialises that node as binary. The EXPECT_NE reports
  // XML that fails to parse. Both buffers come from libplist, so they are released through its own
  // free calls.
  plist_t node = nullptr;
  plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &node);
  EXPECT_NE(node, nullptr);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  QByteArray result(bytes, static_cast<qsizetype>(length));
  plist_to_bin_free(bytes);
  plist_free(node);
  return result;
}

// Its automatic is false and historyUnavailable is true, the opposite of what start() reports.
// That lets the restore test show these two flags never come from the stored dictionary.
const QByteArray kHistoryXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>automatic</key><false/>
<key>lastCheck</key><dict><key>at</key><integer>1700000000000</integer><key>trigger</key><string>daily</string>
<key>outcome</key><string>current</string><key>targetBuild</key><string>42</string></dict>
<key>lastBlock</key><dict><key>at</key><integer>1690000000000</integer><key>trigger</key><string>menu</string>
<key>outcome</key><string>feed_http</string></dict>
<key>lastFeedRequestAt</key><integer>1700000000000</integer>
<key>historyUnavailable</key><true/>
</dict></plist>
)";

class AutoUpdateTest : public ::testing::Test, protected update_test::UpdaterDesktop {
 protected:
  // Returns a reference into the fixture's preferences, so what a test writes here is what
  // AutoUpdate reads, and what AutoUpdate writes shows up here.
  std::map<QString, PlistValue>& values() { return preferences.domains[platform::kPreferencesDomain]; }
  UpdaterPlatform updaterPlatform() { return desktopPlatform({}, {}); }
};

TEST_F(AutoUpdateTest, AutomaticInstallFollowsABooleanPreferenceOnly) {
  struct Case {
    std::optional<PlistValue> stored;
    bool automatic;
  };
  // Only a stored boolean false turns automatic install off. No value and the string "false" both
  // leave it on.
  const Case cases[] = {{std::nullopt, true},
                        {PlistValue{false}, false},
                        {PlistValue{true}, true},
                        {PlistValue{QStringLiteral("false")}, true}};
  for (const Case& c : cases) {
    // Cleared on each pass so one case's stored value cannot carry over into the next.
    values().clear();
    if (c.stored) values()[AutoUpdate::installsAutomaticallyKey] = *c.stored;
    EXPECT_EQ(AutoUpdate(preferences, updaterPlatform()).installsAutomatically(), c.automatic);
  }
  AutoUpdate updater(preferences, updaterPlatform());
  updater.setInstallsAutomatically(false);
  EXPECT_EQ(values().at(AutoUpdate::installsAutomaticallyKey), PlistValue{false});
  EXPECT_FALSE(updater.diagnostics().automatic);
}

TEST_F(AutoUpdateTest, StartRestoresTheStoredHistoryButNotItsFlags) {
  // The same checks run over the binary and the XML encoding, so start() must accept both.
  for (const QByteArray& stored : {binary(kHistoryXml), kHistoryXml}) {
    values().clear();
    values()[AutoUpdate::historyKey] = PlistValue{stored};
    AutoUpdate updater(preferences, updaterPlatform());
    EXPECT_EQ(updater.diagnostics().lastCheck, std::nullopt);  // creation reads nothing
    updater.start(QStringLiteral("//https://cloud.example//"));
    EXPECT_EQ(updater.cloudBase(), QStringLiteral("https://cloud.example"));
    const UpdaterDiagnostics history = updater.diagnostics();
    EXPECT_TRUE(history.automatic);  // from the preference, not the history
    ASSERT_TRUE(history.lastCheck);
    EXPECT_EQ(history.lastCheck->outcome, QStringLiteral("current"));
    EXPECT_EQ(history.lastCheck->targetBuild, QStringLiteral("42"));
    ASSERT_TRUE(history.lastBlock);
    EXPECT_EQ(history.lastBlock->outcome, QStringLiteral("feed_http"));
    EXPECT_EQ(history.lastFeedRequestAt, 1'700'000'000'000);
    EXPECT_EQ(history.historyUnavailable, std::nullopt);
  }
}

TEST_F(AutoUpdateTest, AnUnreadableHistoryIsMarkedAndLeftStored) {
  // Bytes with a binary header but a damaged body, a string instead of bytes, and valid XML whose
  // lastCheck is an integer rather than a dictionary.
  const PlistValue cases[] = {
      PlistValue{QByteArray("bplist00 damaged")}, PlistValue{QStringLiteral("text")},
      PlistValue{QByteArray(R"(<plist version="1.0"><dict><key>lastCheck</key><integer>1</integer></dict></plist>)")}};
  for (const PlistValue& stored : cases) {
    values().clear();
    values()[AutoUpdate::historyKey] = stored;
    AutoUpdate updater(preferences, updaterPlatform());
    updater.start(QStringLiteral("https://cloud.example"));
    EXPECT_EQ(updater.diagnostics().historyUnavailable, true);
    EXPECT_EQ(updater.diagnostics().lastCheck, std::nullopt);
    // The updater neither rewrites nor deletes a history it could not read.
    EXPECT_EQ(values().at(AutoUpdate::historyKey), stored);
  }
  values().clear();
  AutoUpdate updater(preferences, updaterPlatform());
  updater.start(QStringLiteral("https://cloud.example"));
  EXPECT_EQ(updater.diagnostics().historyUnavailable, std::nullopt);  // no history is no fault
}

TEST_F(AutoUpdateTest, ClearingForgetsTheHistoryAndItsTwoKeys) {
  values()[AutoUpdate::historyKey] = PlistValue{binary(kHistoryXml)};
  values()[AutoUpdate::replacementErrorKey] = PlistValue{QStringLiteral("replace_failed")};
  // Stored so the test can show that clearing removes only the history and the replacement error,
  // and keeps this preference.
  values()[AutoUpdate::installsAutomaticallyKey] = PlistValue{false};
  AutoUpdate updater(preferences, updaterPlatform());
  updater.start(QStringLiteral("https://cloud.example"));
  updater.clearDiagnostics();
  const UpdaterDiagnostics history = updater.diagnostics();
  EXPECT_EQ(history.lastCheck, std::nullopt);
  EXPECT_EQ(history.lastBlock, std::nullopt);
  EXPECT_EQ(history.lastFeedRequestAt, std::nullopt);
  EXPECT_FALSE(values().contains(AutoUpdate::historyKey));
  EXPECT_FALSE(values().contains(AutoUpdate::replacementErrorKey));
  EXPECT_EQ(values().at(AutoUpdate::installsAutomaticallyKey), PlistValue{false});
}

class UpdaterResetTest : public app_model_test::AppModelFixture {};

TEST_F(UpdaterResetTest, UnpairingClearsTheUpdatersHistory) {
  standardValues()[AutoUpdate::historyKey] = PlistValue{binary(kHistoryXml)};
  standardValues()[AutoUpdate::replacementErrorKey] = PlistValue{QStringLiteral("quit_timeout")};
  // The stored token gives disconnect() a pairing to end. The checks that follow show that
  // unpairing clears the updater's history and its replacement-error key.
  keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
  updater.start(QStringLiteral("https://cloud.example"));
  start().disconnect();
  EXPECT_EQ(updater.diagnostics().lastCheck, std::nullopt);
  EXPECT_FALSE(standardValues().contains(AutoUpdate::historyKey));
  EXPECT_FALSE(standardValues().contains(AutoUpdate::replacementErrorKey));
}

}  // namespace
