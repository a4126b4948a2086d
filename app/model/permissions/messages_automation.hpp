// Whether the app may drive Messages with Apple events. The state's text is
// stable: the diagnostics report and the support e-mail carry it.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/model/common/raw_values.hpp"
#include "app/platform/automation.hpp"

enum class MessagesAutomation {
  notChecked,  // the app model's state before its first check; no check answers it
  allowed,
  needsConsent,
  denied,
  messagesClosed,  // Messages is not running, so the system cannot tell
  unavailable,
};

template <>
struct RawValues<MessagesAutomation> {
  static constexpr std::array<std::string_view, 6> texts = {"not_checked", "allowed",         "needs_consent",
                                                            "denied",      "messages_closed", "unavailable"};
};

// The state the platform's permission status stands for; statuses it does not
// name are `unavailable`.
MessagesAutomation messagesAutomationFromStatus(std::int32_t status);

// The bundle identifier of Messages, by which the app finds and opens it.
QString messagesBundleIdentifier();

// Asks the platform whether the app may drive Messages, letting it prompt the
// user only when `requestConsent`. `done` gets the state, never `notChecked`;
// no answerable target is `unavailable`.
void checkMessagesAutomation(platform::AutomationPermission& platform, bool requestConsent,
                             std::function<void(MessagesAutomation)> done);
