// Linux has no consent system for one app driving another: every check
// answers allowed.
#pragma once

#include "app/platform/automation.hpp"

namespace platform {

class OpenAutomationPermission final : public AutomationPermission {
 public:
  void check(const QString& bundleIdentifier, bool askUser,
             std::function<void(std::optional<int> status)> done) override;
};

}  // namespace platform
