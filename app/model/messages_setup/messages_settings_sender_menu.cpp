/*
 * Drives the sender pop-up's menu for one MenuRun: afterOpening opens Settings and finds the
 * pop-up, openMenu presses it and waits for exactly one menu of usable items, and dismissMenu
 * cancels it and waits until none is open, each then going on through the member pointer `next`.
 * Waiting is attemptEvery rescheduling itself on the clock. Every callback holds a
 * shared_from_this reference, so the run lives until its last pending look.
 */
#include "app/model/messages_setup/messages_settings_sender_menu.hpp"

#include <chrono>
#include <utility>

#include "app/model/messages_setup/messages_settings_sender_popup.hpp"
#include "app/model/permissions/messages_automation.hpp"

namespace MessagesSettingsSender {

namespace {

using platform::UiAction;
using platform::UiAttribute;
using platform::UiElement;
using platform::UiElements;
using Kind = Failure::Kind;
using namespace std::chrono_literals;

const QString kMenu = QStringLiteral("AXMenu");

// Ten looks 50 ms apart give a menu about half a second to open or close.
constexpr int kMenuAttempts = 10;
constexpr std::chrono::milliseconds kMenuPause = 50ms;

// The items of a menu that can be chosen: none unless it has some and every
// one is an enabled menu item.
std::optional<std::vector<UiElement>> usableItems(UiElements& ui, UiElement menu) {
  const auto items = ui.read(menu, UiAttribute::children).elements();
  // An unreadable children list and an empty one both mean nothing can be chosen.
  if (!items || items->empty()) return std::nullopt;
  for (const UiElement item : *items) {
    // A single item of another role rejects the whole menu instead of being skipped.
    if (textOf(ui, item, UiAttribute::role) != kMenuItem) return std::nullopt;
    // Only an explicit true passes; an unreadable enabled flag counts as disabled.
    if (ui.read(item, UiAttribute::enabled).boolean() != std::optional<bool>(true)) return std::nullopt;
  }
  return items;
}

// Calls `attempt` after each pause, at most `attempts` times, until it
// answers true (it then went on by itself); after the last, `exhausted`.
void attemptEvery(platform::Clock& clock, std::chrono::milliseconds pause, int attempts, std::function<bool()> attempt,
                  std::function<void()> exhausted) {
  // Counting down to zero: attempts of 10 gives ten looks, and the call made after the tenth runs
  // exhausted at once, with no extra pause.
  if (attempts == 0) return exhausted();
  clock.after(pause, nullptr,
              [&clock, pause, attempts, attempt = std::move(attempt), exhausted = std::move(exhausted)]() mutable {
                if (attempt()) return;
                attemptEvery(clock, pause, attempts - 1, std::move(attempt), std::move(exhausted));
              });
}

}  // namespace

bool accepted(int result) {
  return result == platform::ui_error::success || result == platform::ui_error::cannotComplete;
}

std::variant<std::vector<UiElement>, Failure> openMenus(UiElements& ui, UiElement popUp) {
  const platform::UiRead children = ui.read(popUp, UiAttribute::children);
  // No children value means no menu is open, which is an answer rather than a failure.
  if (children.error == platform::ui_error::noValue) return std::vector<UiElement>{};
  const auto elements = children.elements();
  if (!elements) return Failure{Kind::menuContents};
  std::vector<UiElement> menus;
  for (const UiElement child : *elements) {
    if (textOf(ui, child, UiAttribute::role) == kMenu) menus.push_back(child);
  }
  return menus;
}

void MenuRun::afterOpening(void (MenuRun::*next)()) {
  openSettings(ui_, *trust, clock_, activateMessages,
               [self = shared_from_this(), next](std::optional<Failure> failure) {
                 if (failure) return self->fail(*failure);
                 const auto pids = self->ui_.runningApplications(messagesBundleIdentifier());
                 // Only the first listed instance is used; with none running, pid_ keeps its
                 // earlier value and findPopUp may then report none.
                 if (!pids.empty()) self->pid_ = pids.front();
                 const auto popUp = self->findPopUp();
                 if (!popUp) return self->fail(Failure{Kind::settings});
                 self->popUp_ = *popUp;
                 ((*self).*next)();
               });
}

std::optional<UiElement> MenuRun::findPopUp() {
  if (!pid_) return std::nullopt;
  return senderControl(ui_, applicationElement(ui_, *pid_));
}

void MenuRun::openMenu(void (MenuRun::*next)()) {
  const int pressed = ui_.perform(popUp_, UiAction::press);
  // A refused press ends the run with the platform's code kept in the failure.
  if (!accepted(pressed)) return fail(Failure::menuAction(pressed));
  auto self = shared_from_this();
  watchMenus(
      [self, next](const std::vector<UiElement>& open) {
        // No menu or several means not settled yet, and the next look tries again.
        if (open.size() != 1) return false;
        const auto items = usableItems(self->ui_, open.front());
        if (!items) return false;
        // The menu and its items are stored before `next` runs, since the steps that follow read
        // them.
        self->menu_ = open.front();
        self->items_ = *items;
        ((*self).*next)();
        return true;
      },
      [self] {
        // A menu that opened unusable is closed again before giving up.
        const auto menus = openMenus(self->ui_, self->popUp_);
        if (const Failure* failure = std::get_if<Failure>(&menus)) return self->fail(*failure);
        // Every open menu is cancelled whatever their number, and the results of the cancels are
        // ignored.
        for (const UiElement menu : std::get<std::vector<UiElement>>(menus)) self->ui_.perform(menu, UiAction::cancel);
        self->fail(Failure{Kind::menuContents});
      });
}

void MenuRun::dismissMenu(void (MenuRun::*next)()) {
  if (!accepted(ui_.perform(menu_, UiAction::cancel))) return fail(Failure{Kind::menuDismissal});
  auto self = shared_from_this();
  watchMenus(
      [self, next](const std::vector<UiElement>& open) {
        if (!open.empty()) return false;
        ((*self).*next)();
        return true;
      },
      [self] { self->fail(Failure{Kind::menuDismissal}); });
}

void MenuRun::watchMenus(std::function<bool(const std::vector<UiElement>&)> settled, std::function<void()> exhausted) {
  attemptEvery(
      clock_, kMenuPause, kMenuAttempts,
      [self = shared_from_this(), settled = std::move(settled)] {
        const auto menus = openMenus(self->ui_, self->popUp_);
        if (const Failure* failure = std::get_if<Failure>(&menus)) {
          self->fail(*failure);
          // Answering true stops attemptEvery, the run having already ended.
          return true;
        }
        return settled(std::get<std::vector<UiElement>>(menus));
      },
      std::move(exhausted));
}

std::optional<Failure> MenuRun::readItemAddresses() {
  itemAddresses_.clear();
  for (const UiElement item : items_) {
    const auto address = selectedAddress(ui_, item);
    if (!address) return Failure{Kind::sender};
    // Kept in step with items_: the address at each index belongs to the item at that index.
    itemAddresses_.push_back(*address);
  }
  return std::nullopt;
}

void MenuRun::fail(Failure failure) {
  if (cancelOnFailure_) cancelMenu();
  // A listing's callback is answered first; exchanging it for null means a later fail, say from a
  // look still pending, answers no one.
  if (listed_) return std::exchange(listed_, nullptr)(failure);
  if (chosen_) std::exchange(chosen_, nullptr)(failure);
}

}  // namespace MessagesSettingsSender
