#include "app/platform/messages_app_linux.hpp"

#include <QTimer>

namespace platform {

void AbsentMessagesApp::activate(std::function<void(bool ok)> done) {
  // Callers expect the answer after they return, as from a real launch.
  QTimer::singleShot(0, [done = std::move(done)] { done(false); });
}

}  // namespace platform
