// Where the device token lives: one keychain item, plus the places earlier
// builds left it (the keychain item of the former service, and agent.json of
// the configuration folder). These are the model's storage functions; they
// hold no state of the model and never fail loudly.
#pragma once

#include <QString>
#include <filesystem>
#include <optional>

#include "app/platform/keychain.hpp"

class DeviceCredentials {
 public:
  static inline const QString keychainService = QStringLiteral("com.corviworks.tidewick");
  static inline const QString legacyKeychainService = QStringLiteral("studio.oakmantle.tidewick");
  static inline const QString keychainAccount = QStringLiteral("device-token");

  // The most a device token may hold; the agent refuses far larger ones.
  static constexpr qsizetype kMaxTokenBytes = 4096;

  // Whether `token` can be sent as a bearer token as it is: visible ASCII
  // only (no space, no control character, nothing that could end a header
  // line), at least one character and at most kMaxTokenBytes. Any other
  // token is never stored or sent.
  static bool isUsableToken(const QString& token);

  // `home`: the user's home folder, which holds the configuration folder.
  DeviceCredentials(platform::Keychain& keychain, std::filesystem::path home)
      : keychain_(keychain), home_(std::move(home)) {}

  // The token of the current item; none when the item is missing, unreadable,
  // not UTF-8 or not a usable token.
  std::optional<QString> readDeviceToken() const { return readDeviceToken(keychainService); }
  std::optional<QString> readDeviceToken(const QString& service) const;
  // Stores the token's UTF-8 bytes in the current item, replacing or adding
  // it; whether that worked. The former service is never written.
  bool saveDeviceToken(const QString& token) const;
  // Deletes the item of `service`, whatever the outcome.
  void deleteDeviceToken(const QString& service) const;
  // Deletes the current item, then the former one.
  void deleteDeviceToken() const;
  // The "token" string of agent.json, as stored, when it is a usable token;
  // none, silently, for anything else.
  std::optional<QString> readAgentDeviceToken() const;

 private:
  platform::Keychain& keychain_;
  std::filesystem::path home_;
};
