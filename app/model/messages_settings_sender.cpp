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
const QString kMenu = QStringLiteral("AXMenu");

// Messages blocks our main thread for at most this long per call.
constexpr std::chrono::milliseconds kMessagingTimeout = 300ms;
// Elements expanded per window in the search for the pop-up.
constexpr int kSearchBudget = 120;
// Elements taken from a menu or window when looking for an item or a tab.
constexpr std::size_t kDescendantLimit = 200;
constexpr int kTabAttempts = 20;
constexpr std::chrono::milliseconds kTabPause = 100ms;
constexpr std::chrono::milliseconds kAfterTabPress = 150ms;
constexpr int kMenuAttempts = 10;
constexpr std::chrono::milliseconds kMenuPause = 50ms;
constexpr int kConfirmAttempts = 15;
constexpr std::chrono::milliseconds kConfirmPause = 100ms;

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

// Messages answers these for a press or cancel it could not finish in time
// although it took it; only they count as done.
bool accepted(int result) {
  return result == platform::ui_error::success || result == platform::ui_error::cannot_complete;
}

// The menus open on the pop-up: none when it has no children, the
// menuContents failure when they cannot be read.
std::variant<std::vector<UiElement>, Failure> openMenus(UiElements& ui, UiElement popUp) {
  const platform::UiRead children = ui.read(popUp, UiAttribute::children);
  if (children.error == platform::ui_error::no_value) return std::vector<UiElement>{};
  const auto elements = children.elements();
  if (!elements) return Failure{Kind::menuContents};
  std::vector<UiElement> menus;
  for (const UiElement child : *elements) {
    if (textOf(ui, child, UiAttribute::role) == kMenu) menus.push_back(child);
  }
  return menus;
}

// The items of a menu that can be chosen: none unless it has some and every
// one is an enabled menu item.
std::optional<std::vector<UiElement>> usableItems(UiElements& ui, UiElement menu) {
  const auto items = ui.read(menu, UiAttribute::children).elements();
  if (!items || items->empty()) return std::nullopt;
  for (const UiElement item : *items) {
    if (textOf(ui, item, UiAttribute::role) != kMenuItem) return std::nullopt;
    if (ui.read(item, UiAttribute::enabled).boolean() != std::optional<bool>(true)) return std::nullopt;
  }
  return items;
}

// Calls `attempt` after each pause, at most `attempts` times, until it
// answers true (it then went on by itself); after the last, `exhausted`.
void attemptEvery(platform::Clock& clock, std::chrono::milliseconds pause, int attempts, std::function<bool()> attempt,
                  std::function<void()> exhausted) {
  if (attempts == 0) return exhausted();
  clock.after(pause, nullptr,
              [&clock, pause, attempts, attempt = std::move(attempt), exhausted = std::move(exhausted)]() mutable {
                if (attempt()) return;
                attemptEvery(clock, pause, attempts - 1, std::move(attempt), std::move(exhausted));
              });
}

// One listing or selection: Settings opened, then the pop-up's menu driven.
// Its steps run on the main thread, one pause apart; it holds the pop-up,
// the open menu and its items until it ends.
class MenuRun : public std::enable_shared_from_this<MenuRun> {
 public:
  MenuRun(UiElements& ui, platform::Clock& clock) : ui_(ui), clock_(clock) {}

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
  void watchMenus(std::function<bool(const std::vector<UiElement>&)> settled, std::function<void()> exhausted);
  void cancelMenu() { ui_.perform(menu_, UiAction::cancel); }
  // The pop-up of Settings now, found afresh.
  std::optional<UiElement> findPopUp();
  std::optional<Failure> readItemAddresses();
  std::optional<Failure> pressItem();
  std::variant<std::optional<QString>, Failure> observe();

  // Ends the run with `failure`; a selection's open menu is cancelled first.
  void fail(Failure failure);

  UiElements& ui_;
  platform::Clock& clock_;
  std::function<void(OptionsResult)> listed_;
  std::function<void(SenderReadResult)> chosen_;
  QString requested_;
  std::optional<std::int64_t> pid_;
  UiElement popUp_;
  UiElement menu_;
  std::vector<UiElement> items_;
  std::vector<QString> itemAddresses_;
  QString selectedBefore_;
  bool cancelOnFailure_ = false;
};

void MenuRun::list(std::function<void(OptionsResult)> done) {
  listed_ = std::move(done);
  afterOpening(&MenuRun::listOpened);
}

void MenuRun::choose(const QString& address, std::function<void(SenderReadResult)> done) {
  requested_ = address;
  chosen_ = std::move(done);
  afterOpening(&MenuRun::chooseOpened);
}

void MenuRun::afterOpening(void (MenuRun::*next)()) {
  openSettings(ui_, *trust, clock_, activateMessages,
               [self = shared_from_this(), next](std::optional<Failure> failure) {
                 if (failure) return self->fail(*failure);
                 const auto pids = self->ui_.running_applications(messagesBundleIdentifier());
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
  if (!accepted(pressed)) return fail(Failure::menuAction(pressed));
  auto self = shared_from_this();
  watchMenus(
      [self, next](const std::vector<UiElement>& open) {
        if (open.size() != 1) return false;
        const auto items = usableItems(self->ui_, open.front());
        if (!items) return false;
        self->menu_ = open.front();
        self->items_ = *items;
        ((*self).*next)();
        return true;
      },
      [self] {
        // A menu that opened unusable is closed again before giving up.
        const auto menus = openMenus(self->ui_, self->popUp_);
        if (const Failure* failure = std::get_if<Failure>(&menus)) return self->fail(*failure);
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
    itemAddresses_.push_back(*address);
  }
  return std::nullopt;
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

void MenuRun::chooseOpened() { openMenu(&MenuRun::chooseMenuOpen); }

void MenuRun::chooseMenuOpen() {
  // Until the change is confirmed, a failure leaves no menu open.
  cancelOnFailure_ = true;
  if (const auto failure = readItemAddresses()) return fail(*failure);
  const auto selected = selectedAddress(ui_, popUp_);
  if (!selected) return fail(Failure{Kind::sender});
  const OptionsResult options = Options::make(*selected, itemAddresses_);
  if (const Failure* failure = std::get_if<Failure>(&options)) return fail(*failure);
  auto self = shared_from_this();
  apply(requested_, std::get<Options>(options),
        Confirmation{.press = [self] { return self->pressItem(); },
                     .observe = [self] { return self->observe(); },
                     .pause = [self](std::function<void()> then) { self->clock_.after(kConfirmPause, nullptr, then); }},
        [self](SenderReadResult result) {
          if (const Failure* failure = std::get_if<Failure>(&result)) return self->fail(*failure);
          // The press closed the menu.
          std::exchange(self->chosen_, nullptr)(result);
        });
}

std::optional<Failure> MenuRun::pressItem() {
  const auto found = std::find(itemAddresses_.begin(), itemAddresses_.end(), requested_);
  if (found == itemAddresses_.end()) return Failure{Kind::selection};
  const UiElement item = items_[static_cast<std::size_t>(found - itemAddresses_.begin())];
  if (!accepted(ui_.perform(item, UiAction::press))) return Failure{Kind::verification};
  return std::nullopt;
}

std::variant<std::optional<QString>, Failure> MenuRun::observe() {
  // Messages may put a new pop-up in place of the old one after a change.
  const auto popUp = findPopUp();
  if (!popUp) return Failure{Kind::settings};
  const auto menus = openMenus(ui_, *popUp);
  if (const Failure* failure = std::get_if<Failure>(&menus)) return *failure;
  if (!std::get<std::vector<UiElement>>(menus).empty()) return std::optional<QString>();
  const auto address = selectedAddress(ui_, *popUp);
  if (!address) return Failure{Kind::sender};
  return address;
}

void MenuRun::fail(Failure failure) {
  if (cancelOnFailure_) cancelMenu();
  if (listed_) return std::exchange(listed_, nullptr)(failure);
  if (chosen_) std::exchange(chosen_, nullptr)(failure);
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

namespace MessagesSettingsSender {

namespace {

// One look of the confirmation loop, after its pause; `left` looks remain
// after this one.
void confirm(const QString& address, std::shared_ptr<Confirmation> steps, int left,
             std::function<void(SenderReadResult)> done) {
  steps->pause([address, steps, left, done = std::move(done)] {
    const auto seen = steps->observe();
    if (const Failure* failure = std::get_if<Failure>(&seen)) return done(*failure);
    if (std::get<std::optional<QString>>(seen) == address) return done(address);
    if (left == 0) return done(Failure{Kind::verification});
    confirm(address, steps, left - 1, done);
  });
}

}  // namespace

void availableAddresses(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                        ActivateMessages activateMessages, std::function<void(OptionsResult)> done) {
  auto run = std::make_shared<MenuRun>(ui, clock);
  run->trust = &trust;
  run->activateMessages = std::move(activateMessages);
  run->list(std::move(done));
}

void select(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
            ActivateMessages activateMessages, const QString& address, std::function<void(SenderReadResult)> done) {
  auto run = std::make_shared<MenuRun>(ui, clock);
  run->trust = &trust;
  run->activateMessages = std::move(activateMessages);
  run->choose(address, std::move(done));
}

void apply(const QString& address, const Options& options, Confirmation steps,
           std::function<void(SenderReadResult)> done) {
  const auto& offered = options.addresses();
  if (std::find(offered.begin(), offered.end(), address) == offered.end()) return done(Failure{Kind::selection});
  // Pressed once only; after that Messages is only watched.
  if (const auto failure = steps.press()) return done(*failure);
  confirm(address, std::make_shared<Confirmation>(std::move(steps)), kConfirmAttempts - 1, std::move(done));
}

// ---- One automation at a time ----

struct SettingsAutomation::Queue {
  bool running = false;
  std::deque<std::function<void(std::function<void()>)>> waiting;

  void startNext(const std::shared_ptr<Queue>& self) {
    if (running || waiting.empty()) return;
    running = true;
    auto run = std::move(waiting.front());
    waiting.pop_front();
    run([weak = std::weak_ptr<Queue>(self)] {
      const auto queue = weak.lock();
      if (!queue) return;
      queue->running = false;
      // The next run starts from the event loop, after the ended one's caller
      // has heard of its outcome (and maybe read the pop-up).
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [weak] {
            if (const auto next = weak.lock()) next->startNext(next);
          },
          Qt::QueuedConnection);
    });
  }
};

SettingsAutomation::SettingsAutomation(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                                       ActivateMessages activateMessages)
    : ui_(ui),
      trust_(trust),
      clock_(clock),
      activateMessages_(std::move(activateMessages)),
      queue_(std::make_shared<Queue>()) {}

SettingsAutomation::~SettingsAutomation() = default;

bool SettingsAutomation::running() const { return queue_->running; }

std::optional<SenderReadResult> SettingsAutomation::read() {
  if (queue_->running) return std::nullopt;
  return MessagesSettingsSender::read(ui_, trust_);
}

void SettingsAutomation::enqueue(std::function<void(std::function<void()> ended)> run) {
  queue_->waiting.push_back(std::move(run));
  queue_->startNext(queue_);
}

// Each run frees the window before its caller hears of the outcome, so a
// read the caller makes then is not skipped.
void SettingsAutomation::openSettings(std::function<void(std::optional<Failure>)> done) {
  enqueue([this, done = std::move(done)](std::function<void()> ended) {
    MessagesSettingsSender::openSettings(ui_, trust_, clock_, activateMessages_,
                                         [ended, done](std::optional<Failure> failure) {
                                           ended();
                                           done(failure);
                                         });
  });
}

void SettingsAutomation::availableAddresses(std::function<void(OptionsResult)> done) {
  enqueue([this, done = std::move(done)](std::function<void()> ended) {
    MessagesSettingsSender::availableAddresses(ui_, trust_, clock_, activateMessages_,
                                               [ended, done](OptionsResult result) {
                                                 ended();
                                                 done(std::move(result));
                                               });
  });
}

void SettingsAutomation::select(const QString& address, std::function<void(SenderReadResult)> done) {
  enqueue([this, address, done = std::move(done)](std::function<void()> ended) {
    MessagesSettingsSender::select(ui_, trust_, clock_, activateMessages_, address,
                                   [ended, done](SenderReadResult result) {
                                     ended();
                                     done(std::move(result));
                                   });
  });
}

}  // namespace MessagesSettingsSender
