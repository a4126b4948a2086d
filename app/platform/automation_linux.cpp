/*
 * Every check answers 0 (allowed), queued on the application object's event loop, so done runs
 * later, never inside check.
 */
#include "app/platform/automation_linux.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

void OpenAutomationPermission::check(const QString&, bool, std::function<void(std::optional<int> status)> done) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [done = std::move(done)] { done(0); }, Qt::QueuedConnection);
}

}  // namespace platform
