// The sender pop-up of Messages Settings ("Start new conversations from:" on
// the iMessage tab), read and changed through the UI elements of Messages.
#pragma once

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "app/model/messages_setup/settings_sender.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/ui_elements.hpp"

namespace MessagesSettingsSender {

// Launches or activates Messages and answers whether it did.
using ActivateMessages = std::function<void(std::function<void(bool ok)>)>;

// The address the pop-up shows, or why it cannot be read. Passive: it never
// launches, activates or presses anything in Messages.
SenderReadResult read(platform::UiElements& ui, platform::AccessibilityTrust& trust);

// The operations below drive Messages. Each calls `done` once, always later
// from the event loop, never inside the call. Their pauses go through
// `clock`; the seams must outlive them.

// Brings Messages to the front and shows its Settings on the iMessage tab.
// `done` gets none once the pop-up shows, or the failure (at most 2.15 s of
// pauses).
void openSettings(platform::UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                  ActivateMessages activateMessages, std::function<void(std::optional<Failure>)> done);

// Opens Settings, reads the chosen address and, from the pop-up's menu, the
// offered ones; the menu is closed again and the choice left as it was.
void availableAddresses(platform::UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                        ActivateMessages activateMessages, std::function<void(OptionsResult)> done);

// Opens Settings and chooses `address` in the pop-up's menu. `done` gets the
// address once Messages shows it as chosen, or the failure.
void select(platform::UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
            ActivateMessages activateMessages, const QString& address, std::function<void(SenderReadResult)> done);

// The interface work of one selection's confirmation.
struct Confirmation {
  // Presses the address's menu item; the failure, if any.
  std::function<std::optional<Failure>()> press;
  // The address the pop-up shows now; none while its menu is still open.
  std::function<std::variant<std::optional<QString>, Failure>()> observe;
  // Waits, then runs its argument.
  std::function<void(std::function<void()>)> pause;
};

// The confirmation loop of a selection: one press, then up to 15 pauses, each
// followed by a look, until the pop-up shows `address`. `done` gets that
// address or the first failure; it may run inside the call.
void apply(const QString& address, const Options& options, Confirmation steps,
           std::function<void(SenderReadResult)> done);

// The one automation of the Messages Settings window in the app: its runs
// (opening Settings, listing, selecting) never overlap; a run asked for while
// another drives the window waits for its end. The passive read is skipped
// while a run is under way, so it never sees a menu the run has opened.
class SettingsAutomation {
 public:
  SettingsAutomation(platform::UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                     ActivateMessages activateMessages);
  ~SettingsAutomation();
  SettingsAutomation(const SettingsAutomation&) = delete;
  SettingsAutomation& operator=(const SettingsAutomation&) = delete;

  // The passive read, or none while a run drives the window.
  std::optional<SenderReadResult> read();
  void openSettings(std::function<void(std::optional<Failure>)> done);
  void availableAddresses(std::function<void(OptionsResult)> done);
  void select(const QString& address, std::function<void(SenderReadResult)> done);

  // Whether a run drives the window now.
  bool running() const;

 private:
  struct Queue;
  // Starts `run` once the window is free; it calls its argument when it ends.
  void enqueue(std::function<void(std::function<void()> ended)> run);

  platform::UiElements& ui_;
  platform::AccessibilityTrust& trust_;
  platform::Clock& clock_;
  ActivateMessages activateMessages_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace MessagesSettingsSender
