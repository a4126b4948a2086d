// An in-memory keychain for tests: items by service and account, every call
// recorded, and each kind of call able to fail.
#pragma once

#include <QStringList>
#include <map>
#include <utility>

#include "app/platform/keychain.hpp"

namespace platform {

class FakeKeychain final : public Keychain {
 public:
  KeychainRead read(const QString& service, const QString& account) override;
  KeychainStatus write(const QString& service, const QString& account, const QByteArray& data) override;
  KeychainStatus remove(const QString& service, const QString& account) override;

  // The items by service and account.
  std::map<std::pair<QString, QString>, QByteArray> items;
  // A failing kind of call answers `failed` and changes nothing.
  bool readsFail = false;
  bool writesFail = false;
  bool removesFail = false;
  // Every call in order: "read SERVICE ACCOUNT", "write …", "remove …".
  QStringList calls;
};

}  // namespace platform
