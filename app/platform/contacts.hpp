// The Mac's address book, as far as the review window uses it: whether it may
// be read, one request for access, and a read of every contact's names,
// e-mail addresses and phone numbers.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace platform {

enum class ContactsAuthorization { notDetermined, restricted, denied, authorized };

struct ContactCard {
  QString givenName;
  QString familyName;
  QString organizationName;
  QStringList emailAddresses;
  QStringList phoneNumbers;
};

class Contacts {
 public:
  // granted, or the error the request failed with.
  using AccessDone = std::function<void(bool granted, std::optional<QString> error)>;

  virtual ~Contacts() = default;

  virtual ContactsAuthorization authorization() const = 0;
  // May ask the user; `done` may run on any thread.
  virtual void requestAccess(AccessDone done) = 0;
  // Every contact, unified; none when the read fails.
  virtual std::optional<std::vector<ContactCard>> allContacts() = 0;
};

}  // namespace platform
