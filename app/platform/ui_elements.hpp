// The interface of other apps as the Accessibility API shows it: each running
// app is a tree of elements, read one attribute at a time and driven by named
// actions. Every call answers the platform's error code (0 for success), so
// callers can tell an attribute without a value from an app that did not answer.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace platform {

// One element of another app's interface. Only the back end that handed it out
// knows what it stands for; it may go stale when the app changes its interface.
struct UiElement {
  std::uint64_t id = 0;
  friend bool operator==(const UiElement&, const UiElement&) = default;
};

// The error codes of the Accessibility API that callers tell apart.
namespace ui_error {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int invalidElement = -25202;  // the element is gone
inline constexpr int cannotComplete = -25204;  // the app could not finish, or did not answer in time
inline constexpr int actionUnsupported = -25206;
inline constexpr int noValue = -25212;
}  // namespace ui_error

enum class UiAttribute {
  windows,      // "AXWindows" of an application
  menuBar,      // "AXMenuBar" of an application
  children,     // "AXChildren", in order
  role,         // "AXRole"
  title,        // "AXTitle"
  value,        // "AXValue"
  description,  // "AXDescription"
  enabled,      // "AXEnabled"
  selected,     // "AXSelected"
};

enum class UiAction {
  press,   // "AXPress"
  cancel,  // "AXCancel"
  pick,    // "AXPick"
};

// An attribute value in the forms callers use. std::monostate stands for no
// value, and for a value of any other form (a number, a point...).
using UiValue = std::variant<std::monostate, QString, bool, UiElement, std::vector<UiElement>>;

// The answer to one attribute read. The accessors give the value only when the
// read succeeded and the value has that form; anything else is none.
struct UiRead {
  int error = ui_error::success;
  UiValue value;

  std::optional<QString> text() const { return as<QString>(); }
  std::optional<bool> boolean() const { return as<bool>(); }
  std::optional<UiElement> element() const { return as<UiElement>(); }
  std::optional<std::vector<UiElement>> elements() const { return as<std::vector<UiElement>>(); }

 private:
  template <typename T>
  std::optional<T> as() const {
    if (error != ui_error::success) return std::nullopt;
    if (const T* found = std::get_if<T>(&value)) return *found;
    return std::nullopt;
  }
};

class UiElements {
 public:
  virtual ~UiElements() = default;

  // Process ids of the running instances of the app, in the platform's order.
  virtual std::vector<std::int64_t> runningApplications(const QString& bundleIdentifier) = 0;
  // The root element of process `pid`.
  virtual UiElement application(std::int64_t pid) = 0;
  // How long each call on `element` waits for the app before it gives up
  // with cannotComplete.
  virtual int setMessagingTimeout(UiElement element, std::chrono::milliseconds timeout) = 0;
  virtual UiRead read(UiElement element, UiAttribute attribute) = 0;
  virtual int perform(UiElement element, UiAction action) = 0;
};

}  // namespace platform
