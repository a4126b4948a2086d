// The agent's one source of time: wall-clock milliseconds for everything stored
// or sent, the monotonic clock for schedules. Tests install a manual clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace clocks {

using Monotonic = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970 (UTC).
  virtual std::int64_t wall_ms() const = 0;
  virtual Monotonic monotonic() const = 0;
  // Waits `duration`; a manual clock just moves on.
  virtual void sleep(std::chrono::milliseconds duration) const = 0;
};

// The clock in use: the system's, unless a test installed another.
const Clock& current();

inline std::int64_t wall_ms() { return current().wall_ms(); }
inline Monotonic monotonic() { return current().monotonic(); }
inline void sleep(std::chrono::milliseconds duration) { current().sleep(duration); }

// A clock that only moves when told; both readings move together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms) : wall_ms_(wall_ms) {}
  std::int64_t wall_ms() const override { return wall_ms_; }
  Monotonic monotonic() const override { return Monotonic(std::chrono::milliseconds(elapsed_ms_)); }
  void sleep(std::chrono::milliseconds duration) const override { advance(duration); }
  void advance(std::chrono::milliseconds by) const {
    wall_ms_ += by.count();
    elapsed_ms_ += by.count();
  }
  // Moves the wall clock alone, as a changed system time would.
  void set_wall_ms(std::int64_t wall_ms) { wall_ms_ = wall_ms; }

 private:
  // Mutable: the clock is installed as const, yet sleeping moves it.
  mutable std::int64_t wall_ms_;
  mutable std::int64_t elapsed_ms_ = 0;
};

// Makes `clock` the current clock for the lifetime of this object.
class Install {
 public:
  explicit Install(const Clock& clock);
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace clocks
