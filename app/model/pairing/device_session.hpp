// What ties this Mac to the service between launches: the service base, the
// device token and the CRM location, with the preferences and keychain items
// that keep them, and what earlier builds left there.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/model/pairing/device_credentials.hpp"
#include "app/platform/https_client.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/preferences.hpp"

class DeviceSession final : public QObject {
  Q_OBJECT

 public:
  // The service's built-in base and the one of its former host.
  static const QString canonicalCloudBase;
  static const QString legacyCloudBase;

  // Keys of the app's preferences domain.
  static inline const QString kCloudBaseKey = QStringLiteral("cloudBase");
  static inline const QString kDeviceTokenKey = QStringLiteral("deviceToken");
  static inline const QString kLastLocationIdKey = QStringLiteral("lastLocationId");
  // Set once the legacy keys were carried over, so a key removed later (the
  // token after an unpairing) never comes back.
  static inline const QString kLegacyPreferencesMigratedKey = QStringLiteral("legacyPreferencesMigrated");

  // `home`: the user's home folder, whose configuration folder holds agent.json.
  DeviceSession(platform::Preferences& preferences, platform::Keychain& keychain, platform::HttpsClient& https,
                std::filesystem::path home, QObject* parent = nullptr);

  // The launch's part: carries the legacy preferences over, settles the base,
  // recovers the token from where earlier builds kept it and reads the location.
  void start();

  const QString& cloudBase() const { return cloudBase_; }
  const std::optional<QString>& token() const { return token_; }
  bool paired() const { return token_.has_value(); }
  const QString& lastLocationId() const { return lastLocationId_; }

  // The https origin `text` names when it is an approved base, else none.
  static std::optional<QString> approvedCloudBase(const std::optional<QString>& text);
  // A pairing link's base: false, with nothing changed, when it is not approved.
  bool switchCloudBase(const QString& text);

  // Stores a pairing's token in the keychain; false when that failed.
  bool storeToken(const QString& token) const { return credentials_.saveDeviceToken(token); }
  // Takes the stored token into use: the legacy preference copy goes, the base is kept.
  void adoptToken(const QString& token);
  // Tells the service that the token is given up; nothing waits for its answer.
  void sendUnpair() const;
  // Unpairing: no token, both keychain items and the legacy preference gone.
  void forgetToken();
  void setToken(std::optional<QString> token);

  void setLastLocationId(const QString& locationId);
  void saveLastLocationId(const QString& locationId) const;

 Q_SIGNALS:
  void cloudBaseChanged();
  void pairedChanged();
  void lastLocationIdChanged();

 private:
  friend class AppModelTestAccess;

  std::unique_ptr<platform::PreferencesDomain> defaults() const;
  void migrateLegacyPreferencesIfNeeded();
  void resolveCloudBase();
  void recoverDeviceToken();

  platform::Preferences& preferences_;
  platform::HttpsClient& https_;
  DeviceCredentials credentials_;
  QString cloudBase_;
  std::optional<QString> token_;
  QString lastLocationId_;
};
