// The sender pop-up of Messages Settings ("Start new conversations from:" on
// the iMessage tab), read and reached through the UI elements of Messages.
#pragma once

#include <functional>
#include <optional>

#include "app/model/settings_sender.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/ui_elements.hpp"

namespace MessagesSettingsSender {

// The address the pop-up shows, or why it cannot be read. Passive: it never
// launches, activates or presses anything in Messages.
SenderReadResult read(platform::UiElements& ui, platform::AccessibilityTrust& trust);

// Brings Messages to the front and shows its Settings on the iMessage tab.
// `activateMessages` launches or activates Messages and answers whether it
// did. `done` gets none once the pop-up shows, or the failure; it is called
// once, always later from the event loop, never inside this call. Waits go
// through `clock` (at most 2.15 s of pauses); the seams must outlive them.
void openSettings(platform::UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                  std::function<void(std::function<void(bool ok)>)> activateMessages,
                  std::function<void(std::optional<Failure>)> done);

}  // namespace MessagesSettingsSender
