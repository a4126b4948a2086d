// Messages with its Settings window on a fake interface of UI elements, for
// the tests that read and change the Settings sender.
#pragma once

#include <QCoreApplication>
#include <QString>

#include <string>
#include <variant>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/platform/fakes/fake_accessibility.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_messages_ui.hpp"
#include "app/platform/fakes/fake_ui_elements.hpp"

namespace messages_settings_test {

using MessagesSettingsSender::Failure;
using Kind = MessagesSettingsSender::Failure::Kind;
using platform::FakeMessagesUi;
using platform::FakeUiElements;
using platform::UiAction;
using platform::UiAttribute;
using platform::UiElement;
namespace ui_error = platform::ui_error;

inline const QString kSender = QStringLiteral("+14155550123");
inline const QString kIMessage = QStringLiteral("iMessage");

inline std::string describe(const SenderReadResult& result) {
  if (const QString* address = std::get_if<QString>(&result)) return "address " + address->toStdString();
  return "failure " + std::get<Failure>(result).message().toStdString();
}

// Delivers what is queued, and what that queues in turn.
inline void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Messages' interface, a trusted process and a clock that moves only when
// told.
struct MessagesSettingsScene {
  MessagesSettingsScene() { trust.trusted = true; }

  FakeUiElements ui;
  FakeMessagesUi messages{ui};
  platform::FakeAccessibilityTrust trust;
  platform::FakeClock clock;
};

}  // namespace messages_settings_test
