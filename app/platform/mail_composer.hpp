// Opening a new e-mail in the user's mail program, with one attachment.
#pragma once

#include <QString>
#include <functional>

namespace platform {

struct MailDraft {
  QString recipient;
  QString subject;
  QString body;
  QString attachment;  // absolute path of the file to attach
};

class MailComposer {
 public:
  virtual ~MailComposer() = default;

  // Hands `draft` to the mail program; the user sends or discards it there.
  // `done` learns whether the mail program took it, always later and on the
  // caller's thread.
  virtual void compose(const MailDraft& draft, std::function<void(bool composed)> done) = 0;
};

}  // namespace platform
