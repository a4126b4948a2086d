// The Automation permission for tests: every check is kept until the test
// answers it, or answered on its own (later) with `autoStatus` when that is set.
#pragma once

#include <QObject>
#include <vector>

#include "app/platform/automation.hpp"

namespace platform {

class FakeAutomationPermission final : public QObject, public AutomationPermission {
  Q_OBJECT

 public:
  struct Check {
    QString bundleIdentifier;
    bool askUser = false;
    std::function<void(std::optional<int>)> done;  // empty once answered
  };

  void check(const QString& bundleIdentifier, bool askUser,
             std::function<void(std::optional<int> status)> done) override;

  // Answers check `index` now; false when there is none or it was answered.
  bool answer(std::size_t index, std::optional<int> status);

  // Set: each check is answered with this status. Unset: checks wait.
  std::optional<std::optional<int>> autoStatus;
  std::vector<Check> checks;
};

}  // namespace platform
