// Accessibility trust for tests: whatever the test sets.
#pragma once

#include "app/platform/accessibility.hpp"

namespace platform {

class FakeAccessibilityTrust final : public AccessibilityTrust {
 public:
  bool processTrusted() const override { return trusted; }

  bool trusted = false;
};

}  // namespace platform
