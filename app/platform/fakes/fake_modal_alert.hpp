// A modal alert for tests: records every request and gives the answer the
// test set, or runs the test's own reaction while the alert is "shown".
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app/platform/modal_alert.hpp"

namespace platform {

class FakeModalAlert final : public ModalAlert {
 public:
  std::optional<int> runModal(const AlertRequest& request) override {
    requests.push_back(request);
    if (whileShown) whileShown();
    return answer;
  }

  std::optional<int> answer;
  std::function<void()> whileShown;
  std::vector<AlertRequest> requests;
};

}  // namespace platform
