/*
 * Provides the system clock as the default, plus a global pointer to the clock in use. Each
 * Install swaps in its clock and restores the previous one, so nested Installs must end in reverse
 * order.
 */
#include "agent/src/clocks.hpp"

#include <thread>

namespace clocks {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t wall_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

const SystemClock system_clock;
const Clock* installed = &system_clock;

}  // namespace

const Clock& current() { return *installed; }

Install::Install(const Clock& clock) : previous_(installed) { installed = &clock; }

Install::~Install() { installed = previous_; }

}  // namespace clocks
