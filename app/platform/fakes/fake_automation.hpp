// The Automation permission for tests: every check is kept until the test
// answers it, or answered on its own (later) with `auto_status` when that is set.
#pragma once

#include <QObject>
#include <vector>

#include "app/platform/automation.hpp"

namespace platform {

class FakeAutomationPermission final : public QObject, public AutomationPermission {
  Q_OBJECT

 public:
  struct Check {
    QString bundle_identifier;
    bool ask_user = false;
    std::function<void(std::optional<int>)> done;  // empty once answered
  };

  void check(const QString& bundle_identifier, bool ask_user,
             std::function<void(std::optional<int> status)> done) override;

  // Answers check `index` now; false when there is none or it was answered.
  bool answer(std::size_t index, std::optional<int> status);

  // Set: each check is answered with this status. Unset: checks wait.
  std::optional<std::optional<int>> auto_status;
  std::vector<Check> checks;
};

}  // namespace platform
