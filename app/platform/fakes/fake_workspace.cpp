/*
 * Keeps each open request in `requests` until answer runs its callback, which happens once: the
 * callback is cleared before it runs, so answering the same index again returns false.
 */
#include "app/platform/fakes/fake_workspace.hpp"

#include <QMetaObject>

namespace platform {

void FakeWorkspace::open(const QUrl& url, std::function<void(bool opened)> done) {
  openWith(url, QString(), std::move(done));
}

std::optional<QString> FakeWorkspace::application(const QString& bundleIdentifier) {
  if (!applications.contains(bundleIdentifier)) return std::nullopt;
  return QStringLiteral("/Applications/") + bundleIdentifier + QStringLiteral(".app");
}

void FakeWorkspace::openWith(const QUrl& url, const QString& application, std::function<void(bool opened)> done) {
  requests.push_back({url, std::move(done), application});
  if (!autoAnswer) return;
  // The call is queued, so even with autoAnswer set the callback runs after openWith has returned;
  // the captured index is the request just pushed.
  QMetaObject::invokeMethod(
      this, [this, index = requests.size() - 1, opened = *autoAnswer] { answer(index, opened); }, Qt::QueuedConnection);
}

bool FakeWorkspace::answer(std::size_t index, bool opened) {
  if (index >= requests.size() || !requests[index].done) return false;
  const auto done = std::exchange(requests[index].done, nullptr);
  done(opened);
  return true;
}

}  // namespace platform
