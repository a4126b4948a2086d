/*
 * Turns the platform's automation status into a MessagesAutomation state, and wraps the platform
 * check aimed at the Messages bundle.
 */
#include "app/model/permissions/messages_automation.hpp"

// 0 and three named error codes get their own states; any other status, such as -50, falls to
// unavailable.
MessagesAutomation messagesAutomationFromStatus(std::int32_t status) {
  switch (status) {
    case 0:
      return MessagesAutomation::allowed;
    case -1744:  // errAEEventWouldRequireUserConsent
      return MessagesAutomation::needsConsent;
    case -1743:  // errAEEventNotPermitted
      return MessagesAutomation::denied;
    case -600:  // procNotFound
      return MessagesAutomation::messagesClosed;
    default:
      return MessagesAutomation::unavailable;
  }
}

QString messagesBundleIdentifier() { return QStringLiteral("com.apple.MobileSMS"); }

void checkMessagesAutomation(platform::AutomationPermission& platform, bool requestConsent,
                             std::function<void(MessagesAutomation)> done) {
  // A check that produced no status maps to unavailable, the same as an unknown code.
  platform.check(messagesBundleIdentifier(), requestConsent, [done = std::move(done)](std::optional<int> status) {
    done(status ? messagesAutomationFromStatus(*status) : MessagesAutomation::unavailable);
  });
}
