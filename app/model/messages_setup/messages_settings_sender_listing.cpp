// Listing the addresses the pop-up offers: its menu opened, read and closed,
// the choice left as it was.
#include <utility>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/model/messages_setup/messages_settings_sender_menu.hpp"
#include "app/model/messages_setup/messages_settings_sender_popup.hpp"

namespace MessagesSettingsSender {

namespace {

using platform::UiElements;
using Kind = Failure::Kind;

}  // namespace

void MenuRun::list(std::function<void(OptionsResult)> done) {
  listed_ = std::move(done);
  afterOpening(&MenuRun::listOpened);
}

void MenuRun::listOpened() {
  const auto selected = selectedAddress(ui_, popUp_);
  if (!selected) return fail(Failure{Kind::sender});
  selectedBefore_ = *selected;
  openMenu(&MenuRun::listMenuOpen);
}

void MenuRun::listMenuOpen() {
  if (const auto failure = readItemAddresses()) {
    cancelMenu();
    return fail(*failure);
  }
  dismissMenu(&MenuRun::listMenuClosed);
}

void MenuRun::listMenuClosed() {
  // A choice that changed while the menu was read makes the list unreliable.
  const auto selected = selectedAddress(ui_, popUp_);
  if (!selected) return fail(Failure{Kind::sender});
  if (*selected != selectedBefore_) return fail(Failure{Kind::verification});
  std::exchange(listed_, nullptr)(Options::make(selectedBefore_, itemAddresses_));
}

void availableAddresses(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                        ActivateMessages activateMessages, std::function<void(OptionsResult)> done) {
  auto run = std::make_shared<MenuRun>(ui, clock);
  run->trust = &trust;
  run->activateMessages = std::move(activateMessages);
  run->list(std::move(done));
}

}  // namespace MessagesSettingsSender
