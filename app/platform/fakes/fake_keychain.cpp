/*
 * Keeps keychain items in a map keyed by service and account. Each call is logged before its
 * outcome is decided, so failed calls also appear in calls. A failing switch returns failed before
 * the map is touched.
 */
#include "app/platform/fakes/fake_keychain.hpp"

namespace platform {

KeychainRead FakeKeychain::read(const QString& service, const QString& account) {
  calls << QStringLiteral("read %1 %2").arg(service, account);
  if (readsFail) return {KeychainStatus::failed, {}};
  const auto item = items.find({service, account});
  if (item == items.end()) return {KeychainStatus::notFound, {}};
  return {KeychainStatus::ok, item->second};
}

KeychainStatus FakeKeychain::write(const QString& service, const QString& account, const QByteArray& data) {
  calls << QStringLiteral("write %1 %2").arg(service, account);
  if (writesFail) return KeychainStatus::failed;
  items[{service, account}] = data;
  return KeychainStatus::ok;
}

KeychainStatus FakeKeychain::remove(const QString& service, const QString& account) {
  calls << QStringLiteral("remove %1 %2").arg(service, account);
  if (removesFail) return KeychainStatus::failed;
  // erase returns the count removed, 0 or 1, so a missing item gives notFound.
  return items.erase({service, account}) ? KeychainStatus::ok : KeychainStatus::notFound;
}

}  // namespace platform
