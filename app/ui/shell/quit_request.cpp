#include "app/ui/shell/quit_request.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>

QuitRequest::QuitRequest(platform::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
  // A quit that came another way (the desktop session ending) counts too.
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
    underWay_ = true;
    next_.reset();
  });
}

QuitRequest::~QuitRequest() = default;

void QuitRequest::request() {
  if (underWay_ || next_) return;
  next_ = clock_.singleShot(std::chrono::milliseconds(0), [this] { attempt(); });
}

bool QuitRequest::withdraw() {
  if (underWay_) return false;
  next_.reset();
  return true;
}

void QuitRequest::attempt() {
  // Only a running event loop can be left; outside one the quit would be lost.
  if (QThread::currentThread()->loopLevel() > 0) {
    // What QCoreApplication::quit() sends, but this way the refusal is seen.
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    if (quit.isAccepted()) {
      underWay_ = true;
      next_.reset();
      return;
    }
  }
  next_ = clock_.singleShot(kRetry, [this] { attempt(); });
}

std::unique_ptr<QSocketNotifier> quitOnSignals(int descriptor, QuitRequest& quits) {
  if (descriptor < 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, &quits, [descriptor, &quits] {
    signalfd_siginfo info{};
    while (read(descriptor, &info, sizeof info) == sizeof info) {
    }
    quits.request();
  });
  return notifier;
}
