// Whether this app may send Apple events to another app (the Automation
// permission of macOS).
#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace platform {

class AutomationPermission {
 public:
  virtual ~AutomationPermission() = default;

  // Asks about the app with `bundleIdentifier`, letting the system show its
  // consent prompt only when `askUser`. `done` gets the status: 0 allowed,
  // -1744 consent needed, -1743 denied, -600 the app is not running, or none
  // when there is no such app. Always later, on the caller's thread.
  virtual void check(const QString& bundleIdentifier, bool askUser,
                     std::function<void(std::optional<int> status)> done) = 0;
};

}  // namespace platform
