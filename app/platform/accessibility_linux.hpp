// Linux has no consent system for Accessibility: the process is trusted.
#pragma once

#include "app/platform/accessibility.hpp"

namespace platform {

class OpenAccessibilityTrust final : public AccessibilityTrust {
 public:
  bool processTrusted() const override { return true; }
};

}  // namespace platform
