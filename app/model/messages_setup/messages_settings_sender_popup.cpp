#include "app/model/messages_setup/messages_settings_sender_popup.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/model/permissions/messages_automation.hpp"
#include "common/unicode.hpp"

namespace MessagesSettingsSender {

namespace {

using platform::UiAttribute;
using platform::UiElement;
using platform::UiElements;
using Kind = Failure::Kind;
using namespace std::chrono_literals;

const QString kLabelEnding = QStringLiteral("Start new conversations from:");
const QString kStaticText = QStringLiteral("AXStaticText");
const QString kPopUpButton = QStringLiteral("AXPopUpButton");

// Messages blocks our main thread for at most this long per call.
constexpr std::chrono::milliseconds kMessagingTimeout = 300ms;
// Elements expanded per window in the search for the pop-up.
constexpr int kSearchBudget = 120;
// Elements taken from a menu or window when looking for an item or a tab.
constexpr std::size_t kDescendantLimit = 200;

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

bool showsAddress(std::string_view text) {
  // A phone-like or an e-mail-like text, whole.
  static const unicode::Pattern address(
      R"(^(?:\+?[0-9][0-9 ().-]{5,}[0-9]|[^\p{White_Space}@]+@[^\p{White_Space}@]+\.[^\p{White_Space}@]+)$)");
  return address.search(text);
}

}  // namespace

UiElement applicationElement(UiElements& ui, std::int64_t pid) {
  const UiElement application = ui.application(pid);
  ui.setMessagingTimeout(application, kMessagingTimeout);
  return application;
}

std::optional<QString> textOf(UiElements& ui, UiElement element, UiAttribute attribute) {
  return ui.read(element, attribute).text();
}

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

SenderReadResult read(UiElements& ui, platform::AccessibilityTrust& trust) {
  if (!trust.processTrusted()) return Failure{Kind::permission};
  // Only the first instance counts; Messages is never launched from here.
  const auto pids = ui.runningApplications(messagesBundleIdentifier());
  if (pids.empty()) return Failure{Kind::settings};
  const auto control = senderControl(ui, applicationElement(ui, pids.front()));
  if (!control) return Failure{Kind::settings};
  const auto address = selectedAddress(ui, *control);
  if (!address) return Failure{Kind::sender};
  return *address;
}

}  // namespace MessagesSettingsSender
