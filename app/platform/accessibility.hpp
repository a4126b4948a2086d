// Whether the process is trusted to use the Accessibility API on other apps.
#pragma once

namespace platform {

class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;

  virtual bool processTrusted() const = 0;
};

}  // namespace platform
