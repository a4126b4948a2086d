/*
 * Runs Clock timers on Qt timers owned by this object. Each started timer gets an id and an Entry
 * in entries_, and byQtTimer_ maps the Qt timer id back to that id so timerEvent can find it.
 * start creates and arms the entry, and arm starts a Qt timer for at most INT_MAX ms, keeping the
 * rest in left. timerEvent re-arms until left is zero and only then runs the action. Dropping a
 * Handle cancels its id, which kills the Qt timer and erases both map entries.
 */
#include "app/platform/clock.hpp"

#include <QDateTime>
#include <QTimerEvent>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

// A Qt timer counts in int milliseconds: longer waits are armed in parts.
constexpr std::chrono::milliseconds kLongestArm{INT_MAX};

}  // namespace

// Holds the clock through a QPointer, so a handle that outlives its clock cancels nothing instead
// of touching a destroyed object.
class QtClock::Handle final : public Timer {
 public:
  Handle(QtClock* clock, std::uint64_t id) : clock_(clock), id_(id) {}
  ~Handle() override {
    if (clock_) clock_->cancel(id_);
  }

 private:
  QPointer<QtClock> clock_;
  std::uint64_t id_;
};

QtClock::QtClock(QObject* parent) : QObject(parent) {}
QtClock::~QtClock() = default;

std::int64_t QtClock::wallMs() const { return QDateTime::currentMSecsSinceEpoch(); }

Monotonic QtClock::monotonic() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Timer> QtClock::singleShot(std::chrono::milliseconds delay, std::function<void()> action) {
  return std::make_unique<Handle>(this, start(delay, false, std::move(action)));
}

std::unique_ptr<Timer> QtClock::repeating(std::chrono::milliseconds interval, std::function<void()> action) {
  if (interval.count() <= 0) throw std::invalid_argument("a repeating timer needs an interval");
  return std::make_unique<Handle>(this, start(interval, true, std::move(action)));
}

void QtClock::after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) {
  if (context == nullptr) {
    start(delay, false, std::move(action));
    return;
  }
  start(delay, false, [guard = QPointer<QObject>(context), action = std::move(action)] {
    if (guard) action();
  });
}

std::uint64_t QtClock::start(std::chrono::milliseconds delay, bool repeat, std::function<void()> action) {
  const std::uint64_t id = nextId_++;
  Entry& entry = entries_[id];
  entry.action = std::move(action);
  // A negative delay is armed as zero.
  entry.interval = std::max(delay, std::chrono::milliseconds(0));
  entry.repeat = repeat;
  entry.left = entry.interval;
  arm(id, entry);
  return id;
}

void QtClock::arm(std::uint64_t id, Entry& entry) {
  // Example: a 3,000,000,000 ms wait arms 2,147,483,647 ms first and leaves 852,516,353 ms in
  // left.
  const auto part = std::min(entry.left, kLongestArm);
  entry.left -= part;
  entry.qtTimer = startTimer(part, Qt::PreciseTimer);
  byQtTimer_[entry.qtTimer] = id;
}

void QtClock::disarm(Entry& entry) {
  killTimer(entry.qtTimer);
  byQtTimer_.erase(entry.qtTimer);
}

void QtClock::cancel(std::uint64_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  disarm(found->second);
  entries_.erase(found);
}

void QtClock::timerEvent(QTimerEvent* event) {
  const auto armed = byQtTimer_.find(event->timerId());
  if (armed == byQtTimer_.end()) {
    QObject::timerEvent(event);
    return;
  }
  const std::uint64_t id = armed->second;
  Entry& entry = entries_.at(id);
  if (entry.left.count() > 0) {  // a long wait goes on with its next part
    disarm(entry);
    arm(id, entry);
    return;
  }
  // The action may drop its own timer or start others: it runs from a copy.
  std::function<void()> action = entry.action;
  // A single shot is cancelled before its action runs, so the action may start new timers or drop
  // its own handle without finding this entry still armed.
  if (!entry.repeat) {
    cancel(id);
  } else if (entry.interval > kLongestArm) {
    disarm(entry);
    entry.left = entry.interval;
    arm(id, entry);
  }  // else the Qt timer repeats by itself
  // Runs last, when entries_ may already have dropped this entry, so nothing after this point may
  // use entry.
  action();
}

}  // namespace platform
