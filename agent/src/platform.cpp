// The parts of the platform layer that are the same on every system.
#include "agent/src/platform.hpp"

#include <csignal>
#include <cstdlib>

namespace platform {

void fault_point(std::string_view point) {
#ifdef TIDEWICK_TEST_SEAMS
  const char* fault = std::getenv("TIDEWICK_TEST_FAULT");
  if (fault != nullptr && point == fault) ::raise(SIGKILL);
#else
  (void)point;
#endif
}

}  // namespace platform
