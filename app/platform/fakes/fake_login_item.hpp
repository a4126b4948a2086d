// A login item for tests: its state, switches that make a change fail, and
// the number of changes asked for.
#pragma once

#include "app/platform/login_item.hpp"

namespace platform {

class FakeLoginItem final : public LoginItem {
 public:
  bool enabled() const override { return isEnabled; }
  bool registerItem() override;
  bool unregisterItem() override;

  bool isEnabled = false;
  bool registerFails = false;
  bool unregisterFails = false;
  int registerCalls = 0;
  int unregisterCalls = 0;
};

}  // namespace platform
