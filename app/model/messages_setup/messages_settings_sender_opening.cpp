// Opening Messages Settings on its iMessage tab, through the Messages menu.
#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "app/model/messages_setup/messages_settings_sender.hpp"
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

const QString kMessagesMenu = QStringLiteral("Messages");
// The item's title ends in a single ellipsis character, so a title written with three dots would
// not match.
const QString kSettingsItem = QStringLiteral("Settings\u2026");
const QString kButton = QStringLiteral("AXButton");

// Twenty looks 100 ms apart give Settings about two seconds to show its tab; after the tab is
// pressed, 150 ms pass before the one check.
constexpr int kTabAttempts = 20;
constexpr std::chrono::milliseconds kTabPause = 100ms;
constexpr std::chrono::milliseconds kAfterTabPress = 150ms;

// Presses "Messages" in the menu bar and then its "Settings…" item. The
// menu-bar item, or none when any step fails.
std::optional<UiElement> chooseSettingsItem(UiElements& ui, UiElement application) {
  const auto menuBar = ui.read(application, UiAttribute::menuBar).element();
  if (!menuBar) return std::nullopt;
  const auto items = ui.read(*menuBar, UiAttribute::children).elements();
  if (!items) return std::nullopt;
  const auto menu = std::find_if(items->begin(), items->end(),
                                 [&](UiElement item) { return textOf(ui, item, UiAttribute::title) == kMessagesMenu; });
  // The first menu-bar item titled Messages is pressed, and only an exact success goes on.
  if (menu == items->end() || ui.perform(*menu, UiAction::press) != platform::ui_error::success) return std::nullopt;
  std::vector<UiElement> settings;
  for (const UiElement element : descendants(ui, *menu)) {
    if (textOf(ui, element, UiAttribute::role) == kMenuItem &&
        textOf(ui, element, UiAttribute::title) == kSettingsItem) {
      settings.push_back(element);
    }
  }
  // No matching item, or more than one, fails rather than guessing.
  if (settings.size() != 1 || ui.perform(settings.front(), UiAction::press) != platform::ui_error::success) {
    return std::nullopt;
  }
  // The menu-bar item is handed back so look can wait for it to stop being selected.
  return *menu;
}

// One run of openSettings: its steps run on the main thread, one pause apart.
class Opening : public std::enable_shared_from_this<Opening> {
 public:
  Opening(UiElements& ui, platform::Clock& clock, std::function<void(std::optional<Failure>)> done)
      : ui_(ui), clock_(clock), done_(std::move(done)) {}

  void activated(bool ok);
  // Hands the outcome to `done` from the event loop; only the first counts.
  void finish(std::optional<Failure> failure);

 private:
  void pauseThen(std::chrono::milliseconds pause, void (Opening::*step)());
  void nextAttempt();
  void look();
  void afterTabPress();

  UiElements& ui_;
  platform::Clock& clock_;
  std::function<void(std::optional<Failure>)> done_;
  // Set by the first activated call; any later answer from activation is ignored.
  bool answered_ = false;
  UiElement application_;
  UiElement messagesMenu_;
  int attempts_ = 0;
};

void Opening::activated(bool ok) {
  if (std::exchange(answered_, true)) return;  // an answer after the first changes nothing
  if (!ok) return finish(Failure{Kind::settings});
  const auto pids = ui_.runningApplications(messagesBundleIdentifier());
  if (pids.empty()) return finish(Failure{Kind::settings});
  application_ = applicationElement(ui_, pids.front());
  // A pop-up already showing means Settings is open on the right tab, so nothing is pressed.
  if (senderControl(ui_, application_)) return finish(std::nullopt);
  const auto menu = chooseSettingsItem(ui_, application_);
  if (!menu) return finish(Failure{Kind::settingsMenu});
  messagesMenu_ = *menu;
  nextAttempt();
}

void Opening::pauseThen(std::chrono::milliseconds pause, void (Opening::*step)()) {
  // The shared reference keeps the run alive across the pause, and `step` runs on it afterwards.
  clock_.after(pause, nullptr, [self = shared_from_this(), step] { ((*self).*step)(); });
}

void Opening::nextAttempt() {
  // attempts_ is compared before it grows, so counts 0 to 19 each schedule a look and the 21st
  // call fails: twenty looks in all.
  if (attempts_++ == kTabAttempts) return finish(Failure{Kind::settingsTab});
  pauseThen(kTabPause, &Opening::look);
}

void Opening::look() {
  // The tab is looked for only once the Messages menu reports itself closed.
  const std::optional<bool> menuOpen = ui_.read(messagesMenu_, UiAttribute::selected).boolean();
  // An unreadable selected flag counts as open too; only an explicit false lets the search go on.
  if (menuOpen != std::optional<bool>(false)) return nextAttempt();
  if (senderControl(ui_, application_)) return finish(std::nullopt);
  const auto windows = ui_.read(application_, UiAttribute::windows).elements();
  // An unreadable window list fails at once instead of being retried.
  if (!windows) return finish(Failure{Kind::settings});
  std::vector<UiElement> tabs;
  for (const UiElement window : *windows) {
    for (const UiElement element : descendants(ui_, window)) {
      if (textOf(ui_, element, UiAttribute::role) == kButton && textOf(ui_, element, UiAttribute::title) == kIMessage) {
        tabs.push_back(element);
      }
    }
  }
  // No such button, or several, is taken as not yet settled, and the next look tries again.
  if (tabs.size() != 1) return nextAttempt();
  if (ui_.perform(tabs.front(), UiAction::press) != platform::ui_error::success) {
    return finish(Failure{Kind::settingsTab});
  }
  pauseThen(kAfterTabPress, &Opening::afterTabPress);
}

void Opening::afterTabPress() {
  // A single check: a pop-up not shown 150 ms after the press fails as settings.
  finish(senderControl(ui_, application_) ? std::nullopt : std::optional<Failure>(Failure{Kind::settings}));
}

void Opening::finish(std::optional<Failure> failure) {
  // done_ is moved out before queuing, so any later finish returns here and the outcome is
  // delivered once.
  if (!done_) return;
  // Queued on the application's event loop, done never runs inside the step that called finish.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [done = std::exchange(done_, nullptr), failure] { done(failure); },
      Qt::QueuedConnection);
}

}  // namespace

void openSettings(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                  std::function<void(std::function<void(bool ok)>)> activateMessages,
                  std::function<void(std::optional<Failure>)> done) {
  // Made before the trust check so the permission failure also goes through finish and is queued
  // like every other outcome.
  auto opening = std::make_shared<Opening>(ui, clock, std::move(done));
  if (!trust.processTrusted()) return opening->finish(Failure{Kind::permission});
  // The lambda's shared reference keeps the run alive until activation answers.
  activateMessages([opening](bool ok) { opening->activated(ok); });
}

}  // namespace MessagesSettingsSender
