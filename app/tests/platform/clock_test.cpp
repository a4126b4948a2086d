/*
 * Checks two clocks against one contract: FakeClock, whose timers fire only when a test calls
 * advance, and QtClock, whose timers run on the Qt event loop. For the fake, a Recorder notes each
 * firing with the wall and monotonic readings at that moment, and at() builds the expected record
 * from the milliseconds elapsed since FakeClock::kStart, so one list comparison checks order and
 * timing together. The real clock is checked by spinning the event loop with spin_until until a
 * marker timer has fired, then looking at what else did or did not run.
 */
#include "app/platform/clock.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"

using namespace std::chrono_literals;
using platform::FakeClock;

namespace {

// What fired, and the clock's readings when it did.
struct Firing {
  std::string name;
  std::int64_t wall_ms;
  std::chrono::milliseconds monotonic;
  bool operator==(const Firing&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Firing& f) {
  return out << f.name << "@" << f.wall_ms << "/" << f.monotonic.count();
}

// Holds a reference to the clock, so it must not outlive it; each action from note captures this,
// so the Recorder must stay where it is while its timers can fire.
struct Recorder {
  FakeClock& clock;
  std::vector<Firing> firings;

  std::function<void()> note(std::string name) {
    return [this, name = std::move(name)] {
      firings.push_back({name, clock.wallMs(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch())});
    };
  }
};

// For example, at("poll", 200) expects a wall reading of kStart + 200 and a monotonic reading of
// 200 ms, which matches only while the wall clock has not been set.
Firing at(std::string name, std::int64_t elapsed_ms) {
  return {std::move(name), FakeClock::kStart + elapsed_ms, std::chrono::milliseconds(elapsed_ms)};
}

}  // namespace

TEST(FakeClock, FiresDueTimersInOrderEachAtItsOwnTime) {
  FakeClock clock;
  Recorder record{clock, {}};
  const auto late = clock.singleShot(300ms, record.note("late"));
  const auto poll = clock.repeating(100ms, record.note("poll"));
  const auto beside = clock.singleShot(100ms, record.note("beside"));  // due with the first poll, started after it
  const auto beyond = clock.singleShot(351ms, record.note("beyond"));

  // Stops 1 ms short of "beyond", so that timer is still pending afterwards.
  clock.advance(350ms);
  // At 300 ms "late" fires before the poll: the poll re-armed at 200 ms, after "late" was started.
  EXPECT_EQ(record.firings, (std::vector<Firing>{at("poll", 100), at("beside", 100), at("poll", 200), at("late", 300),
                                                 at("poll", 300)}));
  EXPECT_EQ(clock.wallMs(), FakeClock::kStart + 350);
  EXPECT_EQ(clock.pending(), 2u) << "the poll and the timer beyond the end";

  // Cleared so the next check sees only what the next advance fires.
  record.firings.clear();
  clock.advance(1ms);
  EXPECT_EQ(record.firings, std::vector<Firing>{at("beyond", 351)});
}

TEST(FakeClock, DroppedTimersStayQuietEvenWhenDroppedByTheirOwnAction) {
  FakeClock clock;
  Recorder record{clock, {}};
  std::unique_ptr<platform::Timer> watchdog;
  int ticks = 0;
  watchdog = clock.repeating(8000ms, [&] {
    // The repeating timer drops itself from inside its own action on the second tick; a 60 s
    // advance has room for 7 ticks of 8000 ms, so ticks staying at 2 shows the drop held.
    if (++ticks == 2) watchdog.reset();
  });
  auto dropped = clock.singleShot(1000ms, record.note("dropped"));
  // Dropped before it was due, so it must neither fire nor stay counted in pending.
  dropped.reset();

  clock.advance(60s);
  EXPECT_EQ(ticks, 2);
  EXPECT_TRUE(record.firings.empty());
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(FakeClock, TimersStartedByAnActionFireWithinTheSameAdvance) {
  FakeClock clock;
  Recorder record{clock, {}};
  std::unique_ptr<platform::Timer> retry;
  // The retry is started at 1500 ms and is due at 3000 ms, exactly the end of the advance, and is
  // expected to fire within it.
  const auto first = clock.singleShot(1500ms, [&] { retry = clock.singleShot(1500ms, record.note("retry")); });
  clock.advance(3000ms);
  EXPECT_EQ(record.firings, std::vector<Firing>{at("retry", 3000)});
}

TEST(FakeClock, DelaysRunOnlyWhileTheirContextLives) {
  FakeClock clock;
  Recorder record{clock, {}};
  auto kept = std::make_unique<QObject>();
  auto gone = std::make_unique<QObject>();
  clock.after(1800ms, kept.get(), record.note("kept"));
  clock.after(1800ms, gone.get(), record.note("gone"));
  // A null context is expected to run like a live one; only a destroyed context suppresses its
  // delay.
  clock.after(1800ms, nullptr, record.note("no context"));
  gone.reset();
  clock.advance(2s);
  EXPECT_EQ(record.firings, (std::vector<Firing>{at("kept", 1800), at("no context", 1800)}));
}

TEST(FakeClock, AChangedWallClockLeavesTheTimersOnTheirCourse) {
  FakeClock clock;
  Recorder record{clock, {}};
  const auto timer = clock.singleShot(1000ms, record.note("timer"));
  // The wall reading moves on from its new value as time advances: 1000 ms later it is expected to
  // read 6000, while the monotonic reading keeps counting from the start.
  clock.setWallMs(5'000);
  clock.advance(999ms);
  EXPECT_TRUE(record.firings.empty());
  clock.advance(1ms);
  ASSERT_EQ(record.firings.size(), 1u);
  EXPECT_EQ(record.firings[0].wall_ms, 6'000);
  EXPECT_EQ(record.firings[0].monotonic, 1000ms);
}

namespace {

// Runs the event loop until `condition` holds or `limit` passes.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition()) {
    // Checked before each round of events, so a condition that never holds ends with false after
    // about limit; each round processes events for at most 10 ms.
    if (elapsed.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace

TEST(QtClock, ReadsTheSystemClocks) {
  platform::QtClock clock;
  const std::int64_t before = QDateTime::currentMSecsSinceEpoch();
  const std::int64_t read = clock.wallMs();
  // The reading must fall between two system readings taken around it.
  EXPECT_GE(read, before);
  EXPECT_LE(read, QDateTime::currentMSecsSinceEpoch());
  const auto first = clock.monotonic();
  EXPECT_LE(first, clock.monotonic());
}

TEST(QtClock, TimersRunOnTheEventLoopUntilDropped) {
  platform::QtClock clock;
  int ticks = 0;
  bool once = false;
  auto repeating = clock.repeating(5ms, [&] { ++ticks; });
  const auto single = clock.singleShot(20ms, [&] { once = true; });
  ASSERT_TRUE(spin_until([&] { return once && ticks >= 3; }, 5s));

  repeating.reset();
  const int stopped_at = ticks;
  bool later = false;
  // The 30 ms wait gives the dropped 5 ms timer room for about six more ticks, had it kept
  // running.
  const auto marker = clock.singleShot(30ms, [&] { later = true; });
  ASSERT_TRUE(spin_until([&] { return later; }, 5s));
  EXPECT_EQ(ticks, stopped_at) << "a dropped repeating timer went on";
}

TEST(QtClock, ATimerCanDropItselfAndDelaysNeedTheirContext) {
  platform::QtClock clock;
  std::unique_ptr<platform::Timer> self;
  int runs = 0;
  self = clock.repeating(5ms, [&] {
    ++runs;
    // Dropped on its first run, so runs is expected to stay at 1.
    self.reset();
  });
  auto gone = std::make_unique<QObject>();
  bool gone_ran = false, kept_ran = false;
  QObject kept;
  clock.after(10ms, gone.get(), [&] { gone_ran = true; });
  clock.after(20ms, &kept, [&] { kept_ran = true; });
  gone.reset();
  ASSERT_TRUE(spin_until([&] { return kept_ran; }, 5s));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(gone_ran);
}

TEST(QtClock, AWaitBeyondTheRangeOfAQtTimerDoesNotFireEarly) {
  platform::QtClock clock;
  bool fired = false;
  // Thirty days are 2,592,000,000 ms, more than the 2,147,483,647 ms an int QTimer interval can
  // hold.
  const auto month = clock.singleShot(std::chrono::hours(24 * 30), [&] { fired = true; });
  bool marker_ran = false;
  const auto marker = clock.singleShot(50ms, [&] { marker_ran = true; });
  ASSERT_TRUE(spin_until([&] { return marker_ran; }, 5s));
  EXPECT_FALSE(fired);
}
