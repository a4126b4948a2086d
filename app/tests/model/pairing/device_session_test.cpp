// The session on its own: what its changes announce, and what it writes to
// the preferences, the keychain and the service.
#include "app/model/pairing/device_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/platform/fakes/fake_https_client.hpp"
#include "app/platform/fakes/fake_keychain.hpp"
#include "app/platform/fakes/fake_preferences.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

namespace {

using platform::PlistValue;

// The fixture gives one session fake preferences, keychain and HTTPS client plus a temporary home.
// It records its three change signals by name, in order.
class DeviceSessionTest : public ::testing::Test {
 protected:
  DeviceSessionTest() {
    QObject::connect(&session, &DeviceSession::cloudBaseChanged, [this] { signals.push_back("base"); });
    QObject::connect(&session, &DeviceSession::pairedChanged, [this] { signals.push_back("paired"); });
    QObject::connect(&session, &DeviceSession::lastLocationIdChanged, [this] { signals.push_back("location"); });
  }
  // This is the fake's map for the app's preference domain, so tests can plant keys and inspect
  // what the session wrote.
  std::map<QString, PlistValue>& stored() { return preferences.domains[platform::kPreferencesDomain]; }
  void keychainToken(const QString& service, const QString& token) {
    // Plants a token as UTF-8 bytes under the given service and the fixed credentials account.
    keychain.items[{service, DeviceCredentials::keychainAccount}] = token.toUtf8();
  }

  platform::FakePreferences preferences;
  platform::FakeKeychain keychain;
  platform::FakeHttpsClient https;
  testkit::TempDir home;
  DeviceSession session{preferences, keychain, https, home.path()};
  std::vector<std::string> signals;
};

// `start` loads the keychain token and the stored location, falls back to the canonical cloud
// base, and removes any device token kept in preferences. It emits none of the change signals.
TEST_F(DeviceSessionTest, TheStartTakesItsValuesWithoutAnnouncingThem) {
  keychainToken(DeviceCredentials::keychainService, QStringLiteral("tok"));
  stored()[DeviceSession::kLastLocationIdKey] = PlistValue{QStringLiteral("loc")};
  stored()[DeviceSession::kDeviceTokenKey] = PlistValue{QStringLiteral("old")};
  session.start();
  EXPECT_EQ(session.cloudBase(), DeviceSession::canonicalCloudBase);
  EXPECT_EQ(session.token(), QStringLiteral("tok"));
  EXPECT_EQ(session.lastLocationId(), QStringLiteral("loc"));
  EXPECT_FALSE(stored().contains(DeviceSession::kDeviceTokenKey));
  EXPECT_TRUE(signals.empty());
}

// A link's base is accepted only for an approved host over https, and a trailing slash is dropped,
// so legacy plus "/" becomes legacy. A change is announced only when the base differs from the
// current one.
TEST_F(DeviceSessionTest, ALinksBaseIsTakenOnlyWhenApprovedAndAnnouncedOnlyWhenNew) {
  session.start();
  const QString legacy = DeviceSession::legacyCloudBase;
  struct Case {
    QString link;
    bool taken;
    QString base;
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {QStringLiteral("https://evil.example"), false, DeviceSession::canonicalCloudBase, {}},
      {legacy + QStringLiteral("/"), true, legacy, {"base"}},
      {legacy, true, legacy, {}},
      {QStringLiteral("http://") + QUrl(legacy).host(), false, legacy, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    signals.clear();
    // Erased before each case so the check below shows whether this call wrote the key.
    stored().erase(DeviceSession::kCloudBaseKey);
    EXPECT_EQ(session.switchCloudBase(c.link), c.taken);
    EXPECT_EQ(session.cloudBase(), c.base);
    EXPECT_EQ(signals, c.signals);
    // A taken base is written even when it was the base already; a refused one writes nothing.
    EXPECT_EQ(stored().contains(DeviceSession::kCloudBaseKey), c.taken);
  }
}

// Storing a token does not pair the session, and adopting one pairs it. Adopting a second token
// replaces the token without another signal. Adoption removes the plaintext preference token and
// writes the canonical cloud base.
TEST_F(DeviceSessionTest, ATokenLivesFromItsAdoptionToItsForgetting) {
  session.start();
  stored()[DeviceSession::kDeviceTokenKey] = PlistValue{QStringLiteral("old")};
  ASSERT_TRUE(session.storeToken(QStringLiteral("tok")));
  EXPECT_FALSE(session.paired()) << "stored is not yet in use";
  session.adoptToken(QStringLiteral("tok"));
  session.adoptToken(QStringLiteral("tok2"));  // still paired: nothing to announce
  EXPECT_EQ(signals, std::vector<std::string>{"paired"});
  EXPECT_EQ(session.token(), QStringLiteral("tok2"));
  EXPECT_FALSE(stored().contains(DeviceSession::kDeviceTokenKey));
  EXPECT_EQ(stored().at(DeviceSession::kCloudBaseKey), PlistValue{DeviceSession::canonicalCloudBase});

  // An item under the legacy service and a re-planted preference token show that forgetting clears
  // every keychain item and the preference key, and announces unpairing.
  keychainToken(DeviceCredentials::legacyKeychainService, QStringLiteral("legacy"));
  stored()[DeviceSession::kDeviceTokenKey] = PlistValue{QStringLiteral("old")};
  session.forgetToken();
  EXPECT_EQ(signals, (std::vector<std::string>{"paired", "paired"}));
  EXPECT_FALSE(session.paired());
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_FALSE(stored().contains(DeviceSession::kDeviceTokenKey));
}

// With no token, nothing is sent. With one, a POST goes to the cloud base plus /v1/devices/unpair
// with a bearer header and a 60-second limit.
TEST_F(DeviceSessionTest, TheUnpairRequestGoesOutOnlyWithAToken) {
  session.start();
  session.sendUnpair();
  EXPECT_TRUE(https.requests.empty());
  session.setToken(QStringLiteral("tok"));
  session.sendUnpair();
  ASSERT_EQ(https.requests.size(), 1u);
  EXPECT_EQ(https.requests[0].method, "POST");
  EXPECT_EQ(https.requests[0].url, QUrl(DeviceSession::canonicalCloudBase + QStringLiteral("/v1/devices/unpair")));
  EXPECT_EQ(https.requests[0].headers, (platform::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(https.requests[0].timeLimit, std::chrono::seconds(60));
  EXPECT_TRUE(session.paired()) << "telling the service forgets nothing here";
}

// Setting the location announces only a change and stores nothing. Saving writes it to preferences
// without a signal.
TEST_F(DeviceSessionTest, TheLocationIsAnnouncedOnChangeAndStoredOnlyWhenAsked) {
  session.start();
  session.setLastLocationId(QStringLiteral("loc-a"));
  session.setLastLocationId(QStringLiteral("loc-a"));
  EXPECT_EQ(signals, std::vector<std::string>{"location"});
  EXPECT_FALSE(stored().contains(DeviceSession::kLastLocationIdKey));
  session.saveLastLocationId(QStringLiteral("loc-a"));
  EXPECT_EQ(stored().at(DeviceSession::kLastLocationIdKey), PlistValue{QStringLiteral("loc-a")});
}

}  // namespace
