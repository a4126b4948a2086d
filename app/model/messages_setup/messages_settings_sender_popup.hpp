// The sender pop-up of Messages Settings among Messages' UI elements: how the
// automation finds it and reads the address it shows, and the walks of the
// element tree its other steps share. For the automation's own files only.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/platform/ui_elements.hpp"

namespace MessagesSettingsSender {

// The tab, and the window's title while it shows.
inline const QString kIMessage = QStringLiteral("iMessage");
inline const QString kMenuItem = QStringLiteral("AXMenuItem");

// Messages' application element, its answers limited in time.
platform::UiElement applicationElement(platform::UiElements& ui, std::int64_t pid);

std::optional<QString> textOf(platform::UiElements& ui, platform::UiElement element, platform::UiAttribute attribute);

// The one labelled pop-up among the windows titled "iMessage"; none when the
// window list is unreadable or there is no pop-up, or more than one.
std::optional<platform::UiElement> senderControl(platform::UiElements& ui, platform::UiElement application);

// The one address the element shows in its value or title; none when neither
// shows one, or they show two different ones.
std::optional<QString> selectedAddress(platform::UiElements& ui, platform::UiElement element);

// The element and its descendants, at most a limit: depth-first, taking
// children from last to first.
std::vector<platform::UiElement> descendants(platform::UiElements& ui, platform::UiElement element);

}  // namespace MessagesSettingsSender
