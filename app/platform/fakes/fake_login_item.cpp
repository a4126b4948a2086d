#include "app/platform/fakes/fake_login_item.hpp"

namespace platform {

bool FakeLoginItem::registerItem() {
  ++register_calls;
  if (register_fails) return false;
  is_enabled = true;
  return true;
}

bool FakeLoginItem::unregisterItem() {
  ++unregister_calls;
  if (unregister_fails) return false;
  is_enabled = false;
  return true;
}

}  // namespace platform
