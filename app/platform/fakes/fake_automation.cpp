/*
 * Records each Automation check. When autoStatus is set, the check is answered through the event
 * loop, so done never runs inside check.
 */
#include "app/platform/fakes/fake_automation.hpp"

#include <QMetaObject>

namespace platform {

void FakeAutomationPermission::check(const QString& bundleIdentifier, bool askUser,
                                     std::function<void(std::optional<int> status)> done) {
  checks.push_back({bundleIdentifier, askUser, std::move(done)});
  if (!autoStatus) return;
  QMetaObject::invokeMethod(
      this, [this, index = checks.size() - 1, status = *autoStatus] { answer(index, status); }, Qt::QueuedConnection);
}

bool FakeAutomationPermission::answer(std::size_t index, std::optional<int> status) {
  if (index >= checks.size() || !checks[index].done) return false;
  // Clearing done before calling it makes a second answer for the same check return false, even
  // one made from inside done.
  const auto done = std::exchange(checks[index].done, nullptr);
  done(status);
  return true;
}

}  // namespace platform
