// The app's one source of time and timers: wall-clock milliseconds for what is
// stored or sent, the monotonic clock for intervals, and timers that run their
// action on the main thread's event loop. Models take a Clock, so tests move
// time by hand (FakeClock) instead of waiting.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace platform {

using Monotonic = std::chrono::steady_clock::time_point;

// A started timer; dropping it stops the timer. It never fires after that,
// even when dropped from inside its own action.
class Timer {
 public:
  virtual ~Timer() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since 1970 (UTC).
  virtual std::int64_t wallMs() const = 0;
  virtual Monotonic monotonic() const = 0;

  // Runs `action` once, `delay` from now.
  virtual std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> action) = 0;
  // Runs `action` every `interval` (more than zero) until the timer is dropped.
  virtual std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, std::function<void()> action) = 0;
  // Runs `action` once, `delay` from now, unless `context` is gone by then: a
  // delay nobody keeps or cancels.
  virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) = 0;
};

// The system's clocks, with timers of the Qt event loop of the thread that
// made it (the main thread in the app).
class QtClock final : public QObject, public Clock {
  Q_OBJECT

 public:
  explicit QtClock(QObject* parent = nullptr);
  ~QtClock() override;

  std::int64_t wallMs() const override;
  Monotonic monotonic() const override;
  std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> action) override;
  std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, std::function<void()> action) override;
  void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  class Handle;
  struct Entry {
    std::function<void()> action;
    std::chrono::milliseconds interval;
    bool repeat = false;
    std::chrono::milliseconds left{0};  // still to wait after the armed part
    int qtTimer = 0;
  };

  std::uint64_t start(std::chrono::milliseconds delay, bool repeat, std::function<void()> action);
  void arm(std::uint64_t id, Entry& entry);
  void disarm(Entry& entry);
  void cancel(std::uint64_t id);

  std::map<std::uint64_t, Entry> entries_;
  std::map<int, std::uint64_t> byQtTimer_;
  std::uint64_t nextId_ = 1;
};

}  // namespace platform
