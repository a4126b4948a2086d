// A clock that stands still until the test moves it; moving it fires the
// timers that fall due on the way, in order, each at its own time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "app/platform/clock.hpp"

namespace platform {

class FakeClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC: any fixed, recent instant will do.
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  explicit FakeClock(std::int64_t wallMs = kStart);
  ~FakeClock() override;

  std::int64_t wallMs() const override;
  Monotonic monotonic() const override;
  std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> action) override;
  std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, std::function<void()> action) override;
  void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override;

  // Moves both clocks forward by `by`. Every timer due on the way fires with
  // the clocks at its due time, earliest first, timers due together in the
  // order they were started; timers started by an action fire too when they
  // fall due before the end.
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock alone, as a change of the system time would; the
  // monotonic clock and the timers keep their course.
  void setWallMs(std::int64_t wallMs);
  // Timers that have yet to fire (a repeating one counts until it is dropped).
  std::size_t pending() const;

 private:
  class Handle;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
