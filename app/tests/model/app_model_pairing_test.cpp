// Pairing by code against the cloud stand-in, and pairing links.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/tests/helpers/cloud_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/sync_settings_files.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::PlistValue;
using testkit::Reply;

// kUnreachable covers no reply, or a body that does not parse into a usable object. kNotConfirmed
// covers replies that parse but do not pair. kBadCode is only for a 400 whose error is bad_code.
const QString kUnreachable = QStringLiteral("Could not reach Tidewick.");
const QString kNotConfirmed = QStringLiteral("Tidewick couldn\u2019t confirm pairing. Check the app in your CRM.");
const QString kBadCode = QStringLiteral("Get a new pairing code from your CRM.");
const QString kKeychainFailed = QStringLiteral("Tidewick could not store the connection securely.");
const QString kUnapproved = QStringLiteral("This pairing link is not from an approved Tidewick service.");
const std::string kPair = "/v1/devices/pair";

// Looks up the "device-token" item under kService. It returns nullopt when the item is absent, so
// a missing token is not confused with an empty one.
std::optional<QString> storedToken(platform::FakeKeychain& keychain) {
  const auto found = keychain.items.find({kService, QStringLiteral("device-token")});
  if (found == keychain.items.end()) return std::nullopt;
  return QString::fromUtf8(found->second);
}

class PairingTest : public CloudModelFixture {};

TEST_F(PairingTest, EveryOutcomeOfAPairRequest) {
  struct Case {
    const char* name;
    Reply reply;
    QString lastError;  // empty: paired
  };
  // Pairing needs status 200, an object, ok as true or the number 1 (not the string "true"), and a
  // string token. HTML, empty, a bare JSON string and a non-JSON 400 count as unreachable, while
  // an array counts as not confirmed. bad_code matters only on a 400: on a 200 or a 500 it gives
  // kNotConfirmed.
  const Case cases[] = {
      {"no response", Reply::dropped(), kUnreachable},
      {"HTML body", Reply::json("<html>busy</html>"), kUnreachable},
      {"empty body", Reply::json(""), kUnreachable},
      {"bare string", Reply::json(R"("tok")"), kUnreachable},
      {"non-JSON 400", Reply::json("bad_code", 400), kUnreachable},
      {"200 without token", Reply::json(R"({"ok":true})"), kNotConfirmed},
      {"token not a string", Reply::json(R"({"ok":true,"token":7})"), kNotConfirmed},
      {"ok false", Reply::json(R"({"ok":false,"token":"t"})"), kNotConfirmed},
      {"ok missing", Reply::json(R"({"token":"t"})"), kNotConfirmed},
      {"ok a string", Reply::json(R"({"ok":"true","token":"t"})"), kNotConfirmed},
      {"201", Reply::json(R"({"ok":true,"token":"t"})", 201), kNotConfirmed},
      {"array", Reply::json(R"([{"ok":true,"token":"t"}])"), kNotConfirmed},
      {"400 bad_code", Reply::json(R"({"ok":false,"error":"bad_code"})", 400), kBadCode},
      {"400 other error", Reply::json(R"({"ok":false,"error":"expired"})", 400), kNotConfirmed},
      {"400 without error", Reply::json(R"({"ok":false})", 400), kNotConfirmed},
      {"bad_code on a 200", Reply::json(R"({"ok":false,"error":"bad_code"})"), kNotConfirmed},
      {"bad_code on a 500", Reply::json(R"({"error":"bad_code"})", 500), kNotConfirmed},
      {"paired", Reply::json(R"({"ok":true,"token":"t"})"), QString()},
      {"ok as the number 1", Reply::json(R"({"ok":1,"token":"t"})"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the keychain each case lets storedToken show that a failure stored nothing.
    keychain.items.clear();
    cloud.script("POST", kPair, c.reply);
    // The server keeps requests across cases, so counts are compared with this snapshot.
    const std::size_t before = sent("POST", kPair);
    AppModel& app = startSettled();
    ASSERT_TRUE(pair(QStringLiteral("123456")));
    // Qt sends a request again on a connection that closed before any reply.
    if (c.reply.drop) {
      // For a dropped reply, only "more than before" is checked.
      EXPECT_GT(sent("POST", kPair), before);
    } else {
      EXPECT_EQ(sent("POST", kPair), before + 1);
    }
    EXPECT_EQ(app.lastError(), c.lastError);
    EXPECT_FALSE(app.isPairing());
    EXPECT_FALSE(access().pairingInFlight());
    // An empty expected error marks the cases that pair.
    if (c.lastError.isEmpty()) {
      EXPECT_EQ(storedToken(keychain), QStringLiteral("t"));
      EXPECT_EQ(app.status(), QStringLiteral("Connecting…"));
      EXPECT_TRUE(app.showPairSuccess());
      EXPECT_EQ(app.pairingCode(), QString());
    } else {
      // A failure changes nothing; the status waits for the next refresh.
      EXPECT_FALSE(app.paired());
      EXPECT_EQ(storedToken(keychain), std::nullopt);
      EXPECT_EQ(app.status(), QStringLiteral("Pairing…"));
      EXPECT_FALSE(app.showPairSuccess());
      EXPECT_EQ(app.pairingCode(), QStringLiteral("123456"));
      // A failed pairing writes no agent configuration.
      EXPECT_FALSE(fs::exists(configFolder() / "agent.json"));
    }
  }
}

// Tokens that could not go into a header line as they are, or that the agent
// would refuse: the reply counts as malformed, and nothing keeps or sends them.
TEST_F(PairingTest, ATokenThatIsNoBearerTokenFailsThePairingAndGoesNowhere) {
  struct Case {
    const char* name;
    std::string token;  // as the reply's JSON string holds it
    bool pairs;
  };
  // Accepted tokens hold only visible ASCII characters, at least 1 and at most 4,096 bytes. 4,096
  // bytes pairs and 5,000 does not. Spaces, tabs, NUL, CR/LF, non-ASCII characters and the empty
  // token all fail.
  const Case cases[] = {
      {"CR/LF", "t\r\nX-Injected: 1", false},
      {"a space", "t t", false},
      {"a NUL", std::string("t\0t", 3), false},
      {"a tab", "t\tt", false},
      {"beyond ASCII", "t\u00e9", false},
      {"5,000 bytes", std::string(5000, 't'), false},
      {"empty", "", false},
      {"4,096 bytes", std::string(4096, 't'), true},
      {"every visible character", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
  };
  // Account refreshes get a reply, so a stored token would be seen sending requests within the
  // minute.
  cloud.script("GET", "/v1/devices/me", Reply::json(R"({"ok":true,"online":true})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain.items.clear();
    // Removing the config folder makes the agent.json check reflect only this case.
    fs::remove_all(configFolder());
    cloud.script("POST", kPair, Reply::json(tidewick::Json{{"ok", true}, {"token", c.token}}.dump()));
    AppModel& app = startSettled();
    // Only requests after this index can carry the newly received token.
    const std::size_t before = cloud.requests().size();
    ASSERT_TRUE(pair(QStringLiteral("123456")));
    // The banner, then the refreshes of the next minute.
    clock.advance(60s);
    const auto tokenSent = [&] {
      const auto requests = cloud.requests();
      return std::any_of(requests.begin() + std::ptrdiff_t(before), requests.end(),
                         [&c](const testkit::ReceivedRequest& request) {
                           return request.header("Authorization") == "Bearer " + c.token;
                         });
    };
    // Cases that should pair get up to 20 s to show the token. Cases that should not pair only
    // need 500 ms to show its absence.
    EXPECT_EQ(spinUntil(tokenSent, c.pairs ? 20s : 500ms), c.pairs);

    EXPECT_EQ(app.paired(), c.pairs);
    if (!c.pairs) {
      EXPECT_EQ(app.lastError(), kNotConfirmed);
      EXPECT_EQ(storedToken(keychain), std::nullopt);
      EXPECT_FALSE(fs::exists(configFolder() / "agent.json"));
    }
    // No request at all may carry an X-Injected header, so the CR/LF token never split into a
    // header line.
    for (const auto& request : cloud.requests()) EXPECT_EQ(request.header_count("X-Injected"), 0u) << request.target;
  }
}

TEST_F(PairingTest, TheCodeIsSentWithoutAnyWhitespaceAndTheMacsName) {
  cloud.script("POST", kPair, Reply::json(R"({"ok":false,"error":"bad_code"})", 400));
  startSettled();
  // Spaces, a newline, a tab and the no-break space are all removed, leaving "123456".
  ASSERT_TRUE(pair(QStringLiteral(" 12 3\n4\t56\u00a0 ")));
  const auto requests = cloud.requests("POST", kPair);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(tidewick::Json::parse(requests[0].body),
            tidewick::Json::parse(R"({"code":"123456","label":"Front Desk Mac"})"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
}

// A code that is only whitespace sends nothing and clears the earlier error. Instead it opens the
// service's /setup page through the workspace.
TEST_F(PairingTest, AnEmptyCodeOpensTheSetupPageAndSendsNothing) {
  AppModel& app = startSettled();
  access().setLastError(QStringLiteral("earlier"));
  ASSERT_TRUE(pair(QStringLiteral(" \n\t ")));
  EXPECT_EQ(sent("POST", kPair), 0u);
  EXPECT_FALSE(app.isPairing());
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_EQ(app.status(), QStringLiteral("Pairing…"));
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(base() + QStringLiteral("/setup")));
}

TEST_F(PairingTest, ASecondPairWhileOneIsOutSendsNothing) {
  // The 400 ms delay keeps the first pair in flight while a second one is tried.
  cloud.script("POST", kPair, Reply::delayed(400ms, Reply::json(R"({"ok":true,"token":"t"})")));
  AppModel& app = startSettled();
  app.setPairingCode(QStringLiteral("123456"));
  bool first = false;
  app.pair([&first] { first = true; });
  ASSERT_TRUE(access().pairingInFlight());
  access().setLastError(QStringLiteral("shown meanwhile"));
  // The second pair returns at once and clears the error shown meanwhile. The first pair keeps
  // running, and only one POST is ever sent.
  ASSERT_TRUE(await([&app](std::function<void()> done) { app.pair(std::move(done)); }));
  EXPECT_FALSE(first);
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_TRUE(app.isPairing());
  EXPECT_EQ(app.status(), QStringLiteral("Pairing…"));

  ASSERT_TRUE(spinUntil([&first] { return first; }));
  EXPECT_EQ(sent("POST", kPair), 1u);
  EXPECT_TRUE(app.paired());
  EXPECT_FALSE(app.isPairing());
}

// If the keychain write fails, nothing moves. The old token stays in memory, in the keychain and
// in agent.json, the location stays loc-1, and review.sqlite is kept.
TEST_F(PairingTest, AKeychainFailureKeepsThePreviousToken) {
  keychainToken(kService, QStringLiteral("old"));
  cloud.script("POST", kPair, Reply::json(R"({"ok":true,"token":"new","location_id":"loc-2"})"));
  standardValues()[QStringLiteral("lastLocationId")] = PlistValue{QStringLiteral("loc-1")};
  AppModel& app = startSettled();
  writeFile(configFolder() / "review.sqlite", "x");
  keychain.writesFail = true;
  ASSERT_TRUE(pair(QStringLiteral("123456")));
  EXPECT_EQ(app.lastError(), kKeychainFailed);
  EXPECT_EQ(access().token(), QStringLiteral("old"));
  EXPECT_EQ(storedToken(keychain), QStringLiteral("old"));
  EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc-1"));
  EXPECT_TRUE(fs::exists(configFolder() / "review.sqlite"));
  EXPECT_NE(readFile(configFolder() / "agent.json").find("\"old\""), std::string::npos);
  EXPECT_FALSE(app.showPairSuccess());
}

TEST_F(PairingTest, TheLocationDecidesWhetherTheLocalDataGoes) {
  struct Case {
    const char* name;
    std::optional<QString> recorded;
    const char* reply;
    const char* location;
    bool cleared;
  };
  // Local review data goes only when the reply names a non-empty location that differs from the
  // recorded one. A missing or empty location keeps the recorded loc-1. A first pairing records
  // its location without clearing anything.
  const Case cases[] = {
      {"first pairing", std::nullopt, R"({"ok":true,"token":"t","location_id":"loc-1"})", "loc-1", false},
      {"same location", QStringLiteral("loc-1"), R"({"ok":true,"token":"t","location_id":"loc-1"})", "loc-1", false},
      {"another location", QStringLiteral("loc-1"), R"({"ok":true,"token":"t","location_id":"loc-2"})", "loc-2", true},
      {"no location", QStringLiteral("loc-1"), R"({"ok":true,"token":"t"})", "loc-1", false},
      {"empty location", QStringLiteral("loc-1"), R"({"ok":true,"token":"t","location_id":""})", "loc-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain.items.clear();
    // Preferences are reset to only the cloud base, plus the recorded location when there is one,
    // so cases do not leak into each other.
    preferences.domains.clear();
    standardValues()[QStringLiteral("cloudBase")] = PlistValue{base()};
    if (c.recorded) standardValues()[QStringLiteral("lastLocationId")] = PlistValue{*c.recorded};
    cloud.script("POST", kPair, Reply::json(c.reply));
    writeFile(configFolder() / "review.sqlite", "x");
    const QString location = QString::fromUtf8(c.location);
    // The sync settings are written for the location expected after pairing, and the mode must
    // still read as both afterwards.
    writeConversationSyncSettings(configFolder() / "conversation-sync.json",
                                  {location, ConversationSyncMode::both, 5, std::nullopt});
    AppModel& app = startSettled();
    ASSERT_TRUE(pair(QStringLiteral("1")));
    ASSERT_TRUE(app.paired());
    EXPECT_EQ(app.lastLocationId(), location);
    EXPECT_EQ(standardValues().at(QStringLiteral("lastLocationId")), PlistValue{location});
    EXPECT_EQ(app.conversationSyncMode(), ConversationSyncMode::both);
    EXPECT_EQ(fs::exists(configFolder() / "review.sqlite"), !c.cleared);
  }
}

// Success replaces the keychain token and removes the older deviceToken and lastAccountName
// preferences. The account name stays empty until the next refresh. agent.json gets the token and
// the cloud base.
TEST_F(PairingTest, SuccessStoresThePairingAndRefreshesAfterTheBanner) {
  keychainToken(kService, QStringLiteral("old"));
  standardValues()[QStringLiteral("deviceToken")] = PlistValue{QStringLiteral("legacy")};
  standardValues()[QStringLiteral("lastAccountName")] = PlistValue{QStringLiteral("Old Co")};
  cloud.script("POST", kPair, Reply::json(R"({"ok":true,"token":"fresh","location_id":"loc-9"})"));
  cloud.script("GET", "/v1/devices/me", Reply::json(R"({"ok":true,"online":true,"account_name":"New Co"})"));
  AppModel& app = startSettled();
  int panels = 0;
  QObject::connect(&app, &AppModel::menuBarPanelRequested, &app, [&panels] { ++panels; });
  ASSERT_TRUE(pair(QStringLiteral("42")));  // no Messages database: the permissions are not ready

  EXPECT_EQ(access().token(), QStringLiteral("fresh"));
  EXPECT_EQ(storedToken(keychain), QStringLiteral("fresh"));
  EXPECT_FALSE(standardValues().contains(QStringLiteral("deviceToken")));
  EXPECT_FALSE(standardValues().contains(QStringLiteral("lastAccountName")));
  EXPECT_EQ(app.accountName(), QString());
  EXPECT_EQ(standardValues().at(QStringLiteral("cloudBase")), PlistValue{base()});
  const auto conf = tidewick::Json::parse(readFile(configFolder() / "agent.json"));
  EXPECT_EQ(conf.at("token"), "fresh");
  EXPECT_EQ(conf.at("cloudBase"), cloud.base());
  EXPECT_EQ(keepAwake.active(), 1);
  EXPECT_EQ(app.pairSuccessTick(), 1);
  EXPECT_EQ(panels, 1);  // at the start only: the permissions are not ready

  // This counts the start-up's refresh, made with the old token, so only later refreshes are
  // compared.
  const std::size_t before = sent("GET", "/v1/devices/me");  // the start-up's, with the old token
  // The success banner lasts 1,800 ms. At 1,799 ms it still shows, and 200 ms of event loop bring
  // no refresh. At 1,800 ms it hides, and a refresh with the fresh token follows.
  clock.advance(1799ms);
  EXPECT_TRUE(app.showPairSuccess());
  spinUntil([] { return false; }, 200ms);
  EXPECT_EQ(sent("GET", "/v1/devices/me"), before);
  clock.advance(1ms);
  EXPECT_FALSE(app.showPairSuccess());
  // The permissions were never granted, so the refreshed status ends at "Can't receive messages".
  ASSERT_TRUE(spinUntil([&app] { return app.status() == QStringLiteral("Can't receive messages"); }));
  EXPECT_EQ(app.accountName(), QStringLiteral("New Co"));
  const auto me = cloud.requests("GET", "/v1/devices/me");
  ASSERT_EQ(me.size(), before + 1);
  EXPECT_EQ(me.back().header("Authorization"), "Bearer fresh");
}

TEST_F(PairingTest, TheBannerRevealsThePanelAgainWhenThePermissionsAreReady) {
  cloud.script("POST", kPair, Reply::json(R"({"ok":true,"token":"t"})"));
  grantPermissions();
  AppModel& app = startSettled();
  int panels = 0;
  QObject::connect(&app, &AppModel::menuBarPanelRequested, &app, [&panels] { ++panels; });
  ASSERT_TRUE(pair(QStringLiteral("42")));
  // With permissions granted, the banner's end asks for the panel a second time.
  EXPECT_EQ(panels, 2);
}

// ---- Links ----

class PairingLinkTest : public CloudModelFixture {
 protected:
  // Every link test has a successful pair reply ready, so any pair started by a link would show up
  // in the POST count.
  PairingLinkTest() { cloud.script("POST", kPair, Reply::json(R"({"ok":true,"token":"t"})")); }
  // Connects counters for the panel, activation and review signals before each test handles its
  // link.
  AppModel& startWithHooks() {
    AppModel& app = startSettled();
    QObject::connect(&app, &AppModel::menuBarPanelRequested, &app, [this] { ++panels; });
    QObject::connect(&app, &AppModel::applicationActivationRequested, &app, [this] { ++activations; });
    QObject::connect(&app, &AppModel::conversationReviewRequested, &app, [this] { ++reviews; });
    return app;
  }
  // Lets anything the link might have started run.
  static void settle() {
    spinUntil([] { return false; }, 300ms);
  }

  int panels = 0;
  int activations = 0;
  int reviews = 0;
};

TEST_F(PairingLinkTest, ALinkOnlyFillsInTheCodeAndThePairWaitsForTheUser) {
  AppModel& app = startWithHooks();
  const QString status = app.status();
  // The encoded space and newline are removed, giving "123456". The link fills the code and marks
  // it, brings up the panel and the app, and sends nothing.
  app.handle(QUrl(QStringLiteral("tidewick://pair?code=12%2034%0A56")));
  settle();
  EXPECT_EQ(sent("POST", kPair), 0u);
  EXPECT_EQ(app.pairingCode(), QStringLiteral("123456"));
  EXPECT_TRUE(app.pairingCodeFromLink());
  EXPECT_FALSE(app.isPairing());
  EXPECT_FALSE(access().pairingInFlight());
  EXPECT_EQ(app.status(), status);
  EXPECT_FALSE(app.paired());
  EXPECT_EQ(panels, 1);
  EXPECT_EQ(activations, 1);

  // The user's Pair sends the code from the link.
  ASSERT_TRUE(await([&app](std::function<void()> done) { app.pair(std::move(done)); }));
  const auto requests = cloud.requests("POST", kPair);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(tidewick::Json::parse(requests[0].body).at("code"), "123456");
  EXPECT_FALSE(app.pairingCodeFromLink());
  EXPECT_TRUE(app.paired());
}

TEST_F(PairingLinkTest, EditingTheCodeEndsItsLinkMark) {
  AppModel& app = startWithHooks();
  app.handle(QUrl(QStringLiteral("tidewick://pair?code=123")));
  // Setting the same code keeps the mark, and only a different code ends it.
  app.setPairingCode(QStringLiteral("123"));
  EXPECT_TRUE(app.pairingCodeFromLink());
  app.setPairingCode(QStringLiteral("1234"));
  EXPECT_FALSE(app.pairingCodeFromLink());
}

TEST_F(PairingLinkTest, ALinkOnAPairedMacLeavesThePairingAlone) {
  keychainToken(kService, QStringLiteral("mine"));
  AppModel& app = startWithHooks();
  // On a paired Mac the link still fills and marks the code, but the stored token stays and
  // nothing is sent.
  app.handle(QUrl(QStringLiteral("tidewick://pair?code=999")));
  settle();
  EXPECT_EQ(sent("POST", kPair), 0u);
  EXPECT_EQ(access().token(), QStringLiteral("mine"));
  EXPECT_EQ(app.pairingCode(), QStringLiteral("999"));
  EXPECT_TRUE(app.pairingCodeFromLink());
}

TEST_F(PairingLinkTest, TheCloudValueMustBeAnApprovedBase) {
  const QString host = QUrl(DeviceSession::canonicalCloudBase).host();
  struct Case {
    QString cloud;  // as written in the link, percent-encoded
    bool approved;
  };
  // Only https with the approved host in any letter case is allowed, optionally followed by a
  // single slash. Any port (even 443), path, query (even empty), fragment, user info or other host
  // is refused.
  const Case cases[] = {
      {QStringLiteral("https%3A%2F%2F") + host.toUpper() + QStringLiteral("%2F"), true},
      {QStringLiteral("HTTPS%3A%2F%2F") + host, true},
      {QStringLiteral("http%3A%2F%2F") + host, false},
      {QStringLiteral("https%3A%2F%2F") + host + QStringLiteral("%3A443"), false},
      {QStringLiteral("https%3A%2F%2F") + host + QStringLiteral("%3A8443"), false},
      {QStringLiteral("https%3A%2F%2F") + host + QStringLiteral("%2Fv1"), false},
      {QStringLiteral("https%3A%2F%2F") + host + QStringLiteral("%3Fa%3Db"), false},
      {QStringLiteral("https%3A%2F%2F") + host + QStringLiteral("%3F"), false},
      {QStringLiteral("https%3A%2F%2F") + host + QStringLiteral("%23top"), false},
      {QStringLiteral("https%3A%2F%2Fuser%40") + host, false},
      {QStringLiteral("https%3A%2F%2Fuser%3Apass%40") + host, false},
      {QStringLiteral("https%3A%2F%2Fcloud.example"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud.toStdString());
    AppModel& app = startWithHooks();
    // The counter is reset per case so each case sees only its own activation.
    activations = 0;
    app.setPairingCode(QStringLiteral("typed"));
    app.handle(QUrl(QStringLiteral("tidewick://pair?cloud=") + c.cloud + QStringLiteral("&code=777")));
    if (c.approved) {
      EXPECT_EQ(app.cloudBase(), QStringLiteral("https://") + host);
      EXPECT_EQ(standardValues().at(QStringLiteral("cloudBase")), PlistValue{QStringLiteral("https://") + host});
      EXPECT_EQ(app.pairingCode(), QStringLiteral("777"));
      EXPECT_EQ(app.lastError(), QString());
      EXPECT_EQ(activations, 1);
    } else {
      EXPECT_EQ(app.lastError(), kUnapproved);
      EXPECT_EQ(app.cloudBase(), base());
      EXPECT_EQ(standardValues().at(QStringLiteral("cloudBase")), PlistValue{base()});
      EXPECT_EQ(app.pairingCode(), QStringLiteral("typed"));
      EXPECT_FALSE(app.pairingCodeFromLink());
      EXPECT_EQ(activations, 0);
    }
    // The preference is restored so the next case starts from base() again.
    standardValues()[QStringLiteral("cloudBase")] = PlistValue{base()};
  }
  settle();
  EXPECT_EQ(sent("POST", kPair), 0u);
}

TEST_F(PairingLinkTest, ALinkWithOnlyACloudSwitchesTheBaseAndEmptiesTheCode) {
  AppModel& app = startWithHooks();
  app.setPairingCode(QStringLiteral("typed"));
  // A link with only a cloud value switches to the legacy base and empties the code. It activates
  // the app but opens no panel and sends no request.
  app.handle(QUrl(QStringLiteral("tidewick://pair?cloud=") +
                  QString::fromLatin1(QUrl::toPercentEncoding(DeviceSession::legacyCloudBase))));
  settle();
  EXPECT_EQ(app.cloudBase(), DeviceSession::legacyCloudBase);
  EXPECT_EQ(standardValues().at(QStringLiteral("cloudBase")), PlistValue{DeviceSession::legacyCloudBase});
  EXPECT_EQ(app.pairingCode(), QString());
  EXPECT_FALSE(app.pairingCodeFromLink());
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(panels, 0);
  EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(PairingLinkTest, SchemeItemNamesAndReviewLinks) {
  struct Case {
    const char* link;
    QString code;
    int reviews;
  };
  // The scheme matches in any case, but the item name "code" must be lower case. Of duplicates the
  // first wins, and a bare "code" empties the field. "tidewick:?code" works without a host. A
  // review host or path in any case emits the review signal and keeps the typed code. Other
  // schemes and plain text change nothing.
  const Case cases[] = {
      {"TideWick://pair?code=55", QStringLiteral("55"), 0},
      {"tidewick://pair?Code=55", QString(), 0},
      {"tidewick://pair?code=55&code=66", QStringLiteral("55"), 0},
      {"tidewick://pair?code", QString(), 0},
      {"tidewick:?code=55", QStringLiteral("55"), 0},
      {"tidewick://REVIEW?code=55", QStringLiteral("typed"), 1},
      {"tidewick:///Review?code=55", QStringLiteral("typed"), 1},
      {"https://pair?code=55", QStringLiteral("typed"), 0},
      {"code=55", QStringLiteral("typed"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    AppModel& app = startWithHooks();
    reviews = 0;
    app.setPairingCode(QStringLiteral("typed"));
    app.handle(QUrl(QString::fromUtf8(c.link)));
    EXPECT_EQ(app.pairingCode(), c.code);
    EXPECT_EQ(reviews, c.reviews);
  }
  settle();
  // None of the links started a pairing.
  EXPECT_EQ(sent("POST", kPair), 0u);
}

}  // namespace
