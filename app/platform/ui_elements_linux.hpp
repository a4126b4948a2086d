// Linux has no Messages app and no Accessibility tree of other apps: no app
// is ever running, and any element answers that it is gone.
#pragma once

#include "app/platform/ui_elements.hpp"

namespace platform {

class AbsentUiElements final : public UiElements {
 public:
  std::vector<std::int64_t> runningApplications(const QString& bundleIdentifier) override;
  UiElement application(std::int64_t pid) override;
  int setMessagingTimeout(UiElement element, std::chrono::milliseconds timeout) override;
  UiRead read(UiElement element, UiAttribute attribute) override;
  int perform(UiElement element, UiAction action) override;
};

}  // namespace platform
