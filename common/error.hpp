// The one error type of the programs: a chain of context messages, outermost
// last, plus typed causes that callers find by type instead of by text. With
// TIDEWICK_ERROR_STACK=1 in the environment each error also keeps the call
// stack where it was made, for incident reports.
#pragma once

#include <any>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewick {

// A system call failed with this errno value.
struct SystemError {
  int number;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message) {
    messages_.push_back(std::move(message));
    record_stack();
  }

  template <class Cause>
  Error(std::string message, Cause cause) : Error(std::move(message)) {
    causes_.emplace_back(std::move(cause));
  }

  // Wraps the error in a new outermost message; the old ones stay as causes.
  Error& context(std::string message) & {
    messages_.push_back(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && { return std::move(context(std::move(message))); }

  template <class Cause>
  Error& cause(Cause value) & {
    causes_.emplace_back(std::move(value));
    return *this;
  }
  template <class Cause>
  Error&& cause(Cause value) && {
    return std::move(cause(std::move(value)));
  }

  // The message the user sees.
  const std::string& message() const noexcept { return messages_.back(); }
  const char* what() const noexcept override { return messages_.back().c_str(); }

  // Every message, outermost first.
  std::vector<std::string> chain() const { return {messages_.rbegin(), messages_.rend()}; }

  // The outermost cause of type T, or null.
  template <class T>
  const T* find() const noexcept {
    for (auto it = causes_.rbegin(); it != causes_.rend(); ++it) {
      if (const T* found = std::any_cast<T>(&*it)) return found;
    }
    return nullptr;
  }

  template <class T>
  bool has() const noexcept {
    return find<T>() != nullptr;
  }

  // Every typed cause, innermost first.
  const std::vector<std::any>& causes() const noexcept { return causes_; }

  // Where the error was made (see render_stack), or empty when not recorded.
  const std::string& stack() const noexcept { return stack_; }

 private:
  void record_stack();

  std::vector<std::string> messages_;  // innermost first
  std::vector<std::any> causes_;       // innermost first
  std::string stack_;
};

// An error whose text is the system's description of errno `number`.
Error system_error(int number);

// Runs `work`; an Error it throws gets `message` as its new outermost message.
template <class Work>
decltype(auto) with_context(std::string_view message, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (Error& error) {
    throw std::move(error).context(std::string(message));
  }
}

}  // namespace tidewick
