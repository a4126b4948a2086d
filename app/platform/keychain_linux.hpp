// The keychain on the desktop's Secret Service, through QtKeychain. QtKeychain
// works asynchronously; each call here waits for its job in a nested event
// loop, at most `limit`, and counts a time-out (say, an unlock prompt nobody
// answers) as a failure. There is never a plain-file fallback.
#pragma once

#include <chrono>

#include "app/platform/keychain.hpp"

namespace platform {

class SecretServiceKeychain final : public Keychain {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  explicit SecretServiceKeychain(std::chrono::milliseconds limit = kDefaultLimit) : limit_(limit) {}

  KeychainRead read(const QString& service, const QString& account) override;
  KeychainStatus write(const QString& service, const QString& account, const QByteArray& data) override;
  KeychainStatus remove(const QString& service, const QString& account) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace platform
