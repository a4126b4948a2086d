// A mail composer for tests: keeps every draft, with the attachment's bytes
// as they were when it was handed over, until the test answers it; or answers
// each on its own (later, like the real one) when `autoAnswer` is set.
#pragma once

#include <QByteArray>
#include <QObject>
#include <optional>
#include <vector>

#include "app/platform/mail_composer.hpp"

namespace platform {

class FakeMailComposer final : public QObject, public MailComposer {
  Q_OBJECT

 public:
  struct Request {
    MailDraft draft;
    std::optional<QByteArray> attached;  // none: the file could not be read
    std::function<void(bool)> done;      // empty once answered
  };

  void compose(const MailDraft& draft, std::function<void(bool composed)> done) override;

  // Answers request `index` now; false when there is none or it was answered.
  bool answer(std::size_t index, bool composed);

  std::optional<bool> autoAnswer;
  std::vector<Request> requests;
};

}  // namespace platform
