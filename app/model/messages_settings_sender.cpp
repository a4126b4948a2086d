#include "app/model/messages_settings_sender.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/messages_automation.hpp"
#include "common/unicode.hpp"

namespace MessagesSettingsSender {

namespace {

using platform::UiAction;
using platform::UiAttribute;
using platform::UiElement;
using platform::UiElements;
using Kind = Failure::Kind;
using namespace std::chrono_literals;

const QString kIMessage = QStringLiteral("iMessage");  // the tab, and the window's title while it shows
const QString kLabelEnding = QStringLiteral("Start new conversations from:");
const QString kMessagesMenu = QStringLiteral("Messages");
const QString kSettingsItem = QStringLiteral("Settings\u2026");
const QString kStaticText = QStringLiteral("AXStaticText");
const QString kPopUpButton = QStringLiteral("AXPopUpButton");
const QString kMenuItem = QStringLiteral("AXMenuItem");
const QString kButton = QStringLiteral("AXButton");

// Messages blocks our main thread for at most this long per call.
constexpr std::chrono::milliseconds kMessagingTimeout = 300ms;
// Elements expanded per window in the search for the pop-up.
constexpr int kSearchBudget = 120;
// Elements taken from a menu or window when looking for an item or a tab.
constexpr std::size_t kDescendantLimit = 200;
constexpr int kTabAttempts = 20;
constexpr std::chrono::milliseconds kTabPause = 100ms;
constexpr std::chrono::milliseconds kAfterTabPress = 150ms;

UiElement applicationElement(UiElements& ui, std::int64_t pid) {
  const UiElement application = ui.application(pid);
  ui.set_messaging_timeout(application, kMessagingTimeout);
  return application;
}

std::optional<QString> textOf(UiElements& ui, UiElement element, UiAttribute attribute) {
  return ui.read(element, attribute).text();
}

// A label of the pop-up: static text with one of its texts ending in the phrase.
bool isSenderLabel(UiElements& ui, UiElement element) {
  const bool staticText = textOf(ui, element, UiAttribute::role) == kStaticText;
  bool labelled = false;
  for (const UiAttribute attribute : {UiAttribute::value, UiAttribute::title, UiAttribute::description}) {
    const auto text = textOf(ui, element, attribute);
    if (text && text->endsWith(kLabelEnding)) labelled = true;
  }
  return staticText && labelled;
}

// Depth-first from the window in document order, expanding at most the
// budget's elements; every pop-up right after its label joins `candidates`.
void collectSenderControls(UiElements& ui, UiElement window, std::vector<UiElement>& candidates) {
  std::vector<UiElement> stack{window};
  int budget = kSearchBudget;
  while (!stack.empty() && budget >= 1) {
    const UiElement element = stack.back();
    stack.pop_back();
    --budget;
    const auto children = ui.read(element, UiAttribute::children).elements().value_or(std::vector<UiElement>{});
    for (std::size_t i = 0; i + 1 < children.size(); ++i) {
      if (isSenderLabel(ui, children[i]) && textOf(ui, children[i + 1], UiAttribute::role) == kPopUpButton) {
        candidates.push_back(children[i + 1]);
      }
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// The one labelled pop-up among the windows titled "iMessage"; none when the
// window list is unreadable or there is no pop-up, or more than one.
std::optional<UiElement> senderControl(UiElements& ui, UiElement application) {
  const auto windows = ui.read(application, UiAttribute::windows).elements();
  if (!windows) return std::nullopt;
  std::vector<UiElement> candidates;
  for (const UiElement window : *windows) {
    if (textOf(ui, window, UiAttribute::title) == kIMessage) collectSenderControls(ui, window, candidates);
  }
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

bool showsAddress(std::string_view text) {
  // A phone-like or an e-mail-like text, whole.
  static const unicode::Pattern address(
      R"(^(?:\+?[0-9][0-9 ().-]{5,}[0-9]|[^\p{White_Space}@]+@[^\p{White_Space}@]+\.[^\p{White_Space}@]+)$)");
  return address.search(text);
}

// The one address the element shows in its value or title; none when neither
// shows one, or they show two different ones.
std::optional<QString> selectedAddress(UiElements& ui, UiElement element) {
  std::optional<QString> found;
  for (const UiAttribute attribute : {UiAttribute::value, UiAttribute::title}) {
    const auto text = textOf(ui, element, attribute);
    if (!text) continue;
    const std::string utf8 = text->toStdString();
    const std::string_view trimmed = unicode::trim(utf8);
    if (!showsAddress(trimmed)) continue;
    const QString address = QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size()));
    if (found && *found != address) return std::nullopt;
    found = address;
  }
  return found;
}

// The element and its descendants, at most the limit: depth-first, taking
// children from last to first.
std::vector<UiElement> descendants(UiElements& ui, UiElement element) {
  std::vector<UiElement> stack{element};
  std::vector<UiElement> result;
  while (!stack.empty() && result.size() < kDescendantLimit) {
    const UiElement next = stack.back();
    stack.pop_back();
    result.push_back(next);
    const auto children = ui.read(next, UiAttribute::children).elements();
    if (children) stack.insert(stack.end(), children->begin(), children->end());
  }
  return result;
}

// Presses "Messages" in the menu bar and then its "Settings…" item. The
// menu-bar item, or none when any step fails.
std::optional<UiElement> chooseSettingsItem(UiElements& ui, UiElement application) {
  const auto menuBar = ui.read(application, UiAttribute::menu_bar).element();
  if (!menuBar) return std::nullopt;
  const auto items = ui.read(*menuBar, UiAttribute::children).elements();
  if (!items) return std::nullopt;
  const auto menu = std::find_if(items->begin(), items->end(),
                                 [&](UiElement item) { return textOf(ui, item, UiAttribute::title) == kMessagesMenu; });
  if (menu == items->end() || ui.perform(*menu, UiAction::press) != platform::ui_error::success) return std::nullopt;
  std::vector<UiElement> settings;
  for (const UiElement element : descendants(ui, *menu)) {
    if (textOf(ui, element, UiAttribute::role) == kMenuItem &&
        textOf(ui, element, UiAttribute::title) == kSettingsItem) {
      settings.push_back(element);
    }
  }
  if (settings.size() != 1 || ui.perform(settings.front(), UiAction::press) != platform::ui_error::success) {
    return std::nullopt;
  }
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
  bool answered_ = false;
  UiElement application_;
  UiElement messagesMenu_;
  int attempts_ = 0;
};

void Opening::activated(bool ok) {
  if (std::exchange(answered_, true)) return;  // an answer after the first changes nothing
  if (!ok) return finish(Failure{Kind::settings});
  const auto pids = ui_.running_applications(messagesBundleIdentifier());
  if (pids.empty()) return finish(Failure{Kind::settings});
  application_ = applicationElement(ui_, pids.front());
  if (senderControl(ui_, application_)) return finish(std::nullopt);
  const auto menu = chooseSettingsItem(ui_, application_);
  if (!menu) return finish(Failure{Kind::settingsMenu});
  messagesMenu_ = *menu;
  nextAttempt();
}

void Opening::pauseThen(std::chrono::milliseconds pause, void (Opening::*step)()) {
  clock_.after(pause, nullptr, [self = shared_from_this(), step] { ((*self).*step)(); });
}

void Opening::nextAttempt() {
  if (attempts_++ == kTabAttempts) return finish(Failure{Kind::settingsTab});
  pauseThen(kTabPause, &Opening::look);
}

void Opening::look() {
  // The tab is looked for only once the Messages menu reports itself closed.
  const std::optional<bool> menuOpen = ui_.read(messagesMenu_, UiAttribute::selected).boolean();
  if (menuOpen != std::optional<bool>(false)) return nextAttempt();
  if (senderControl(ui_, application_)) return finish(std::nullopt);
  const auto windows = ui_.read(application_, UiAttribute::windows).elements();
  if (!windows) return finish(Failure{Kind::settings});
  std::vector<UiElement> tabs;
  for (const UiElement window : *windows) {
    for (const UiElement element : descendants(ui_, window)) {
      if (textOf(ui_, element, UiAttribute::role) == kButton && textOf(ui_, element, UiAttribute::title) == kIMessage) {
        tabs.push_back(element);
      }
    }
  }
  if (tabs.size() != 1) return nextAttempt();
  if (ui_.perform(tabs.front(), UiAction::press) != platform::ui_error::success) {
    return finish(Failure{Kind::settingsTab});
  }
  pauseThen(kAfterTabPress, &Opening::afterTabPress);
}

void Opening::afterTabPress() {
  finish(senderControl(ui_, application_) ? std::nullopt : std::optional<Failure>(Failure{Kind::settings}));
}

void Opening::finish(std::optional<Failure> failure) {
  if (!done_) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [done = std::exchange(done_, nullptr), failure] { done(failure); },
      Qt::QueuedConnection);
}

}  // namespace

SenderReadResult read(UiElements& ui, platform::AccessibilityTrust& trust) {
  if (!trust.process_trusted()) return Failure{Kind::permission};
  // Only the first instance counts; Messages is never launched from here.
  const auto pids = ui.running_applications(messagesBundleIdentifier());
  if (pids.empty()) return Failure{Kind::settings};
  const auto control = senderControl(ui, applicationElement(ui, pids.front()));
  if (!control) return Failure{Kind::settings};
  const auto address = selectedAddress(ui, *control);
  if (!address) return Failure{Kind::sender};
  return *address;
}

void openSettings(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                  std::function<void(std::function<void(bool ok)>)> activateMessages,
                  std::function<void(std::optional<Failure>)> done) {
  auto opening = std::make_shared<Opening>(ui, clock, std::move(done));
  if (!trust.process_trusted()) return opening->finish(Failure{Kind::permission});
  activateMessages([opening](bool ok) { opening->activated(ok); });
}

}  // namespace MessagesSettingsSender
