/*
 * Checks that the absent messages app never reports running, and that activate() answers false
 * only later through the event loop, never from inside the call.
 */
#include "app/platform/messages_app_linux.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <optional>

TEST(AbsentMessagesApp, NeverRunsAndFailsToOpenAfterTheCallReturns) {
  platform::AbsentMessagesApp messages;
  EXPECT_FALSE(messages.running());
  std::optional<bool> answer;
  messages.activate([&](bool ok) { answer = ok; });
  EXPECT_FALSE(answer);  // not from inside the call
  for (int i = 0; i < 100 && !answer; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_FALSE(messages.running());
}
