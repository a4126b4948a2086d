// One run of the sender pop-up's menu: Settings opened, the menu opened,
// read and closed again (a listing) or an item pressed and the change watched
// (a selection). For the automation's own files only.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/ui_elements.hpp"

namespace MessagesSettingsSender {

// Messages answers these for a press or cancel it could not finish in time
// although it took it; only they count as done.
bool accepted(int result);

// The menus open on the pop-up: none when it has no children, the
// menuContents failure when they cannot be read.
std::variant<std::vector<platform::UiElement>, Failure> openMenus(platform::UiElements& ui, platform::UiElement popUp);

// One listing or selection: Settings opened, then the pop-up's menu driven.
// Its steps run on the main thread, one pause apart; it holds the pop-up,
// the open menu and its items until it ends.
class MenuRun : public std::enable_shared_from_this<MenuRun> {
 public:
  MenuRun(platform::UiElements& ui, platform::Clock& clock) : ui_(ui), clock_(clock) {}

  void list(std::function<void(OptionsResult)> done);
  void choose(const QString& address, std::function<void(SenderReadResult)> done);
  // Runs `next` once Settings shows the pop-up; the failure otherwise.
  void afterOpening(void (MenuRun::*next)());

  platform::AccessibilityTrust* trust = nullptr;
  ActivateMessages activateMessages;

 private:
  void listOpened();
  void listMenuOpen();
  void listMenuClosed();
  void chooseOpened();
  void chooseMenuOpen();

  // Presses the pop-up and waits for its menu; then `next`.
  void openMenu(void (MenuRun::*next)());
  // Cancels the open menu and waits for it to close; then `next`.
  void dismissMenu(void (MenuRun::*next)());
  // Looks at the pop-up's open menus after each pause until `settled` takes
  // them (it then went on by itself); a failed read ends the run. After the
  // last look, `exhausted`.
  void watchMenus(std::function<bool(const std::vector<platform::UiElement>&)> settled,
                  std::function<void()> exhausted);
  void cancelMenu() { ui_.perform(menu_, platform::UiAction::cancel); }
  // The pop-up of Settings now, found afresh.
  std::optional<platform::UiElement> findPopUp();
  std::optional<Failure> readItemAddresses();
  std::optional<Failure> pressItem();
  std::variant<std::optional<QString>, Failure> observe();

  // Ends the run with `failure`; a selection's open menu is cancelled first.
  void fail(Failure failure);

  platform::UiElements& ui_;
  platform::Clock& clock_;
  std::function<void(OptionsResult)> listed_;
  std::function<void(SenderReadResult)> chosen_;
  QString requested_;
  std::optional<std::int64_t> pid_;
  platform::UiElement popUp_;
  platform::UiElement menu_;
  std::vector<platform::UiElement> items_;
  std::vector<QString> itemAddresses_;
  QString selectedBefore_;
  bool cancelOnFailure_ = false;
};

}  // namespace MessagesSettingsSender
