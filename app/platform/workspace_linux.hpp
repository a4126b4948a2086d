// The workspace on xdg-utils. xdg-open runs as a child program, since
// QDesktopServices reports success under X11 even when nothing opens. Before
// it, a scheme without a handler fails without running anything; after it, a
// non-zero exit fails, and a handler still running after 2 s (a browser in
// the foreground) counts as opened.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>

#include "app/platform/workspace.hpp"

namespace platform {

class XdgWorkspace final : public QObject, public Workspace {
  Q_OBJECT

 public:
  // How long xdg-open may run before a handler that is still open counts as
  // opened, and how long the handler query may take.
  static constexpr std::chrono::milliseconds kOpenedAfter{2000};
  static constexpr std::chrono::milliseconds kQueryLimit{5000};

  explicit XdgWorkspace(QObject* parent = nullptr, std::chrono::milliseconds openedAfter = kOpenedAfter)
      : QObject(parent), openedAfter_(openedAfter) {}
  ~XdgWorkspace() override;

  // When the workspace goes, pending answers are dropped and a running
  // xdg-open is ended; a handler it started keeps running.
  void open(const QUrl& url, std::function<void(bool opened)> done) override;

  // There are no application bundles here: every identifier names the
  // desktop's handler of the URL's scheme, so opening "with" an application
  // is open() (which fails where no handler exists, as for sms:).
  std::optional<QString> application(const QString& bundleIdentifier) override { return bundleIdentifier; }
  void openWith(const QUrl& url, const QString& application, std::function<void(bool opened)> done) override;

 private:
  void queryHandler(const QUrl& url, std::function<void(bool)> done);
  void runOpen(const QUrl& url, std::function<void(bool)> done);
  void answerLater(std::function<void(bool)> done, bool opened);

  std::chrono::milliseconds openedAfter_;
};

}  // namespace platform
