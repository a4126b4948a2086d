// Linux has no contact store the app may read: access is never granted, and
// the user is never asked.
#pragma once

#include "app/platform/contacts.hpp"

namespace platform {

class NoContacts final : public Contacts {
 public:
  ContactsAuthorization authorization() const override { return ContactsAuthorization::denied; }
  void requestAccess(AccessDone done) override { done(false, std::nullopt); }
  std::optional<std::vector<ContactCard>> allContacts() override { return std::nullopt; }
};

}  // namespace platform
