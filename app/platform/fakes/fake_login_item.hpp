// A login item for tests: its state, switches that make a change fail, and
// the number of changes asked for.
#pragma once

#include "app/platform/login_item.hpp"

namespace platform {

class FakeLoginItem final : public LoginItem {
 public:
  bool enabled() const override { return is_enabled; }
  bool registerItem() override;
  bool unregisterItem() override;

  bool is_enabled = false;
  bool register_fails = false;
  bool unregister_fails = false;
  int register_calls = 0;
  int unregister_calls = 0;
};

}  // namespace platform
