// Opening URLs with the desktop's handler (the browser, a settings pane), or
// with one application named by its bundle identifier.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Hands `url` to the handler of its scheme. `done` learns whether it
  // opened, always later and on the caller's thread; nothing waits for it.
  virtual void open(const QUrl& url, std::function<void(bool opened)> done) = 0;

  // The application installed under `bundleIdentifier`, none when there is none.
  virtual std::optional<QString> application(const QString& bundleIdentifier) = 0;
  // Hands `url` to `application`, one that application() gave; `done` as for open().
  virtual void openWith(const QUrl& url, const QString& application, std::function<void(bool opened)> done) = 0;
};

}  // namespace platform
