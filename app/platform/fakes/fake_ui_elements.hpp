// A scripted tree of UI elements for tests. Each element has the attribute
// values the test gives it, read errors that override them, and actions that
// run the test's code (which may change the tree, as a real app changes its
// interface when pressed). It records what the code under test did.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "app/platform/ui_elements.hpp"

namespace platform {

class FakeUiElements final : public UiElements {
 public:
  struct Node {
    std::map<UiAttribute, UiValue> values;             // a missing attribute reads as noValue
    std::map<UiAttribute, int> errors;                 // a read of one of these fails with its code
    std::map<UiAction, std::function<int()>> actions;  // a missing action answers actionUnsupported
  };

  struct Performed {
    UiElement element;
    UiAction action;
    int result;
  };

  // A new element, in no tree until a parent lists it.
  UiElement add(Node node = {});
  // An element with its role and, where not null, its title and value text.
  UiElement add(const QString& role, const QString& title = {}, const QString& value = {},
                std::vector<UiElement> children = {});
  // The node behind `element`; an unknown element throws.
  Node& node(UiElement element);
  void setChildren(UiElement parent, std::vector<UiElement> children);
  // Drops the element: from then on it answers invalidElement.
  void remove(UiElement element);
  // An app that does not answer within the messaging time-out: every read
  // and action on the element ends with cannotComplete, and no action runs.
  void setUnresponsive(UiElement element, bool unresponsive = true);

  // Makes `pid` a running instance of the app, with `root` as its element.
  void run(const QString& bundleIdentifier, std::int64_t pid, UiElement root);
  void quit(std::int64_t pid);

  std::vector<std::int64_t> runningApplications(const QString& bundleIdentifier) override;
  UiElement application(std::int64_t pid) override;
  int setMessagingTimeout(UiElement element, std::chrono::milliseconds timeout) override;
  UiRead read(UiElement element, UiAttribute attribute) override;
  int perform(UiElement element, UiAction action) override;

  // What was asked of the fake.
  std::size_t lookups = 0;  // running_applications calls
  std::size_t reads = 0;
  std::vector<Performed> performed;
  std::map<std::uint64_t, std::chrono::milliseconds> timeouts;  // the last one set, by element id

  // Presses of `element` so far.
  std::size_t presses(UiElement element) const;

 private:
  int answer(UiElement element, UiAction action);

  struct Instance {
    QString bundleIdentifier;
    std::int64_t pid;
    UiElement root;
  };

  std::map<std::uint64_t, Node> nodes_;
  std::set<std::uint64_t> unresponsive_;
  std::vector<Instance> running_;
  std::uint64_t nextId_ = 1;
};

}  // namespace platform
