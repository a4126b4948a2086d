/*
 * Stores a fake accessibility tree as nodes keyed by id, each holding attribute values,
 * per-attribute error codes and action handlers. read() and perform() check in a fixed order: a
 * missing node gives invalidElement, then an unresponsive one gives cannotComplete, and only then
 * does a scripted error, value or handler answer. Running applications form a list of bundle
 * identifier, pid and root element.
 */
#include "app/platform/fakes/fake_ui_elements.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform {

UiElement FakeUiElements::add(Node node) {
  // Ids only grow, so a removed element's id is never given to a later node.
  const UiElement element{nextId_++};
  nodes_.emplace(element.id, std::move(node));
  return element;
}

UiElement FakeUiElements::add(const QString& role, const QString& title, const QString& value,
                              std::vector<UiElement> children) {
  Node node;
  node.values[UiAttribute::role] = role;
  // A null QString leaves the attribute unset, so read() answers noValue; a non-null empty string
  // is stored as a value.
  if (!title.isNull()) node.values[UiAttribute::title] = title;
  if (!value.isNull()) node.values[UiAttribute::value] = value;
  if (!children.empty()) node.values[UiAttribute::children] = std::move(children);
  return add(std::move(node));
}

FakeUiElements::Node& FakeUiElements::node(UiElement element) {
  const auto found = nodes_.find(element.id);
  if (found == nodes_.end()) throw std::out_of_range("no such fake UI element");
  return found->second;
}

void FakeUiElements::setChildren(UiElement parent, std::vector<UiElement> children) {
  node(parent).values[UiAttribute::children] = std::move(children);
}

// The parent's children list is left as it was, so it may still name this id, which then reads as
// invalidElement.
void FakeUiElements::remove(UiElement element) { nodes_.erase(element.id); }

void FakeUiElements::setUnresponsive(UiElement element, bool unresponsive) {
  if (unresponsive) {
    unresponsive_.insert(element.id);
  } else {
    unresponsive_.erase(element.id);
  }
}

void FakeUiElements::run(const QString& bundleIdentifier, std::int64_t pid, UiElement root) {
  // Any earlier instance with the same pid is dropped first, so each pid maps to at most one root.
  quit(pid);
  running_.push_back({bundleIdentifier, pid, root});
}

void FakeUiElements::quit(std::int64_t pid) {
  std::erase_if(running_, [pid](const Instance& instance) { return instance.pid == pid; });
}

std::vector<std::int64_t> FakeUiElements::runningApplications(const QString& bundleIdentifier) {
  ++lookups;
  std::vector<std::int64_t> pids;
  for (const Instance& instance : running_) {
    if (instance.bundleIdentifier == bundleIdentifier) pids.push_back(instance.pid);
  }
  return pids;
}

UiElement FakeUiElements::application(std::int64_t pid) {
  const auto found =
      std::find_if(running_.begin(), running_.end(), [pid](const Instance& instance) { return instance.pid == pid; });
  // A process that is gone gives an element that answers nothing.
  return found == running_.end() ? UiElement{} : found->root;
}

int FakeUiElements::setMessagingTimeout(UiElement element, std::chrono::milliseconds timeout) {
  // Only records the timeout for the id; read() and perform() do not consult it.
  if (!nodes_.contains(element.id)) return ui_error::invalidElement;
  timeouts[element.id] = timeout;
  return ui_error::success;
}

UiRead FakeUiElements::read(UiElement element, UiAttribute attribute) {
  ++reads;
  const auto found = nodes_.find(element.id);
  if (found == nodes_.end()) return {ui_error::invalidElement, {}};
  // Checked after existence, so a removed element reports invalidElement even if it was marked
  // unresponsive.
  if (unresponsive_.contains(element.id)) return {ui_error::cannotComplete, {}};
  const Node& n = found->second;
  // A scripted error for an attribute wins over any stored value.
  if (const auto error = n.errors.find(attribute); error != n.errors.end()) return {error->second, {}};
  if (const auto value = n.values.find(attribute); value != n.values.end()) return {ui_error::success, value->second};
  return {ui_error::noValue, {}};
}

int FakeUiElements::perform(UiElement element, UiAction action) {
  const int result = answer(element, action);
  // Every attempt is logged with its result, failures included.
  performed.push_back({element, action, result});
  return result;
}

int FakeUiElements::answer(UiElement element, UiAction action) {
  const auto found = nodes_.find(element.id);
  if (found == nodes_.end()) return ui_error::invalidElement;
  if (unresponsive_.contains(element.id)) return ui_error::cannotComplete;
  const auto handler = found->second.actions.find(action);
  if (handler == found->second.actions.end()) return ui_error::actionUnsupported;
  // The handler may change the tree: it runs from a copy.
  const std::function<int()> run = handler->second;
  // A stored but empty handler counts as unsupported.
  return run ? run() : ui_error::actionUnsupported;
}

std::size_t FakeUiElements::presses(UiElement element) const {
  return static_cast<std::size_t>(std::count_if(performed.begin(), performed.end(), [element](const Performed& p) {
    return p.element == element && p.action == UiAction::press;
  }));
}

}  // namespace platform
