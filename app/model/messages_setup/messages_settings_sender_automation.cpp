// The one automation of the Messages Settings window: its runs one at a time.
#include <QCoreApplication>
#include <QMetaObject>

#include <deque>
#include <memory>
#include <utility>

#include "app/model/messages_setup/messages_settings_sender.hpp"

namespace MessagesSettingsSender {

namespace {

using platform::UiElements;

}  // namespace

// Holds shared run state: whether a run holds the window, and the runs waiting in request order.
// It is held by a shared_ptr so callbacks can keep weak references that do nothing once the
// automation is destroyed.
struct SettingsAutomation::Queue {
  bool running = false;
  std::deque<std::function<void(std::function<void()>)>> waiting;

  void startNext(const std::shared_ptr<Queue>& self) {
    // Returns while a run is under way; that run's ended callback schedules another call here, so
    // waiting runs are not lost.
    if (running || waiting.empty()) return;
    running = true;
    auto run = std::move(waiting.front());
    // The run is popped before it is called, and running is already true, so a run that enqueues
    // another from inside only appends it.
    waiting.pop_front();
    run([weak = std::weak_ptr<Queue>(self)] {
      const auto queue = weak.lock();
      // If the automation was destroyed before the run ended, ended does nothing.
      if (!queue) return;
      queue->running = false;
      // The next run starts from the event loop, after the ended one's caller
      // has heard of its outcome (and maybe read the pop-up).
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [weak] {
            // The lock is taken again because the automation may be gone by the time the queued
            // call runs.
            if (const auto next = weak.lock()) next->startNext(next);
          },
          Qt::QueuedConnection);
    });
  }
};

SettingsAutomation::SettingsAutomation(UiElements& ui, platform::AccessibilityTrust& trust, platform::Clock& clock,
                                       ActivateMessages activateMessages)
    : ui_(ui),
      trust_(trust),
      clock_(clock),
      activateMessages_(std::move(activateMessages)),
      queue_(std::make_shared<Queue>()) {}

SettingsAutomation::~SettingsAutomation() = default;

bool SettingsAutomation::running() const { return queue_->running; }

std::optional<SenderReadResult> SettingsAutomation::read() {
  // running is true from a run's start until its ended call, which each public operation makes
  // just before its done.
  if (queue_->running) return std::nullopt;
  return MessagesSettingsSender::read(ui_, trust_);
}

void SettingsAutomation::enqueue(std::function<void(std::function<void()> ended)> run) {
  queue_->waiting.push_back(std::move(run));
  // Example: while one run is under way, a select request is appended and startNext returns at
  // once; it starts from the event loop after the first run ends.
  queue_->startNext(queue_);
}

// Each run frees the window before its caller hears of the outcome, so a
// read the caller makes then is not skipped.
void SettingsAutomation::openSettings(std::function<void(std::optional<Failure>)> done) {
  // The run captures this, so it must start and finish while this object lives. Only the queue's
  // own callbacks hold weak references.
  enqueue([this, done = std::move(done)](std::function<void()> ended) {
    MessagesSettingsSender::openSettings(ui_, trust_, clock_, activateMessages_,
                                         [ended, done](std::optional<Failure> failure) {
                                           // ended is called before done so that running is
                                           // already false while done runs, but the next waiting
                                           // run starts only later, from the event loop.
                                           ended();
                                           done(failure);
                                         });
  });
}

void SettingsAutomation::availableAddresses(std::function<void(OptionsResult)> done) {
  enqueue([this, done = std::move(done)](std::function<void()> ended) {
    MessagesSettingsSender::availableAddresses(ui_, trust_, clock_, activateMessages_,
                                               [ended, done](OptionsResult result) {
                                                 ended();
                                                 done(std::move(result));
                                               });
  });
}

void SettingsAutomation::select(const QString& address, std::function<void(SenderReadResult)> done) {
  enqueue([this, address, done = std::move(done)](std::function<void()> ended) {
    MessagesSettingsSender::select(ui_, trust_, clock_, activateMessages_, address,
                                   [ended, done](SenderReadResult result) {
                                     ended();
                                     done(std::move(result));
                                   });
  });
}

}  // namespace MessagesSettingsSender
