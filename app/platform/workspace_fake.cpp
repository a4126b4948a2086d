/*
 * Records each open() request with its callback. When autoAnswer is set, open() queues that answer
 * through the event loop.
 */
#include "app/platform/workspace_fake.hpp"

#include <QMetaObject>

namespace platform {

void FakeWorkspace::open(const QUrl& url, std::function<void(bool opened)> done) {
  requests.push_back({url, std::move(done)});
  if (!autoAnswer) return;
  QMetaObject::invokeMethod(
      this, [this, index = requests.size() - 1, opened = *autoAnswer] { answer(index, opened); }, Qt::QueuedConnection);
}

bool FakeWorkspace::answer(std::size_t index, bool opened) {
  if (index >= requests.size() || !requests[index].done) return false;
  // The callback is cleared before it runs, so a second answer for the same index returns false.
  const auto done = std::exchange(requests[index].done, nullptr);
  done(opened);
  return true;
}

}  // namespace platform
