/*
 * Stores each activation callback until answer() runs it; clearing the slot first makes each one
 * run at most once. With autoAnswer set, the answer is queued on the event loop.
 */
#include "app/platform/fakes/fake_messages_app.hpp"

#include <QMetaObject>

namespace platform {

void FakeMessagesApp::activate(std::function<void(bool ok)> done) {
  activations.push_back(std::move(done));
  if (!autoAnswer) return;
  QMetaObject::invokeMethod(
      this, [this, index = activations.size() - 1, ok = *autoAnswer] { answer(index, ok); }, Qt::QueuedConnection);
}

bool FakeMessagesApp::answer(std::size_t index, bool ok) {
  if (index >= activations.size() || !activations[index]) return false;
  const auto done = std::exchange(activations[index], nullptr);
  done(ok);
  return true;
}

}  // namespace platform
