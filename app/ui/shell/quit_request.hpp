// The one way the app quits: the Quit item, the quit signals, the model and
// the updater's hand-over all ask here. Qt drops a whole quit when one window
// refuses to close (a group reply still being sent), so a refused quit is
// asked again until the windows let it through or it is withdrawn.
#pragma once

#include <QObject>

#include <chrono>
#include <memory>

#include "app/platform/clock.hpp"

class QSocketNotifier;

class QuitRequest final : public QObject {
  Q_OBJECT

 public:
  // How long a refused quit waits before it asks again.
  static constexpr std::chrono::milliseconds kRetry{250};

  explicit QuitRequest(platform::Clock& clock, QObject* parent = nullptr);
  ~QuitRequest() override;

  // Asks the app to quit once the caller has returned, and again while a
  // window refuses. Nothing happens when a quit is pending or under way.
  void request();
  // Withdraws a pending quit, unless the app has begun quitting: true when
  // the app stays.
  bool withdraw();
  // The app has begun quitting: its event loop is being left.
  bool underWay() const { return underWay_; }
  // A quit is asked for and has not gone through yet.
  bool pending() const { return static_cast<bool>(next_); }

 private:
  void attempt();

  platform::Clock& clock_;
  std::unique_ptr<platform::Timer> next_;  // the next attempt, while pending
  bool underWay_ = false;
};

// Quits through `quits` whenever `descriptor` (a signalfd) has signals to
// read; none for a descriptor below zero.
std::unique_ptr<QSocketNotifier> quitOnSignals(int descriptor, QuitRequest& quits);
