/*
 * Tests the application model's start-up, pairing, settings, pending-count polling and
 * preference-file handling against a fixture of fakes: keychain, preference suites, clock, HTTPS
 * client, workspace, login item, sleep activity and agent. Each test seeds the fakes, calls
 * start() or startSettled() to run the model's start-up, then drives it through its public methods
 * or the access() handle and checks the fakes' recorded calls and the files under configFolder().
 * Table-driven tests call start() once per case on the same fixture, so they reset the fakes they
 * touch at the top of every pass. The fixture subclasses add a recording agent, a paired token
 * with a location, or file-backed preferences.
 */
#include "app/model/app_model.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/sync_settings_files.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::PlistValue;

// Keychain service name for the current item; the call strings in the recovery table pair it with
// the account "device-token".
const QString kCurrent = QStringLiteral("com.corviworks.tidewick");
// Service name shared by the legacy keychain item and the legacy preference suite that start-up
// reads from.
const QString kLegacy = QStringLiteral("studio.oakmantle.tidewick");

class StartUpTest : public AppModelFixture {};

// With no token and no preferences, start-up writes the canonical base into the standard suite and
// leaves keep-awake on. Because the Mac is unpaired, no activity is opened and no agent.json is
// written. The remaining values are the placeholders the views show before any data arrives.
TEST_F(StartUpTest, WithoutPreferencesStartsUnpairedOnTheCanonicalBase) {
  AppModel& app = start();
  EXPECT_EQ(app.cloudBase(), DeviceSession::canonicalCloudBase);
  EXPECT_EQ(standardValues().at(QStringLiteral("cloudBase")), PlistValue{DeviceSession::canonicalCloudBase});
  EXPECT_TRUE(app.keepAwake());
  EXPECT_EQ(app.status(), QStringLiteral("Starting…"));
  EXPECT_FALSE(app.paired());
  EXPECT_EQ(keepAwake.active(), 0);
  EXPECT_FALSE(fs::exists(configFolder() / "agent.json"));
  EXPECT_EQ(app.fromNumber(), QStringLiteral("—"));
  EXPECT_EQ(app.settingsSection(), MacSettingsSection::preferences);
  EXPECT_EQ(app.diagnosticsStatus(), QStringLiteral("Not sent yet"));
  EXPECT_EQ(app.incidentStatus(), QStringLiteral("Not checked yet"));
}

// Only a stored boolean false turns keep-awake off. A string "false" or an integer 0 under the
// same key is treated like a missing value.
TEST_F(StartUpTest, KeepAwakeIsOffOnlyForAStoredFalse) {
  struct Case {
    std::optional<PlistValue> stored;
    bool keepAwake;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {PlistValue{false}, false},
      {PlistValue{true}, true},
      {PlistValue{QStringLiteral("false")}, true},
      {PlistValue{std::int64_t{0}}, true},
  };
  // Each pass clears every preference and seeds a token, so the model starts paired; being paired
  // is what lets keep-awake open an activity.
  for (const Case& c : cases) {
    preferences.domains.clear();
    keychainToken(kCurrent, QStringLiteral("tok"));
    if (c.stored) standardValues()[QStringLiteral("keepAwake")] = *c.stored;
    AppModel& app = start();
    EXPECT_EQ(app.keepAwake(), c.keepAwake);
    // Since the model is paired, the activity count follows the resolved preference: one open
    // activity when on, none when off.
    EXPECT_EQ(keepAwake.active(), c.keepAwake ? 1 : 0);
    if (c.keepAwake) {
      // The reason given for the activity is checked only when one was opened.
      EXPECT_EQ(keepAwake.reasons.last(), QStringLiteral("Tidewick is connected to CRM Conversations"));
    }
  }
}

// A stored base that is not on the approved list falls back to the canonical base. An approved
// base written with an upper-case scheme and host and a trailing slash is normalized and written
// back in its short form.
TEST_F(StartUpTest, ApprovedCloudBaseIsKeptAndAnythingElseFallsBack) {
  standardValues()[QStringLiteral("cloudBase")] = PlistValue{QStringLiteral("https://evil.example")};
  EXPECT_EQ(start().cloudBase(), DeviceSession::canonicalCloudBase);
  // The host is taken from the constant, so the test does not depend on which legacy origin is
  // built in.
  const QString legacyHost = QUrl(DeviceSession::legacyCloudBase).host();
  standardValues()[QStringLiteral("cloudBase")] =
      PlistValue{QStringLiteral("HTTPS://") + legacyHost.toUpper() + QStringLiteral("/")};
  EXPECT_EQ(start().cloudBase(), QStringLiteral("https://") + legacyHost);
  EXPECT_EQ(standardValues().at(QStringLiteral("cloudBase")), PlistValue{QStringLiteral("https://") + legacyHost});
}

TEST(ApprovedCloudBase, AcceptsOnlyTheBuiltInOriginsAndTheTestHosts) {
  const QString host = QUrl(DeviceSession::canonicalCloudBase).host();
  const QString base = QStringLiteral("https://") + host;
  struct Case {
    std::optional<QString> text;
    std::optional<QString> result;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {base, base},
      {base + QStringLiteral("/"), base},
      {base + QStringLiteral("///"), base},
      {QStringLiteral("HTTPS://") + host.toUpper(), base},
      {QStringLiteral("http://") + host, std::nullopt},
      {base + QStringLiteral(":443"), std::nullopt},
      {base + QStringLiteral("/v1"), std::nullopt},
      {base + QStringLiteral("?"), std::nullopt},
      {base + QStringLiteral("#"), std::nullopt},
      {base + QStringLiteral("?a=b"), std::nullopt},
      {QStringLiteral("https://user@") + host, std::nullopt},
      {QStringLiteral("https://@") + host, std::nullopt},
      {QStringLiteral("https://x.") + host, std::nullopt},
      {QStringLiteral("https://"), std::nullopt},
      {QStringLiteral("not a url"), std::nullopt},
      {QStringLiteral("https://127.0.0.1:8443"), QStringLiteral("https://127.0.0.1:8443")},
      {QStringLiteral("https://127.0.0.1"), QStringLiteral("https://127.0.0.1")},
      {QStringLiteral("http://127.0.0.1:8443"), std::nullopt},
      {QStringLiteral("https://127.0.0.1:8443/x"), std::nullopt},
      {QStringLiteral("https://127.0.0.2:8443"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The failure message prints the input, or "(none)" for the empty optional.
    EXPECT_EQ(AppModelTestAccess::approvedCloudBase(c.text), c.result)
        << c.text.value_or(QStringLiteral("(none)")).toStdString();
  }
}

// Token recovery: where the token is, whether keychain writes work, and what
// the model ends with.
TEST_F(StartUpTest, TokenRecoveryTakesTheFirstSourceThatCanBeStored) {
  // Each case lists where a token is seeded (current item, agent.json, legacy item, legacy-style
  // preference), whether keychain writes fail, the token the model should end with, whether the
  // legacy item survives, and the keychain call log expected as a prefix.
  struct Case {
    const char* name;
    std::optional<QString> current, agentConf, legacyItem, preference;
    bool writesFail;
    std::optional<QString> token;
    bool legacyItemLeft;
    QStringList calls;
  };
  // Expected entries in the fake keychain's call log, written as operation, service and account.
  const QString read = QStringLiteral("read com.corviworks.tidewick device-token");
  const QString readLegacy = QStringLiteral("read studio.oakmantle.tidewick device-token");
  const QString write = QStringLiteral("write com.corviworks.tidewick device-token");
  const QString removeLegacy = QStringLiteral("remove studio.oakmantle.tidewick device-token");
  // Wraps a C string as an optional QString to keep the table short.
  const auto s = [](const char* t) { return std::optional<QString>(QString::fromUtf8(t)); };
  // Sources are tried in this order: current item, agent.json, legacy item, preference. A found
  // token counts only once it is written to the current item. Example "agent.json unsaved":
  // reading the current item finds nothing, writing the agent.json token fails, the legacy item is
  // read and its write fails, the preference write fails, and the model ends unpaired with the
  // legacy item left. The legacy item is removed only after its copy succeeds. Blank or
  // line-broken tokens count as absent, so a keychain token ending in CRLF gives way to
  // agent.json.
  const Case cases[] = {
      {"keychain", s("k"), s("a"), s("l"), s("p"), false, s("k"), true, {read}},
      {"agent.json", {}, s("a"), s("l"), s("p"), false, s("a"), true, {read, write}},
      {"agent.json unsaved", {}, s("a"), s("l"), s("p"), true, {}, true, {read, write, readLegacy, write, write}},
      {"legacy item", {}, {}, s("l"), s("p"), false, s("l"), false, {read, readLegacy, write, removeLegacy}},
      {"legacy unsaved", {}, {}, s("l"), {}, true, {}, true, {read, readLegacy, write}},
      {"preference", {}, {}, {}, s("p"), false, s("p"), false, {read, readLegacy, write}},
      {"preference unsaved", {}, {}, {}, s("p"), true, {}, false, {read, readLegacy, write}},
      {"empty preference", {}, {}, {}, s(""), false, {}, false, {read, readLegacy}},
      {"blank agent.json", {}, s(" \n\t"), {}, {}, false, {}, false, {read, readLegacy}},
      // A line break could end the Authorization header early: such a token is none.
      {"agent.json line break", {}, s("a\n"), {}, {}, false, {}, false, {read, readLegacy}},
      {"keychain line break", s("k\r\n"), s("a"), {}, {}, false, s("a"), false, {read, write}},
      {"nothing", {}, {}, {}, {}, false, {}, false, {read, readLegacy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts from an empty keychain, no preferences and no configuration folder.
    keychain = {};
    preferences.domains.clear();
    fs::remove_all(configFolder());
    if (c.current) keychainToken(kCurrent, *c.current);
    if (c.legacyItem) keychainToken(kLegacy, *c.legacyItem);
    if (c.agentConf) {
      // agent.json carries its own cloudBase beside the token; recovery takes only the token from
      // it.
      writeFile(configFolder() / "agent.json",
                tidewick::Json{{"cloudBase", "https://x"}, {"token", c.agentConf->toStdString()}}.dump());
    }
    if (c.preference) standardValues()[QStringLiteral("deviceToken")] = PlistValue{*c.preference};
    // The flag is set only after seeding, so just the model's own start-up runs under it.
    keychain.writesFail = c.writesFail;
    const AppModel& app = start();
    EXPECT_EQ(access().token(), c.token);
    EXPECT_EQ(app.paired(), c.token.has_value());
    // The plain deviceToken preference is removed in every case, including "preference unsaved",
    // where its copy could not be stored.
    EXPECT_FALSE(standardValues().contains(QStringLiteral("deviceToken")));
    EXPECT_EQ(keychain.items.contains({kLegacy, QStringLiteral("device-token")}), c.legacyItemLeft);
    if (c.token) {
      // The stored item holds the token's UTF-8 bytes.
      EXPECT_EQ(keychain.items.at({kCurrent, QStringLiteral("device-token")}), c.token->toUtf8());
    }
    // The recovery's own calls; whatever follows it (nothing, at start-up) is not the recovery's.
    EXPECT_EQ(keychain.calls.mid(0, c.calls.size()), c.calls);
  }
}

// Stored tokens that could not go into a header line as they are, or that the
// agent would refuse: the Mac starts unpaired, sends nothing and keeps its data.
TEST_F(StartUpTest, AStoredTokenThatIsNoBearerTokenIsNeverSent) {
  // Tokens with a CRLF followed by header text, with a space, with an embedded NUL (QStringLiteral
  // keeps the \0 as a character), and 5000 characters long.
  const QString bad[] = {QStringLiteral("t\r\nX-Injected: 1"), QStringLiteral("t t"), QString(QStringLiteral("t\0t")),
                         QString(5000, QLatin1Char('t'))};
  // Names each place a bad token can be planted; the loops below try all four with every bad
  // token, sixteen passes in all.
  enum class Source { currentItem, agentJson, legacyItem, preference };
  // Full Disk Access, so the status of an unpaired Mac is "Not paired"; every
  // refresh starts with the permission check, which asks the automation.
  writeFile(home() / "Library/Messages/chat.db", std::string("SQLite format 3\0", 16));
  // Sets the status the fake automation reports to the permission check.
  automation.autoStatus = 0;
  for (const Source source : {Source::currentItem, Source::agentJson, Source::legacyItem, Source::preference}) {
    for (const QString& token : bad) {
      // The trace shows the source's index and the token's first 12 characters, because the long
      // token would flood the output.
      SCOPED_TRACE(testing::Message() << int(source) << " " << token.left(12).toStdString());
      keychain = {};
      preferences.domains.clear();
      https.requests.clear();
      fs::remove_all(configFolder());
      // Local data and a saved location are seeded so the test can check that refusing a token
      // does not clear them.
      writeFile(configFolder() / "review.sqlite", "local data");
      standardValues()[QStringLiteral("lastLocationId")] = PlistValue{QStringLiteral("loc-1")};
      switch (source) {
        case Source::currentItem:
          keychainToken(kCurrent, token);
          break;
        case Source::agentJson:
          writeFile(configFolder() / "agent.json",
                    tidewick::Json{{"cloudBase", "https://x"}, {"token", token.toStdString()}}.dump());
          break;
        case Source::legacyItem:
          keychainToken(kLegacy, token);
          break;
        case Source::preference:
          standardValues()[QStringLiteral("deviceToken")] = PlistValue{token};
          break;
      }
      // Snapshot taken before start-up, so the comparison below shows that start-up left the file
      // as it found it.
      const std::string agentJson = readFile(configFolder() / "agent.json");
      AppModel& app = startSettled();
      // Waits for the status an unpaired Mac with full disk access shows, then prints the actual
      // status if it never comes.
      ASSERT_TRUE(spinUntil([&app] { return app.status() == QStringLiteral("Not paired"); }))
          << app.status().toStdString();
      EXPECT_FALSE(app.paired());
      // The current item exists only in the case where the test planted it; a bad token from any
      // other source is never copied in.
      EXPECT_EQ(keychain.items.contains({kCurrent, QStringLiteral("device-token")}), source == Source::currentItem)
          << "never copied into the current item";
      // Every request sent during start-up carries no headers at all, so no Authorization header
      // can appear.
      for (const auto& request : https.requests)
        EXPECT_TRUE(request.headers.isEmpty()) << request.url.toString().toStdString();
      EXPECT_EQ(readFile(configFolder() / "review.sqlite"), "local data");
      EXPECT_EQ(readFile(configFolder() / "agent.json"), agentJson);
      EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc-1"));
    }
  }
}

// With a token, start-up writes agent.json with two-space indentation, cloudBase before token and
// a final newline. The file gets mode 0600 and its folder 0700.
TEST_F(StartUpTest, ATokenIsHandedToTheAgentAtStart) {
  keychainToken(kCurrent, QStringLiteral("tok"));
  start();
  EXPECT_EQ(
      readFile(configFolder() / "agent.json"),
      "{\n  \"cloudBase\": \"" + DeviceSession::canonicalCloudBase.toStdString() + "\",\n  \"token\": \"tok\"\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat((configFolder() / "agent.json").c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(configFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// agent.json is planted as a link to a file outside the home folder. Start-up must replace the
// link with a regular file and must not write through it.
TEST_F(StartUpTest, AnAgentJsonLinkIsReplacedAndItsTargetLeftAlone) {
  const fs::path outside = home().parent_path() / "outside";
  writeFile(outside / "device", "theirs");
  fs::create_directories(configFolder());
  fs::create_symlink(outside / "device", configFolder() / "agent.json");
  keychainToken(kCurrent, QStringLiteral("tok"));
  start();
  EXPECT_EQ(readFile(outside / "device"), "theirs");
  EXPECT_FALSE(fs::is_symlink(configFolder() / "agent.json"));
  EXPECT_NE(readFile(configFolder() / "agent.json").find("\"token\": \"tok\""), std::string::npos);
}

// When the configuration folder itself is a link to a real folder, start-up writes through it
// without error and leaves the link in place.
TEST_F(StartUpTest, AConfigurationFolderReachedThroughALinkStillWorks) {
  const fs::path real = home().parent_path() / "synced-tidewick";
  fs::create_directories(real);
  fs::create_directory_symlink(real, configFolder());
  keychainToken(kCurrent, QStringLiteral("tok"));
  const AppModel& app = start();
  EXPECT_TRUE(app.lastError().isEmpty()) << app.lastError().toStdString();
  EXPECT_TRUE(fs::is_symlink(configFolder()));
  EXPECT_NE(readFile(real / "agent.json").find("\"token\": \"tok\""), std::string::npos);
}

// Legacy values are copied only for keys the standard suite lacks. keepAwake false and the account
// name come across, while the current lastLocationId wins over the legacy one.
TEST_F(StartUpTest, LegacyPreferencesAreCarriedOverOnceWithoutOverwriting) {
  legacyValues()[QStringLiteral("keepAwake")] = PlistValue{false};
  legacyValues()[QStringLiteral("lastLocationId")] = PlistValue{QStringLiteral("legacy-location")};
  legacyValues()[QStringLiteral("lastAccountName")] = PlistValue{QStringLiteral("Legacy Co")};
  standardValues()[QStringLiteral("lastLocationId")] = PlistValue{QStringLiteral("current-location")};
  AppModel& app = start();
  EXPECT_FALSE(app.keepAwake());
  EXPECT_EQ(standardValues().at(QStringLiteral("keepAwake")), PlistValue{false});
  EXPECT_EQ(app.lastLocationId(), QStringLiteral("current-location"));
  EXPECT_EQ(app.accountName(), QStringLiteral("Legacy Co"));
  EXPECT_EQ(legacyValues().size(), 3u);  // the legacy suite is only read

  // A key removed later is not copied again.
  standardValues().erase(QStringLiteral("lastAccountName"));
  // The second start finds the key missing but does not copy it again, although the legacy suite
  // still holds it.
  EXPECT_EQ(start().accountName(), QString());
}

// A token found in the legacy suite's deviceToken preference pairs the Mac at start-up. After
// disconnect the keychain is empty, and a later start does not recover that legacy token again,
// even though the legacy suite still holds it unchanged.
TEST_F(StartUpTest, AnUnpairedMacStaysUnpairedWithALegacyTokenLeft) {
  legacyValues()[QStringLiteral("deviceToken")] = PlistValue{QStringLiteral("legacy-token")};
  start();
  ASSERT_EQ(access().token(), QStringLiteral("legacy-token"));
  model().disconnect();
  EXPECT_FALSE(model().paired());
  EXPECT_TRUE(keychain.items.empty());

  start();
  EXPECT_FALSE(model().paired());
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(legacyValues().at(QStringLiteral("deviceToken")), PlistValue{QStringLiteral("legacy-token")});
}

// While the legacy suite cannot be opened, start-up copies nothing and keepAwake keeps its
// default. Once the suite opens, the next start does copy it.
TEST_F(StartUpTest, AnUnopenableLegacySuiteCopiesNothingAndIsTriedAgainLater) {
  legacyValues()[QStringLiteral("keepAwake")] = PlistValue{false};
  preferences.unopenable.insert(kLegacy);
  EXPECT_TRUE(start().keepAwake());
  preferences.unopenable.clear();
  EXPECT_FALSE(start().keepAwake());
}

// Raw titles convert exactly: a title that differs only in case gives no section.
TEST(MacSettingsSectionRaw, TitlesConvertExactly) {
  EXPECT_EQ(fromRaw<MacSettingsSection>(u"Help & Support"), MacSettingsSection::support);
  EXPECT_EQ(fromRaw<MacSettingsSection>(u"help & support"), std::nullopt);
  EXPECT_EQ(fromRaw<MacSettingsSection>(u"Connection"), MacSettingsSection::connection);
  EXPECT_EQ(toRaw(MacSettingsSection::account), QStringLiteral("Account"));
  EXPECT_EQ(toRaw(MacSettingsSection::preferences), QStringLiteral("Preferences"));
}

// An empty string stays an empty QString, while a non-string value (7) or null gives nullopt.
// hasLocationNameField records that the member is present even when it is null, and is false when
// the member is missing.
TEST(CRMAccountDetailsTest, ReadsStringsAndTheLocationNameMember) {
  const CRMAccountDetails details(tidewick::Json::parse(
      R"({"agency_name":"","agency_logo_url":7,"location_name":null,"marketplace_plan_name":"Pro",)"
      R"("marketplace_status_label":"Active"})"));
  EXPECT_EQ(details.agencyName, QString());
  EXPECT_EQ(details.agencyLogoURL, std::nullopt);
  EXPECT_EQ(details.locationName, std::nullopt);
  EXPECT_TRUE(details.hasLocationNameField);
  EXPECT_EQ(details.planName, QStringLiteral("Pro"));
  EXPECT_EQ(details.marketplaceStatus, QStringLiteral("Active"));
  EXPECT_FALSE(CRMAccountDetails(tidewick::Json::object()).hasLocationNameField);
}

// marketplaceURL is made only when conversations_url is exactly https, host, /v2/location/, the
// same location_id, then /conversations/conversations. The result keeps scheme, host and id and
// ends in /integration instead. Example: .../location/AbCd...789/conversations/conversations gives
// .../location/AbCd...789/integration.
TEST(CRMAccountDetailsTest, MarketplaceURLOnlyFromTheLocationsConversationsPage) {
  const std::string id = "AbCdEfGhIj0123456789";
  const std::string page = "https://crm.example/v2/location/" + id + "/conversations/conversations";
  struct Case {
    std::string locationId;
    std::string url;
    std::optional<QString> result;
  };
  // Refused: any query, fragment or trailing slash; the 19-character id even though the path
  // matches it; an id with a trailing "-"; an upper-case scheme; http; an explicit port; a user
  // part; and a different last path segment.
  const Case cases[] = {
      {id, page, QString::fromStdString("https://crm.example/v2/location/" + id + "/integration")},
      {id, page + "?tab=1", std::nullopt},
      {id, page + "#x", std::nullopt},
      {id, page + "/", std::nullopt},
      {id.substr(1), "https://crm.example/v2/location/" + id.substr(1) + "/conversations/conversations", std::nullopt},
      {id + "-", "https://crm.example/v2/location/" + id + "-/conversations/conversations", std::nullopt},
      {id, "HTTPS://crm.example/v2/location/" + id + "/conversations/conversations", std::nullopt},
      {id, "http://crm.example/v2/location/" + id + "/conversations/conversations", std::nullopt},
      {id, "https://crm.example:8443/v2/location/" + id + "/conversations/conversations", std::nullopt},
      {id, "https://u@crm.example/v2/location/" + id + "/conversations/conversations", std::nullopt},
      {id, "https://crm.example/v2/location/" + id + "/conversations/other", std::nullopt},
  };
  for (const Case& c : cases) {
    const CRMAccountDetails details(tidewick::Json{{"location_id", c.locationId}, {"conversations_url", c.url}});
    // URLs are compared as strings, so an unset URL and nullopt compare equal.
    EXPECT_EQ(details.marketplaceURL ? std::optional<QString>(details.marketplaceURL->toString()) : std::nullopt,
              c.result)
        << c.url;
  }
}

class ModelTest : public AppModelFixture {};

// Only the event's active flag changes between the two checks. An inactive send_unconfirmed event
// raises neither issue; an active one raises both the send issue and the sync issue.
TEST_F(ModelTest, SendIssueNeedsAnActiveSendUnconfirmedEvent) {
  start();
  DiagnosticEvent event{QStringLiteral("send_unconfirmed"), 1, 2, 1, false, 2};
  access().setDiagnosticEvents(std::vector{event});
  EXPECT_FALSE(model().hasRecentSendIssue());
  EXPECT_FALSE(model().hasConversationSyncIssue());
  event.active = true;
  access().setDiagnosticEvents(std::vector{event});
  EXPECT_TRUE(model().hasRecentSendIssue());
  EXPECT_TRUE(model().hasConversationSyncIssue());
}

// needsAttention is true for missing disk permission, any unreadable message or receipt error
// above zero, unavailable sync counts, past_due or pending billing, and a non-empty last error.
// Counts of zero and active billing do not raise it.
TEST_F(ModelTest, AttentionFollowsPermissionsSyncIssuesBillingAndErrors) {
  start();
  access().setPermissions(kNoDisk);
  EXPECT_TRUE(model().needsAttention());
  access().setPermissions(kReady);
  EXPECT_FALSE(model().needsAttention());
  access().setUnreadable(0);
  access().setReceiptErrors(0);
  EXPECT_FALSE(model().needsAttention());
  access().setUnreadable(1);
  EXPECT_TRUE(model().needsAttention());
  access().setUnreadable(std::nullopt);
  access().setReceiptErrors(2);
  EXPECT_TRUE(model().needsAttention());
  access().setReceiptErrors(std::nullopt);
  access().setSyncCountsUnavailable(true);
  EXPECT_TRUE(model().needsAttention());
  access().setSyncCountsUnavailable(false);
  for (const char* billing : {"past_due", "pending"}) {
    access().setBillingStatus(QString::fromUtf8(billing));
    EXPECT_TRUE(model().needsAttention()) << billing;
  }
  access().setBillingStatus(QStringLiteral("active"));
  EXPECT_FALSE(model().needsAttention());
  access().setLastError(QStringLiteral("x"));
  EXPECT_TRUE(model().needsAttention());
}

// When paired, setKeepAwake opens and closes the activity and stores the preference. Two reasons
// were recorded, one from start-up and one from setKeepAwake(true), and updateSleepAssertion while
// the activity is open adds none. Disconnect closes it.
TEST_F(ModelTest, KeepAwakeFollowsThePreferenceAndThePairing) {
  keychainToken(kCurrent, QStringLiteral("tok"));
  AppModel& app = start();
  EXPECT_EQ(keepAwake.active(), 1);
  app.setKeepAwake(false);
  EXPECT_EQ(keepAwake.active(), 0);
  EXPECT_EQ(standardValues().at(QStringLiteral("keepAwake")), PlistValue{false});
  app.setKeepAwake(true);
  EXPECT_EQ(keepAwake.active(), 1);
  app.updateSleepAssertion();
  EXPECT_EQ(keepAwake.reasons.size(), 2);  // an open activity is not opened again
  app.disconnect();
  EXPECT_EQ(keepAwake.active(), 0);
}

// A failed register sets the error text and leaves launch-at-login off. A successful one clears
// the error, and turning it off unregisters once.
TEST_F(ModelTest, LoginItemChangesAndFailures) {
  AppModel& app = start();
  loginItem.registerFails = true;
  app.setLaunchAtLogin(true);
  EXPECT_EQ(app.lastError(), QStringLiteral("Could not change startup. Keep Tidewick in Applications and try again."));
  EXPECT_FALSE(app.launchAtLogin());
  loginItem.registerFails = false;
  app.setLaunchAtLogin(true);
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_TRUE(app.launchAtLogin());
  app.setLaunchAtLogin(false);
  EXPECT_FALSE(app.launchAtLogin());
  EXPECT_EQ(loginItem.unregisterCalls, 1);

  access().setLastError(QStringLiteral("old"));
  app.setLaunchAtLogin(false);  // not enabled: nothing to undo
  EXPECT_EQ(loginItem.unregisterCalls, 1);
  EXPECT_EQ(app.lastError(), QString());
}

// Setting the same pairing code twice emits the change signal once.
TEST_F(ModelTest, ChangeSignalsFireOnlyOnChange) {
  AppModel& app = start();
  int changes = 0;
  QObject::connect(&app, &AppModel::pairingCodeChanged, [&] { ++changes; });
  app.setPairingCode(QStringLiteral("123"));
  app.setPairingCode(QStringLiteral("123"));
  EXPECT_EQ(changes, 1);
}

// A paired start schedules at least one timer. shutdown cancels exactly one of them and closes the
// activity. A second shutdown, or updateSleepAssertion afterwards, neither reschedules the poll
// nor changes the count.
TEST_F(ModelTest, ShutdownRunsOnceAndStopsThePollAndTheActivity) {
  keychainToken(kCurrent, QStringLiteral("tok"));
  AppModel& app = start();
  const auto timers = clock.pending();
  EXPECT_GE(timers, 1u);
  app.shutdown();
  EXPECT_EQ(clock.pending(), timers - 1);
  EXPECT_EQ(keepAwake.active(), 0);
  app.shutdown();
  app.updateSleepAssertion();  // the preference still holds; shutting down does not change it
  EXPECT_EQ(clock.pending(), timers - 1);
}

// Disconnect sends one POST with an empty body to /v1/devices/unpair under the current base,
// bearing the token. It then clears the keychain including the legacy item, the statuses, pairing
// code, error and account name with its preference, moves the settings section to connection, and
// resets the base. It also deletes agent.json, the sync settings and the review and support files,
// but keeps lastLocationId and messages-setup.json.
TEST_F(ModelTest, UnpairingForgetsThePairingAndTellsTheService) {
  keychainToken(kCurrent, QStringLiteral("tok"));
  keychainToken(kLegacy, QStringLiteral("old"));
  standardValues()[QStringLiteral("lastAccountName")] = PlistValue{QStringLiteral("Co")};
  standardValues()[QStringLiteral("lastLocationId")] = PlistValue{QStringLiteral("loc")};
  AppModel& app = start();
  app.setSettingsSection(MacSettingsSection::account);
  writeFile(configFolder() / "conversation-sync.json", "{}");
  for (const char* name : {"review.sqlite", "review.sqlite-wal", "support.sqlite", "agent.log", "support-context.json",
                           "messages-setup.json"}) {
    writeFile(configFolder() / name, "x");
  }
  app.setPairingCode(QStringLiteral("12"));
  access().setLastError(QStringLiteral("old error"));

  app.disconnect();
  // Exactly one request: the unpair call is the only HTTPS traffic in this test.
  ASSERT_EQ(https.requests.size(), 1u);
  const auto& request = https.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, QUrl(app.cloudBase() + QStringLiteral("/v1/devices/unpair")));
  EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_TRUE(request.body.isEmpty());

  EXPECT_FALSE(app.paired());
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(app.status(), QStringLiteral("Not paired"));
  EXPECT_EQ(app.diagnosticsStatus(), QStringLiteral("Not paired"));
  EXPECT_EQ(app.incidentStatus(), QStringLiteral("Not paired"));
  EXPECT_EQ(app.settingsSection(), MacSettingsSection::connection);
  EXPECT_EQ(app.pairingCode(), QString());
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_EQ(app.accountName(), QString());
  EXPECT_FALSE(standardValues().contains(QStringLiteral("lastAccountName")));
  EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc"));  // kept, with its preference
  EXPECT_TRUE(standardValues().contains(QStringLiteral("lastLocationId")));
  EXPECT_EQ(app.cloudBase(), DeviceSession::canonicalCloudBase);
  EXPECT_FALSE(fs::exists(configFolder() / "agent.json"));
  EXPECT_FALSE(fs::exists(configFolder() / "conversation-sync.json"));
  for (const char* name :
       {"review.sqlite", "review.sqlite-wal", "support.sqlite", "agent.log", "support-context.json"}) {
    EXPECT_FALSE(fs::exists(configFolder() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(configFolder() / "messages-setup.json"));  // not the location's data
}

// Without a token, disconnect sends no request but still sets the unpaired status.
TEST_F(ModelTest, UnpairingWithoutATokenSendsNothing) {
  AppModel& app = start();
  app.disconnect();
  EXPECT_TRUE(https.requests.empty());
  EXPECT_EQ(app.status(), QStringLiteral("Not paired"));
}

// A reset that deletes nothing leaves an earlier error in place.
TEST_F(ModelTest, LocalDataResetWithNothingToDeleteKeepsTheError) {
  start();
  access().setLastError(QStringLiteral("earlier"));
  access().clearLocalReviewData();
  EXPECT_EQ(model().lastError(), QStringLiteral("earlier"));
}

// A file that cannot be deleted sets the error, yet the reset still removes the other files.
TEST_F(ModelTest, LocalDataResetReportsAFileItCannotDelete) {
  start();
  fs::create_directories(configFolder() / "agent.log" / "inside");  // a folder unlink cannot remove
  writeFile(configFolder() / "review.sqlite", "x");
  access().clearLocalReviewData();
  EXPECT_EQ(model().lastError(), QStringLiteral("Couldn’t clear the previous connection’s local data."));
  EXPECT_FALSE(fs::exists(configFolder() / "review.sqlite"));
}

// The setup page is opened at the current base plus /setup, and opening it clears the last error.
TEST_F(ModelTest, SetupPageOpensUnderTheCurrentBase) {
  AppModel& app = start();
  access().setLastError(QStringLiteral("x"));
  app.openSetupPage();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(DeviceSession::canonicalCloudBase + QStringLiteral("/setup")));
  EXPECT_EQ(app.lastError(), QString());
}

// openConversations ignores an empty URL and the file, custom-scheme and http URLs; only the https
// one is handed to the workspace.
TEST_F(ModelTest, ConversationsPageOpensOnlyAnHttpsURL) {
  AppModel& app = start();
  for (const char* url : {"", "file:///etc/passwd", "tidewick://review", "http://crm.example/c"}) {
    access().setConversationsURL(QString::fromUtf8(url));
    app.openConversations();
  }
  EXPECT_TRUE(workspace.requests.empty());
  access().setConversationsURL(QStringLiteral("https://crm.example/c"));
  app.openConversations();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(QStringLiteral("https://crm.example/c")));
}

}  // namespace

namespace {

// Every test here starts paired on location loc-a, with the agent answering a count query with a
// pending count, an unreadable count, a receipt error count and one active send_unconfirmed event.
class PendingCountTest : public AppModelFixture {
 protected:
  PendingCountTest() {
    agent.answer(
        R"({"count":4,"unreadable_count":2,"receipt_report_errors":1,"events":[)"
        R"({"code":"send_unconfirmed","first_at":1,"last_at":2,"count":1,"active":true,"recovered_at":null}]})");
    keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
    standardValues()[QStringLiteral("lastLocationId")] = platform::PlistValue{QStringLiteral("loc-a")};
  }
  // Spins the event loop until no count refresh is in flight; false means the wait timed out.
  bool settled() {
    return spinUntil([&] { return !access().reviewCountRefreshing(); });
  }
  // The count queries run so far, as their argument lines; the poll's
  // incident uploads run the agent too.
  std::vector<std::string> countRuns() const {
    std::vector<std::string> runs;
    for (const std::string& line : agent.runs()) {
      if (line.starts_with("review count")) runs.push_back(line);
    }
    return runs;
  }
  int calls() const { return static_cast<int>(countRuns().size()); }

  // Answers `review count` from its reply file.
  RecordingAgent agent{fs::path(bundle().toStdString())};
};

TEST_F(PendingCountTest, AnswersFillTheCountsAndFailuresMarkThemUnknown) {
  // The poll queries once right away, passing the saved location as the argument.
  AppModel& app = start();  // the poll asks at once
  ASSERT_TRUE(settled());
  EXPECT_EQ(countRuns(), std::vector<std::string>{"review count loc-a"});
  EXPECT_EQ(app.pendingReviewCount(), 4);
  EXPECT_EQ(app.unreadableMessageCount(), 2);
  EXPECT_EQ(app.receiptReportErrorCount(), 1);
  EXPECT_TRUE(app.hasRecentSendIssue());
  EXPECT_FALSE(app.syncCountsUnavailable());

  // The agent's next answer is an empty object with 1 as its second argument, which the test
  // expects the model to treat as a failed query.
  agent.answer("{}", 1);
  // Three seconds is one poll tick; the waits in the next tests use multiples of it.
  clock.advance(3s);
  ASSERT_TRUE(spinUntil([&] { return app.syncCountsUnavailable(); }));
  EXPECT_EQ(app.pendingReviewCount(), 4);  // kept
  // The unreadable and receipt counts and the events become unknown, so the send issue clears,
  // while the pending count keeps its last value.
  EXPECT_EQ(app.unreadableMessageCount(), std::nullopt);
  EXPECT_EQ(app.receiptReportErrorCount(), std::nullopt);
  EXPECT_EQ(access().diagnosticEvents(), std::nullopt);
  EXPECT_FALSE(app.hasRecentSendIssue());
}

TEST_F(PendingCountTest, OneQueryAtATime) {
  agent.hold();
  start();
  // Nine seconds is three ticks. The held query is still running, so none of those ticks starts
  // another.
  clock.advance(9s);  // three ticks while the first query waits
  agent.release();
  ASSERT_TRUE(settled());
  EXPECT_EQ(calls(), 1);
}

// Without a saved location, no query runs even after two ticks.
TEST_F(PendingCountTest, NoQueryWhenUnpairedOrWithoutALocation) {
  standardValues().erase(QStringLiteral("lastLocationId"));
  start();
  clock.advance(6s);
  EXPECT_FALSE(access().reviewCountRefreshing());
  // Gives any stray asynchronous run 300 ms to appear before the count is checked.
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(calls(), 0);
}

// A query answered after disconnect, or after the location changed, is dropped. The counts stay at
// their defaults and are not marked unavailable.
TEST_F(PendingCountTest, AnswersForAnEarlierPairingOrLocationAreDropped) {
  for (const bool unpair : {true, false}) {
    SCOPED_TRACE(unpair ? "unpaired" : "location changed");
    // The token is seeded again in each pass, because the unpair pass clears the keychain.
    keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
    agent.hold();
    AppModel& app = start();
    ASSERT_TRUE(access().reviewCountRefreshing());
    if (unpair) {
      app.disconnect();
    } else {
      access().setLastLocationId(QStringLiteral("loc-b"));
    }
    agent.release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(app.pendingReviewCount(), 0);
    EXPECT_EQ(app.unreadableMessageCount(), std::nullopt);
    EXPECT_EQ(access().diagnosticEvents(), std::nullopt);
    EXPECT_FALSE(app.syncCountsUnavailable());
  }
}

}  // namespace

namespace {

// Every test here starts paired on location loc-b. The helpers write, name and read back the
// conversation sync settings file.
class SyncSettingsTest : public AppModelFixture {
 protected:
  SyncSettingsTest() {
    keychainToken(QStringLiteral("com.corviworks.tidewick"), QStringLiteral("tok"));
    standardValues()[QStringLiteral("lastLocationId")] = platform::PlistValue{QStringLiteral("loc-b")};
  }
  fs::path file() const { return configFolder() / "conversation-sync.json"; }
  void stored(const ConversationSyncSettings& settings) { writeFile(file(), settings.encode().toStdString()); }
  std::optional<ConversationSyncSettings> onDisk() const { return readConversationSyncSettings(file()); }
};

TEST_F(SyncSettingsTest, ModeChangesFollowTheRules) {
  using Mode = ConversationSyncMode;
  struct Case {
    const char* name;
    std::optional<ConversationSyncSettings> before;
    Mode pick;
    std::optional<ConversationSyncSettings> after;  // on disk and held
  };
  // The fake clock's starting time, stamped as the mode-change time when a mode is picked.
  const std::int64_t now = platform::FakeClock::kStart;
  // Picking review with no file writes nothing. Picking both writes loc-b, both, now and no
  // contact creation. Going from inbound to outbound keeps the contacts time 7 and restamps the
  // mode with now, while going to review drops contacts. Picking the same mode leaves the file
  // untouched, old time 5 included.
  const Case cases[] = {
      {"no file, review", std::nullopt, Mode::review, std::nullopt},
      {"no file, both", std::nullopt, Mode::both,
       ConversationSyncSettings{QStringLiteral("loc-b"), Mode::both, now, {}}},
      {"inbound to outbound keeps contacts", ConversationSyncSettings{QStringLiteral("loc-b"), Mode::inbound, 5, 7},
       Mode::outbound, ConversationSyncSettings{QStringLiteral("loc-b"), Mode::outbound, now, 7}},
      {"inbound to review drops contacts", ConversationSyncSettings{QStringLiteral("loc-b"), Mode::inbound, 5, 7},
       Mode::review, ConversationSyncSettings{QStringLiteral("loc-b"), Mode::review, now, {}}},
      {"same mode", ConversationSyncSettings{QStringLiteral("loc-b"), Mode::inbound, 5, 7}, Mode::inbound,
       ConversationSyncSettings{QStringLiteral("loc-b"), Mode::inbound, 5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(configFolder());
    if (c.before) stored(*c.before);
    AppModel& app = start();
    app.setConversationSyncMode(c.pick);
    EXPECT_EQ(onDisk(), c.after);
    EXPECT_EQ(access().syncSettings(), c.after);
    // createsMissingContacts reports whether the settings held in memory carry a contact creation
    // time.
    EXPECT_EQ(app.createsMissingContacts(), c.after && c.after->createContactsSince.has_value());
  }
}

// Settings saved for loc-a are ignored on loc-b, so the model shows review with no contact
// creation. Turning contacts on in review mode writes nothing, so the loc-a file stays. A mode
// pick replaces it with loc-b settings stamped with the start time.
TEST_F(SyncSettingsTest, SettingsOfAnotherLocationAreIgnoredThenReplaced) {
  stored({QStringLiteral("loc-a"), ConversationSyncMode::both, 5, 7});
  AppModel& app = start();
  EXPECT_EQ(app.conversationSyncMode(), ConversationSyncMode::review);
  EXPECT_FALSE(app.createsMissingContacts());
  app.setCreatesMissingContacts(true);
  EXPECT_EQ(onDisk()->locationId, QStringLiteral("loc-a"));
  app.setConversationSyncMode(ConversationSyncMode::inbound);
  EXPECT_EQ(onDisk(), (ConversationSyncSettings{QStringLiteral("loc-b"), ConversationSyncMode::inbound,
                                                platform::FakeClock::kStart, std::nullopt}));
}

// Contact creation cannot be turned on in review mode. After reloading outbound and advancing the
// clock 10 ms, turning it on stamps kStart + 10, and turning it off clears the stamp. Once the
// token is gone, neither setter changes the file.
TEST_F(SyncSettingsTest, ContactCreationSwitchesOnlyOutsideReviewWhilePaired) {
  stored({QStringLiteral("loc-b"), ConversationSyncMode::review, 5, std::nullopt});
  AppModel& app = start();
  app.setCreatesMissingContacts(true);
  EXPECT_FALSE(app.createsMissingContacts());

  stored({QStringLiteral("loc-b"), ConversationSyncMode::outbound, 5, std::nullopt});
  access().loadConversationSyncMode();
  clock.advance(10ms);
  app.setCreatesMissingContacts(true);
  EXPECT_EQ(onDisk(), (ConversationSyncSettings{QStringLiteral("loc-b"), ConversationSyncMode::outbound, 5,
                                                platform::FakeClock::kStart + 10}));
  app.setCreatesMissingContacts(false);
  EXPECT_EQ(onDisk(), (ConversationSyncSettings{QStringLiteral("loc-b"), ConversationSyncMode::outbound, 5, {}}));

  access().setToken(std::nullopt);
  app.setCreatesMissingContacts(true);
  app.setConversationSyncMode(ConversationSyncMode::both);
  EXPECT_EQ(onDisk()->mode, ConversationSyncMode::outbound);
  EXPECT_FALSE(onDisk()->createContactsSince);
}

// A failed write sets the error and keeps review mode. After the folder exists, the same pick
// succeeds and clears the error.
TEST_F(SyncSettingsTest, AFailedSaveKeepsTheOldSettingsAndSaysSo) {
  keychain.items.clear();  // start unpaired, so no agent.json is made
  AppModel& app = start();
  fs::remove_all(configFolder());  // start-up wrote the Messages setup files there
  access().setToken(QStringLiteral("tok"));
  access().setLastLocationId(QStringLiteral("loc-b"));
  app.setConversationSyncMode(ConversationSyncMode::both);  // the folder is not there: the write fails
  EXPECT_EQ(app.lastError(), QStringLiteral("Could not save conversation sync. Try again."));
  EXPECT_EQ(app.conversationSyncMode(), ConversationSyncMode::review);
  fs::create_directories(configFolder());
  app.setConversationSyncMode(ConversationSyncMode::both);
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_EQ(app.conversationSyncMode(), ConversationSyncMode::both);
}

}  // namespace

namespace {

// The model on real preference files, as the app runs.
class PreferenceFilesTest : public AppModelFixture {
 protected:
  // Swaps the fixture's in-memory preferences for file-backed ones under home/.config.
  platform::Preferences& preferencesStore() override { return files_; }
  // The standard domain's plist file in that folder.
  fs::path domainFile() const { return config() / "com.corviworks.tidewick.plist"; }
  fs::path config() const { return home() / ".config"; }

 private:
  // Rooted at the same folder that config() returns.
  platform::FilePreferences files_{QString::fromStdString((home() / ".config").string())};
};

// One setting of a later build nested past the reader's limit, beside the
// user's choices: a start reads the domain and writes it back.
TEST_F(PreferenceFilesTest, AStartKeepsTheChoicesBesideAnUnreadableValueAndKeepsTheFileAside) {
  // Seventy nested empty arrays, opened and then closed.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  // The user's choices sit on both sides of the unreadable value, so the test shows that the
  // reader keeps going past it.
  const std::string damaged =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>keepAwake</key><false/>"
      "<key>cloudBase</key><string>https://127.0.0.1:8443</string>"
      "<key>futureSetting</key>" +
      deep +
      "<key>lastLocationId</key><string>loc-1</string>"
      "<key>installsTidewickUpdatesAutomatically</key><false/>"
      "</dict></plist>\n";
  writeFile(domainFile(), damaged);

  // All three choices are read back, including the loopback base, which is on the approved list.
  const AppModel& app = start();
  EXPECT_FALSE(app.keepAwake());
  EXPECT_EQ(app.cloudBase(), QStringLiteral("https://127.0.0.1:8443"));
  EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc-1"));

  // Collects files named after the domain with a ".damaged-" suffix; exactly one must exist, and
  // it must hold the original bytes.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(config())) {
    if (entry.path().filename().string().starts_with("com.corviworks.tidewick.plist.damaged-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u) << "the start wrote the domain, keeping the damaged file aside";
  EXPECT_EQ(readFile(aside.front()), damaged);
  // A fresh reader over the same folder checks what start-up wrote. All four user choices survive
  // the rewrite.
  const auto written =
      platform::FilePreferences(QString::fromStdString(config().string())).domain(platform::kPreferencesDomain);
  EXPECT_EQ(written->value(QStringLiteral("keepAwake")), PlistValue{false});
  EXPECT_EQ(written->value(QStringLiteral("cloudBase")), PlistValue{QStringLiteral("https://127.0.0.1:8443")});
  EXPECT_EQ(written->value(QStringLiteral("lastLocationId")), PlistValue{QStringLiteral("loc-1")});
  EXPECT_EQ(written->value(QStringLiteral("installsTidewickUpdatesAutomatically")), PlistValue{false});
}

}  // namespace
