#include "app/platform/fakes/fake_automation.hpp"

#include <QMetaObject>

namespace platform {

void FakeAutomationPermission::check(const QString& bundle_identifier, bool ask_user,
                                     std::function<void(std::optional<int> status)> done) {
  checks.push_back({bundle_identifier, ask_user, std::move(done)});
  if (!auto_status) return;
  QMetaObject::invokeMethod(
      this, [this, index = checks.size() - 1, status = *auto_status] { answer(index, status); }, Qt::QueuedConnection);
}

bool FakeAutomationPermission::answer(std::size_t index, std::optional<int> status) {
  if (index >= checks.size() || !checks[index].done) return false;
  const auto done = std::exchange(checks[index].done, nullptr);
  done(status);
  return true;
}

}  // namespace platform
