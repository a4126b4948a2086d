// A workspace for tests: keeps every request until the test answers it, or
// answers each on its own (later, like the real one) when `autoAnswer` is set.
// Only the bundle identifiers in `applications` are installed.
#pragma once

#include <QObject>
#include <optional>
#include <set>
#include <vector>

#include "app/platform/workspace.hpp"

namespace platform {

class FakeWorkspace final : public QObject, public Workspace {
  Q_OBJECT

 public:
  struct Request {
    QUrl url;
    std::function<void(bool)> done;  // empty once answered
    QString application;             // empty: the scheme's handler
  };

  void open(const QUrl& url, std::function<void(bool opened)> done) override;
  std::optional<QString> application(const QString& bundleIdentifier) override;
  void openWith(const QUrl& url, const QString& application, std::function<void(bool opened)> done) override;

  // Answers request `index` now; false when there is none or it was answered.
  bool answer(std::size_t index, bool opened);

  std::optional<bool> autoAnswer;
  std::vector<Request> requests;
  std::set<QString> applications;
};

}  // namespace platform
