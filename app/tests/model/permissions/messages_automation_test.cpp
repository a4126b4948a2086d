/*
 * Tests how a platform status number becomes a MessagesAutomation state, how each state converts
 * to and from its stored word, and how checkMessagesAutomation queries the automation permission
 * and reports later. Only four statuses have a state of their own; every other number maps to
 * unavailable and none to notChecked. The last test drives the fake permission, whose recorded
 * check must be answered before the callback runs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "app/model/permissions/messages_automation.hpp"
#include "app/platform/fakes/fake_automation.hpp"

namespace {

TEST(MessagesAutomation, PlatformStatusesMapToTheirStates) {
  struct Case {
    std::int32_t status;
    MessagesAutomation expected;
  };
  // -1744, -1743, -600 and 0 are the only mapped statuses; their neighbours, their sign flips and
  // both int32 extremes all fall to unavailable.
  const Case cases[] = {
      {0, MessagesAutomation::allowed},
      {-1744, MessagesAutomation::needsConsent},
      {-1743, MessagesAutomation::denied},
      {-600, MessagesAutomation::messagesClosed},
      {-1745, MessagesAutomation::unavailable},
      {-1742, MessagesAutomation::unavailable},
      {-601, MessagesAutomation::unavailable},
      {600, MessagesAutomation::unavailable},
      {1744, MessagesAutomation::unavailable},
      {-1, MessagesAutomation::unavailable},
      {1, MessagesAutomation::unavailable},
      {std::numeric_limits<std::int32_t>::min(), MessagesAutomation::unavailable},
      {std::numeric_limits<std::int32_t>::max(), MessagesAutomation::unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messagesAutomationFromStatus(c.status), c.expected) << c.status;
  }
}

TEST(MessagesAutomation, NoStatusMeansNotChecked) {
  // notChecked is only the state before any check, so none of the 6001 statuses in this range may
  // produce it.
  for (std::int32_t status = -3000; status <= 3000; ++status) {
    ASSERT_NE(messagesAutomationFromStatus(status), MessagesAutomation::notChecked) << status;
  }
}

TEST(MessagesAutomation, RawValuesAreTheStableWords) {
  struct Case {
    MessagesAutomation state;
    const char* raw;
  };
  const Case cases[] = {
      {MessagesAutomation::notChecked, "not_checked"},         {MessagesAutomation::allowed, "allowed"},
      {MessagesAutomation::needsConsent, "needs_consent"},     {MessagesAutomation::denied, "denied"},
      {MessagesAutomation::messagesClosed, "messages_closed"}, {MessagesAutomation::unavailable, "unavailable"},
  };
  // Each state must give its word, and the word must give back the same state.
  for (const Case& c : cases) {
    EXPECT_EQ(toRaw(c.state), QLatin1String(c.raw));
    EXPECT_EQ(fromRaw<MessagesAutomation>(QString::fromLatin1(c.raw)), c.state) << c.raw;
  }
}

// Matching is exact: differences in case, separator or spacing, camelCase names and a word one
// letter short are all refused.
TEST(MessagesAutomation, OnlyTheExactWordsBuildAState) {
  const char* refused[] = {
      "Allowed", "ALLOWED",  "Messages_Closed", "messages-closed", "needs-consent", "notChecked", "messagesClosed",
      "",        " allowed", "allowed ",        "unavailable\n",   "denied_",       "not_checke"};
  for (const char* text : refused) {
    EXPECT_EQ(fromRaw<MessagesAutomation>(QString::fromLatin1(text)), std::nullopt) << '"' << text << '"';
  }
}

TEST(MessagesAutomation, MessagesIsFoundByItsBundleIdentifier) {
  EXPECT_EQ(messagesBundleIdentifier(), QLatin1String("com.apple.MobileSMS"));
}

}  // namespace

TEST(MessagesAutomation, TheCheckAsksAboutMessagesAndMapsTheAnswer) {
  // std::nullopt is an answer with no status at all, which also maps to unavailable.
  const std::vector<std::pair<std::optional<int>, MessagesAutomation>> answers = {
      {0, MessagesAutomation::allowed},         {-1744, MessagesAutomation::needsConsent},
      {-1743, MessagesAutomation::denied},      {-600, MessagesAutomation::messagesClosed},
      {-1745, MessagesAutomation::unavailable}, {std::nullopt, MessagesAutomation::unavailable},
  };
  for (const bool consent : {false, true}) {
    for (const auto& [status, expected] : answers) {
      platform::FakeAutomationPermission permission;
      std::optional<MessagesAutomation> state;
      checkMessagesAutomation(permission, consent, [&](MessagesAutomation answer) { state = answer; });
      ASSERT_EQ(permission.checks.size(), 1u);
      EXPECT_EQ(permission.checks[0].bundleIdentifier, QStringLiteral("com.apple.MobileSMS"));
      // The consent flag reaches the platform unchanged as askUser.
      EXPECT_EQ(permission.checks[0].askUser, consent);
      EXPECT_FALSE(state);  // the answer comes later
      // answer(0, status) completes the first recorded check and runs the callback before the next
      // line reads the state.
      ASSERT_TRUE(permission.answer(0, status));
      EXPECT_EQ(state, expected);
    }
  }
}
