// Contacts for tests: the status, the request's answer and the cards are
// whatever the test sets; requests and reads are counted. With `holdRequest`
// the request's completion waits in `heldRequest` for the test.
#pragma once

#include "app/platform/contacts.hpp"

namespace platform {

class FakeContacts final : public Contacts {
 public:
  ContactsAuthorization authorization() const override { return status; }
  void requestAccess(AccessDone done) override {
    ++requests;
    if (holdRequest) {
      heldRequest = std::move(done);
      return;
    }
    if (grant) status = ContactsAuthorization::authorized;
    done(grant, requestError);
  }
  std::optional<std::vector<ContactCard>> allContacts() override {
    ++reads;
    if (readFails) return std::nullopt;
    return cards;
  }

  ContactsAuthorization status = ContactsAuthorization::notDetermined;
  bool grant = false;
  std::optional<QString> requestError;
  bool holdRequest = false;
  AccessDone heldRequest;
  bool readFails = false;
  std::vector<ContactCard> cards;
  int requests = 0;
  int reads = 0;
};

}  // namespace platform
