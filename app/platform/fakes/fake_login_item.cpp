/*
 * Counts every register or unregister request, failed ones included, and flips isEnabled only when
 * the matching failure switch is off.
 */
#include "app/platform/fakes/fake_login_item.hpp"

namespace platform {

bool FakeLoginItem::registerItem() {
  ++registerCalls;
  if (registerFails) return false;
  isEnabled = true;
  return true;
}

bool FakeLoginItem::unregisterItem() {
  ++unregisterCalls;
  if (unregisterFails) return false;
  isEnabled = false;
  return true;
}

}  // namespace platform
