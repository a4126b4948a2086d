// The keychain on a real Secret Service (gnome-keyring), and without one.
// Each suite expects the session desktop.cmake runs it in (desktop_session.sh).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QList>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/model/pairing/device_credentials.hpp"
#include "app/platform/keychain_linux.hpp"
#include "app/tests/helpers/dbus_standin.hpp"

using platform::KeychainStatus;
using platform::SecretServiceKeychain;
using namespace std::chrono_literals;

namespace {

// Gives "" when the variable is unset, so the session checks compare plain strings.
std::string session() {
  const char* mode = std::getenv("TIDEWICK_TEST_SESSION");
  return mode ? mode : "";
}

// A service name of the tests' own, kept apart from DeviceCredentials' two services. All of them
// are used with the same account.
const QString kService = QStringLiteral("com.corviworks.tidewick.test");
const QString kAccount = QStringLiteral("device-token");

// Runs in desktop_session.sh's keyring session; no test may reach a real keyring.
class KeyringSession : public testing::Test {
 protected:
  // Clears the item under all three services before each test. Removing an absent item reports ok,
  // so only failed aborts.
  void SetUp() override {
    ASSERT_EQ(session(), "keyring") << "run through desktop_session.sh keyring";
    for (const QString& service :
         {kService, DeviceCredentials::keychainService, DeviceCredentials::legacyKeychainService}) {
      ASSERT_NE(keychain.remove(service, kAccount), KeychainStatus::failed);
    }
  }

  // A default-constructed keychain: no timeout is passed, unlike the one in the locked tests.
  SecretServiceKeychain keychain;
};

using SecretServiceKeychainTest = KeyringSession;
using DeviceCredentialsOnSecretService = KeyringSession;

}  // namespace

// Absent is notFound with empty data, not failed.
TEST_F(SecretServiceKeychainTest, AMissingItemIsNotFound) {
  const auto item = keychain.read(kService, kAccount);
  EXPECT_EQ(item.status, KeychainStatus::notFound);
  EXPECT_TRUE(item.data.isEmpty());
}

// The second write replaces the first value rather than adding an item.
TEST_F(SecretServiceKeychainTest, OneWriteAddsAndLaterOnesReplace) {
  ASSERT_EQ(keychain.write(kService, kAccount, "first"), KeychainStatus::ok);
  EXPECT_EQ(keychain.read(kService, kAccount).data, "first");
  ASSERT_EQ(keychain.write(kService, kAccount, "second"), KeychainStatus::ok);
  const auto item = keychain.read(kService, kAccount);
  EXPECT_EQ(item.status, KeychainStatus::ok);
  EXPECT_EQ(item.data, "second");
}

TEST_F(SecretServiceKeychainTest, DeleteRemovesTheItem) {
  ASSERT_EQ(keychain.write(kService, kAccount, "token"), KeychainStatus::ok);
  EXPECT_EQ(keychain.remove(kService, kAccount), KeychainStatus::ok);
  EXPECT_EQ(keychain.read(kService, kAccount).status, KeychainStatus::notFound);
  // Deleting what is not there is no failure.
  EXPECT_EQ(keychain.remove(kService, kAccount), KeychainStatus::ok);
}

// Items are keyed by service and account together. Removing the legacy item leaves the current
// one. The last remove clears the "other" account, which SetUp does not touch.
TEST_F(SecretServiceKeychainTest, EachServiceAndAccountIsItsOwnItem) {
  ASSERT_EQ(keychain.write(kService, kAccount, "current"), KeychainStatus::ok);
  ASSERT_EQ(keychain.write(DeviceCredentials::legacyKeychainService, kAccount, "legacy"), KeychainStatus::ok);
  ASSERT_EQ(keychain.write(kService, QStringLiteral("other"), "other"), KeychainStatus::ok);
  EXPECT_EQ(keychain.read(kService, kAccount).data, "current");
  EXPECT_EQ(keychain.read(DeviceCredentials::legacyKeychainService, kAccount).data, "legacy");
  EXPECT_EQ(keychain.read(kService, QStringLiteral("other")).data, "other");
  EXPECT_EQ(keychain.remove(DeviceCredentials::legacyKeychainService, kAccount), KeychainStatus::ok);
  EXPECT_EQ(keychain.read(kService, kAccount).data, "current");
  EXPECT_EQ(keychain.remove(kService, QStringLiteral("other")), KeychainStatus::ok);
}

TEST_F(SecretServiceKeychainTest, KeepsTheBytesAsStored) {
  // Empty data, bytes that are not UTF-8, an embedded NUL (its length is given so the NUL is
  // kept), and UTF-8 text with a newline. Failure messages print hex, because the bytes may not
  // print.
  const QByteArray cases[] = {
      QByteArray(),
      QByteArray("\xff\xfe not UTF-8", 13),
      QByteArray("with\0zero", 9),
      QByteArray("tok\xc3\xa9n \n"),
  };
  for (const QByteArray& data : cases) {
    ASSERT_EQ(keychain.write(kService, kAccount, data), KeychainStatus::ok) << data.toHex().constData();
    const auto item = keychain.read(kService, kAccount);
    EXPECT_EQ(item.status, KeychainStatus::ok) << data.toHex().constData();
    EXPECT_EQ(item.data, data) << data.toHex().constData();
  }
}

TEST_F(DeviceCredentialsOnSecretService, ASavedTokenReadsBackFromTheCurrentServiceOnly) {
  // The token is stored under keychainService and keychainAccount only; the legacy service stays
  // empty. A second save replaces the first token.
  const DeviceCredentials credentials(keychain, "/nonexistent");
  ASSERT_TRUE(credentials.saveDeviceToken(QStringLiteral("tok-1/+=")));
  EXPECT_EQ(credentials.readDeviceToken(), QStringLiteral("tok-1/+="));
  EXPECT_EQ(keychain.read(DeviceCredentials::keychainService, DeviceCredentials::keychainAccount).data,
            QByteArray("tok-1/+="));
  EXPECT_EQ(credentials.readDeviceToken(DeviceCredentials::legacyKeychainService), std::nullopt);
  ASSERT_TRUE(credentials.saveDeviceToken(QStringLiteral("tok-2")));
  EXPECT_EQ(credentials.readDeviceToken(), QStringLiteral("tok-2"));
}

// Empty, not UTF-8, or not a token that can go into a header line as it is.
TEST_F(DeviceCredentialsOnSecretService, AnItemThatIsNoBearerTokenIsNoToken) {
  const DeviceCredentials credentials(keychain, "/nonexistent");
  // Rejected: empty data, malformed or partial UTF-8, non-ASCII UTF-8, a CR LF with a header after
  // it, a space, a NUL, and 4097 bytes. Each write replaces the one before, so every read sees
  // only its own case.
  for (const QByteArray& data :
       {QByteArray(), QByteArray("\xc3\x28"), QByteArray("tok\xff"), QByteArray("tok-\xc3\xa9-1"),
        QByteArray("tok\r\nX-Injected: 1"), QByteArray("t k"), QByteArray("t\0k", 3), QByteArray(4097, 't')}) {
    ASSERT_EQ(keychain.write(DeviceCredentials::keychainService, DeviceCredentials::keychainAccount, data),
              KeychainStatus::ok);
    EXPECT_EQ(credentials.readDeviceToken(), std::nullopt) << data.toHex().constData();
  }
}

TEST_F(DeviceCredentialsOnSecretService, TheLegacyItemIsReadAndDeletedByService) {
  // By default readDeviceToken ignores the legacy item and reads it only when that service is
  // named. Deleting by that service then removes it.
  const DeviceCredentials credentials(keychain, "/nonexistent");
  ASSERT_EQ(keychain.write(DeviceCredentials::legacyKeychainService, DeviceCredentials::keychainAccount, "old"),
            KeychainStatus::ok);
  EXPECT_EQ(credentials.readDeviceToken(), std::nullopt);
  EXPECT_EQ(credentials.readDeviceToken(DeviceCredentials::legacyKeychainService), QStringLiteral("old"));
  credentials.deleteDeviceToken(DeviceCredentials::legacyKeychainService);
  EXPECT_EQ(credentials.readDeviceToken(DeviceCredentials::legacyKeychainService), std::nullopt);
}

TEST_F(DeviceCredentialsOnSecretService, UnpairingDeletesBothItems) {
  const DeviceCredentials credentials(keychain, "/nonexistent");
  ASSERT_TRUE(credentials.saveDeviceToken(QStringLiteral("new")));
  ASSERT_EQ(keychain.write(DeviceCredentials::legacyKeychainService, DeviceCredentials::keychainAccount, "old"),
            KeychainStatus::ok);
  // With no service given, deleting removes the item under both services.
  credentials.deleteDeviceToken();
  EXPECT_EQ(keychain.read(DeviceCredentials::keychainService, DeviceCredentials::keychainAccount).status,
            KeychainStatus::notFound);
  EXPECT_EQ(keychain.read(DeviceCredentials::legacyKeychainService, DeviceCredentials::keychainAccount).status,
            KeychainStatus::notFound);
}

namespace {

// Addresses the Secret Service at its standard bus name and object path.
QDBusMessage secret_service_call(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                        QStringLiteral("/org/freedesktop/secrets"),
                                        QStringLiteral("org.freedesktop.Secret.Service"), method);
}

// Locks the default collection, as the desktop does when the screen locks.
void lock_default_collection() {
  QDBusMessage alias = secret_service_call(QStringLiteral("ReadAlias"));
  alias << QStringLiteral("default");
  const QDBusMessage found = QDBusConnection::sessionBus().call(alias);
  // A reply path of "/" means no collection carries the alias, so there would be nothing to lock.
  ASSERT_EQ(found.type(), QDBusMessage::ReplyMessage) << found.errorMessage().toStdString();
  const auto collection = found.arguments().value(0).value<QDBusObjectPath>();
  ASSERT_NE(collection.path(), QStringLiteral("/"));
  QDBusMessage lock = secret_service_call(QStringLiteral("Lock"));
  // Lock takes a list of object paths; here it holds only the default collection.
  lock << QVariant::fromValue(QList<QDBusObjectPath>{collection});
  const QDBusMessage locked = QDBusConnection::sessionBus().call(lock);
  ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
}

}  // namespace

// The default collection holds the item and is locked, as after the screen
// locks; every call then needs an unlock prompt.
class LockedKeychain : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session(), "keyring") << "run through desktop_session.sh keyring";
    // The static flag makes the item write and the lock happen once per process. Later tests find
    // the collection already locked. If that first SetUp fails, the flag stays false and the next
    // test tries again.
    static bool locked = false;
    if (locked) return;
    ASSERT_EQ(SecretServiceKeychain().write(kService, kAccount, "kept"), KeychainStatus::ok);
    ASSERT_NO_FATAL_FAILURE(lock_default_collection());
    locked = true;
  }
};

TEST_F(LockedKeychain, AnUnlockPromptNobodyAnswersEndsAtTheLimit) {
  const apptest::DBusStandIn prompter(QDBusConnection::sessionBus(), QStringLiteral("org.gnome.keyring.SystemPrompter"),
                                      apptest::dbus_template("keyring_prompter.py"));
  SecretServiceKeychain keychain(1s);
  const DeviceCredentials credentials(keychain, "/nonexistent");
  // Measures a callable's wall time in whole milliseconds.
  const auto timed = [](const auto& call) {
    QElapsedTimer clock;
    clock.start();
    call();
    return std::chrono::milliseconds(clock.elapsed());
  };
  KeychainStatus read = KeychainStatus::ok;
  EXPECT_GE(timed([&] { read = keychain.read(kService, kAccount).status; }), 1s);
  EXPECT_EQ(read, KeychainStatus::failed);
  bool saved = true;
  // The save must also fail after at least the 1 s limit, and must end within 4 s.
  const auto waited = timed([&] { saved = credentials.saveDeviceToken(QStringLiteral("new")); });
  EXPECT_FALSE(saved);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 4s);
}

TEST_F(LockedKeychain, AnUnlockWithoutAPrompterFails) {
  SecretServiceKeychain keychain;
  // QtKeychain reports a read whose unlock was dismissed as "not found";
  // either way there is no token.
  const auto item = keychain.read(kService, kAccount);
  // Only "not ok" is required, since the status may be notFound or failed. The data must be empty
  // either way.
  EXPECT_NE(item.status, KeychainStatus::ok);
  EXPECT_TRUE(item.data.isEmpty());
  EXPECT_EQ(keychain.write(kService, kAccount, "new"), KeychainStatus::failed);
  const DeviceCredentials credentials(keychain, "/nonexistent");
  EXPECT_FALSE(credentials.saveDeviceToken(QStringLiteral("new")));
}

TEST(NoSecretService, EveryCallFails) {
  // These sessions have no Secret Service, so read, write and remove all report failed.
  // DeviceCredentials then saves nothing and reads no token.
  ASSERT_TRUE(session() == "bus" || session() == "no-bus") << "run through desktop_session.sh bus or no-bus";
  SecretServiceKeychain keychain;
  EXPECT_EQ(keychain.read(kService, kAccount).status, KeychainStatus::failed);
  EXPECT_EQ(keychain.write(kService, kAccount, "token"), KeychainStatus::failed);
  EXPECT_EQ(keychain.remove(kService, kAccount), KeychainStatus::failed);
  const DeviceCredentials credentials(keychain, "/nonexistent");
  EXPECT_FALSE(credentials.saveDeviceToken(QStringLiteral("token")));
  EXPECT_EQ(credentials.readDeviceToken(), std::nullopt);
}
