/*
 * Simulates time for tests. A shared State keeps the elapsed time, the wall clock offset and every
 * pending timer with its due time, and nothing fires until advance moves forward. singleShot and
 * repeating return Handles that hold the State weakly and erase their timer when dropped. after
 * adds an entry nobody owns, which only its QObject guard can silence.
 */
#include "app/platform/fakes/fake_clock.hpp"

#include <QPointer>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

using std::chrono::milliseconds;

struct Entry {
  milliseconds due;
  std::uint64_t order;  // starting order, renewed when a repeating timer re-arms
  milliseconds interval;
  bool repeat;
  std::function<void()> action;
};

}  // namespace

struct FakeClock::State {
  milliseconds elapsed{0};
  std::int64_t wallOffset = 0;  // wallMs = wallOffset + elapsed
  std::map<std::uint64_t, Entry> timers;
  std::uint64_t nextId = 1;
  std::uint64_t nextOrder = 1;

  std::uint64_t start(milliseconds delay, bool repeat, std::function<void()> action) {
    delay = std::max(delay, milliseconds(0));
    const std::uint64_t id = nextId++;
    timers.emplace(id, Entry{elapsed + delay, nextOrder++, delay, repeat, std::move(action)});
    return id;
  }
};

// Holds the state weakly, so a handle dropped after its FakeClock is gone does nothing.
class FakeClock::Handle final : public Timer {
 public:
  Handle(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~Handle() override {
    if (auto state = state_.lock()) state->timers.erase(id_);
  }

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

FakeClock::FakeClock(std::int64_t wallMs) : state_(std::make_shared<State>()) { state_->wallOffset = wallMs; }
FakeClock::~FakeClock() = default;

std::int64_t FakeClock::wallMs() const { return state_->wallOffset + state_->elapsed.count(); }

// Counts elapsed from the steady clock's epoch, so monotonic time starts at zero and moves only in
// advance.
Monotonic FakeClock::monotonic() const { return Monotonic(state_->elapsed); }

std::unique_ptr<Timer> FakeClock::singleShot(milliseconds delay, std::function<void()> action) {
  return std::make_unique<Handle>(state_, state_->start(delay, false, std::move(action)));
}

std::unique_ptr<Timer> FakeClock::repeating(milliseconds interval, std::function<void()> action) {
  // A zero interval would re-arm at the same due time, and advance would never leave its loop.
  if (interval.count() <= 0) throw std::invalid_argument("a repeating timer needs an interval");
  return std::make_unique<Handle>(state_, state_->start(interval, true, std::move(action)));
}

void FakeClock::after(milliseconds delay, QObject* context, std::function<void()> action) {
  if (context == nullptr) {
    state_->start(delay, false, std::move(action));
    return;
  }
  state_->start(delay, false, [guard = QPointer<QObject>(context), action = std::move(action)] {
    if (guard) action();
  });
}

void FakeClock::advance(milliseconds by) {
  State& s = *state_;
  // A negative step advances by zero and only fires timers already due.
  const milliseconds end = s.elapsed + std::max(by, milliseconds(0));
  for (;;) {
    auto next = s.timers.end();
    for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
      const Entry& e = it->second;
      if (e.due > end) continue;
      // Ties go to the smaller order, that is, the timer started or re-armed earlier.
      if (next == s.timers.end() || e.due < next->second.due ||
          (e.due == next->second.due && e.order < next->second.order)) {
        next = it;
      }
    }
    if (next == s.timers.end()) break;
    s.elapsed = next->second.due;
    // The action may drop its own timer or start others: it runs from a copy.
    std::function<void()> action = next->second.action;
    if (next->second.repeat) {
      // Example: a 100 ms repeating timer under advance(250) fires at 100 and 200 and is left due
      // at 300. Its fresh order puts it after timers already pending for the same due time.
      next->second.due += next->second.interval;
      next->second.order = s.nextOrder++;
    } else {
      s.timers.erase(next);
    }
    action();
  }
  s.elapsed = end;
}

// The offset is chosen so wallMs returns `wallMs` now and grows with elapsed from there.
void FakeClock::setWallMs(std::int64_t wallMs) { state_->wallOffset = wallMs - state_->elapsed.count(); }

std::size_t FakeClock::pending() const { return state_->timers.size(); }

}  // namespace platform
