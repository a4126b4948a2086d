// Opening URLs with the desktop's handler (the browser, a settings pane).
#pragma once

#include <QUrl>
#include <functional>

namespace platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Hands `url` to the handler of its scheme. `done` learns whether it
  // opened, always later and on the caller's thread; nothing waits for it.
  virtual void open(const QUrl& url, std::function<void(bool opened)> done) = 0;
};

}  // namespace platform
