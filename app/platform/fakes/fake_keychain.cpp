#include "app/platform/fakes/fake_keychain.hpp"

namespace platform {

KeychainRead FakeKeychain::read(const QString& service, const QString& account) {
  calls << QStringLiteral("read %1 %2").arg(service, account);
  if (reads_fail) return {KeychainStatus::failed, {}};
  const auto item = items.find({service, account});
  if (item == items.end()) return {KeychainStatus::not_found, {}};
  return {KeychainStatus::ok, item->second};
}

KeychainStatus FakeKeychain::write(const QString& service, const QString& account, const QByteArray& data) {
  calls << QStringLiteral("write %1 %2").arg(service, account);
  if (writes_fail) return KeychainStatus::failed;
  items[{service, account}] = data;
  return KeychainStatus::ok;
}

KeychainStatus FakeKeychain::remove(const QString& service, const QString& account) {
  calls << QStringLiteral("remove %1 %2").arg(service, account);
  if (removes_fail) return KeychainStatus::failed;
  return items.erase({service, account}) ? KeychainStatus::ok : KeychainStatus::not_found;
}

}  // namespace platform
