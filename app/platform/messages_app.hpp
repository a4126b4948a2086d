// The Messages app as the app model sees it: whether it runs, and opening it
// (launching it when needed) in front of the other windows.
#pragma once

#include <functional>

namespace platform {

class MessagesApp {
 public:
  virtual ~MessagesApp() = default;

  virtual bool running() const = 0;
  // Opens Messages and brings it to the front. `done` learns whether that
  // worked (false also when there is no Messages app), always later and on
  // the caller's thread.
  virtual void activate(std::function<void(bool ok)> done) = 0;
};

}  // namespace platform
