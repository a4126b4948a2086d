// A workspace for tests: keeps every request until the test answers it, or
// answers each on its own (later, like the real one) when `auto_answer` is set.
#pragma once

#include <QObject>
#include <optional>
#include <vector>

#include "app/platform/workspace.hpp"

namespace platform {

class FakeWorkspace final : public QObject, public Workspace {
  Q_OBJECT

 public:
  struct Request {
    QUrl url;
    std::function<void(bool)> done;  // empty once answered
  };

  void open(const QUrl& url, std::function<void(bool opened)> done) override;

  // Answers request `index` now; false when there is none or it was answered.
  bool answer(std::size_t index, bool opened);

  std::optional<bool> auto_answer;
  std::vector<Request> requests;
};

}  // namespace platform
