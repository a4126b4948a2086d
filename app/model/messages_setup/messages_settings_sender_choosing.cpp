// Choosing an address in the pop-up's menu: the item pressed once, then
// Messages watched until the pop-up shows it.
#include <algorithm>
#include <chrono>
#include <utility>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/model/messages_setup/messages_settings_sender_menu.hpp"
#include "app/model/messages_setup/messages_settings_sender_popup.hpp"

namespace MessagesSettingsSender {

namespace {

using platform::UiAction;
using platform::UiElement;
using platform::UiElements;
using Kind = Failure::Kind;
using namespace std::chrono_literals;

// apply pauses up to 15 times, so confirmation waits at most about 1.5 s.
constexpr std::chrono::milliseconds kConfirmPause = 100ms;

}  // namespace

void MenuRun::choose(const QString& address, std::function<void(SenderReadResult)> done) {
  requested_ = address;
  chosen_ = std::move(done);
  // The address and callback are stored for the later steps: settings opening leads to
  // chooseOpened, then openMenu leads to chooseMenuOpen.
  afterOpening(&MenuRun::chooseOpened);
}

void MenuRun::chooseOpened() { openMenu(&MenuRun::chooseMenuOpen); }

void MenuRun::chooseMenuOpen() {
  // Until the change is confirmed, a failure leaves no menu open.
  cancelOnFailure_ = true;
  // This fills itemAddresses_ before Options checks the selected address against it. pressItem
  // indexes items_ by the same position, so the two lists must stay aligned.
  if (const auto failure = readItemAddresses()) return fail(*failure);
  const auto selected = selectedAddress(ui_, popUp_);
  if (!selected) return fail(Failure{Kind::sender});
  const OptionsResult options = Options::make(*selected, itemAddresses_);
  if (const Failure* failure = std::get_if<Failure>(&options)) return fail(*failure);
  // self keeps the run alive through apply's pauses, which can outlive this call.
  auto self = shared_from_this();
  apply(requested_, std::get<Options>(options),
        Confirmation{.press = [self] { return self->pressItem(); },
                     .observe = [self] { return self->observe(); },
                     .pause = [self](std::function<void()> then) { self->clock_.after(kConfirmPause, nullptr, then); }},
        [self](SenderReadResult result) {
          // Failures go through fail, where cancelOnFailure_ being set leaves no menu open. On
          // success, std::exchange empties chosen_ before calling it.
          if (const Failure* failure = std::get_if<Failure>(&result)) return self->fail(*failure);
          // The press closed the menu.
          std::exchange(self->chosen_, nullptr)(result);
        });
}

std::optional<Failure> MenuRun::pressItem() {
  const auto found = std::find(itemAddresses_.begin(), itemAddresses_.end(), requested_);
  // Only an address listed when the menu opened can be pressed; any other address fails as
  // selection without pressing anything.
  if (found == itemAddresses_.end()) return Failure{Kind::selection};
  const UiElement item = items_[static_cast<std::size_t>(found - itemAddresses_.begin())];
  // A press the interface does not accept is reported as a verification failure.
  if (!accepted(ui_.perform(item, UiAction::press))) return Failure{Kind::verification};
  return std::nullopt;
}

std::variant<std::optional<QString>, Failure> MenuRun::observe() {
  // Messages may put a new pop-up in place of the old one after a change.
  const auto popUp = findPopUp();
  if (!popUp) return Failure{Kind::settings};
  const auto menus = openMenus(ui_, *popUp);
  if (const Failure* failure = std::get_if<Failure>(&menus)) return *failure;
  // An open menu counts as no answer yet, so apply pauses and looks again.
  if (!std::get<std::vector<UiElement>>(menus).empty()) return std::optional<QString>();
  const auto address = selectedAddress(ui_, *popUp);
  if (!address) return Failure{Kind::sender};
  return address;
}

void select(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
            ActivateMessages activateMessages, const QString& address, std::function<void(SenderReadResult)> done) {
  // The run is made shared because its steps capture shared_from_this, which requires a shared_ptr
  // owner.
  auto run = std::make_shared<MenuRun>(ui, clock);
  run->trust = &trust;
  run->activateMessages = std::move(activateMessages);
  run->choose(address, std::move(done));
}

}  // namespace MessagesSettingsSender
