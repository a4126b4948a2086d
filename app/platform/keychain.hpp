// Generic-password items of the desktop's secret store, one item per service
// and account. The calls are synchronous: the storage functions that use them
// are.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

enum class KeychainStatus {
  ok,
  notFound,  // no item for the service and account (or, on Linux, a read
             // whose unlock prompt was dismissed: QtKeychain cannot tell)
  failed,    // anything else: no secret store, a locked one, a time-out
};

struct KeychainRead {
  KeychainStatus status = KeychainStatus::failed;
  QByteArray data;  // the item's bytes when the status is ok
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  virtual KeychainRead read(const QString& service, const QString& account) = 0;
  // Replaces the item's data, adding the item when there is none.
  virtual KeychainStatus write(const QString& service, const QString& account, const QByteArray& data) = 0;
  virtual KeychainStatus remove(const QString& service, const QString& account) = 0;
};

}  // namespace platform
