/*
 * Records each draft with a snapshot of its attachment's bytes and holds its callback until the
 * test answers it, or until a queued auto-answer does.
 */
#include "app/platform/fakes/fake_mail_composer.hpp"

#include <QFile>
#include <QMetaObject>

namespace platform {

void FakeMailComposer::compose(const MailDraft& draft, std::function<void(bool composed)> done) {
  std::optional<QByteArray> attached;
  // The file is read at compose time, so later changes to it are not seen; an unreadable file
  // leaves attached as nullopt.
  if (QFile file(draft.attachment); file.open(QIODevice::ReadOnly)) attached = file.readAll();
  requests.push_back({draft, std::move(attached), std::move(done)});
  if (!autoAnswer) return;
  QMetaObject::invokeMethod(
      this, [this, index = requests.size() - 1, composed = *autoAnswer] { answer(index, composed); },
      Qt::QueuedConnection);
}

bool FakeMailComposer::answer(std::size_t index, bool composed) {
  if (index >= requests.size() || !requests[index].done) return false;
  // Clearing the slot before the call makes any second answer, queued or manual, return false.
  const auto done = std::exchange(requests[index].done, nullptr);
  done(composed);
  return true;
}

}  // namespace platform
