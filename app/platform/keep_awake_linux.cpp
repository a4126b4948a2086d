#include "app/platform/keep_awake_linux.hpp"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

namespace platform {

// The state of one activity, shared with the calls still on their way, so an
// answer that comes after the activity has gone releases what it brings.
struct InhibitorKeepAwake::Activity::Hold {
  Hold(QDBusConnection sessionBus, QDBusConnection systemBus, QString why)
      : session(std::move(sessionBus)), system(std::move(systemBus)), reason(std::move(why)) {}

  QDBusConnection session;
  QDBusConnection system;
  QString reason;
  bool wanted = true;
  Inhibitor inhibitor = Inhibitor::pending;
  QString request;               // the portal's request object while it holds
  QDBusUnixFileDescriptor lock;  // logind's inhibitor while it holds
};

namespace {

using Hold = InhibitorKeepAwake::Activity::Hold;
using Inhibitor = InhibitorKeepAwake::Inhibitor;

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
// The portal's flags for suspend (4) and idle (8).
constexpr uint kSuspendAndIdle = 4 | 8;
// A portal that has not answered by then is taken as absent.
constexpr int kCallLimitMs = 5000;

// Sends `message` and hands its reply to `answer` later, on this thread.
template <class Answer>
void call(const QDBusConnection& bus, const QDBusMessage& message, Answer answer) {
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallLimitMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [answer](QDBusPendingCallWatcher* done) {
    answer(*done);
    done->deleteLater();
  });
}

// Ends a portal inhibition; nobody waits for the answer.
void closeRequest(const QDBusConnection& bus, const QString& request) {
  bus.send(QDBusMessage::createMethodCall(kPortalService, request, QStringLiteral("org.freedesktop.portal.Request"),
                                          QStringLiteral("Close")));
}

void askLogind(const std::shared_ptr<Hold>& hold) {
  if (!hold->wanted) return;
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  message << QStringLiteral("idle:sleep") << QStringLiteral("Tidewick") << hold->reason << QStringLiteral("block");
  call(hold->system, message, [hold](const QDBusPendingCall& answer) {
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = answer;
    if (reply.isError() || !reply.value().isValid()) {
      hold->inhibitor = Inhibitor::none;
      return;
    }
    // Unwanted by now: the descriptor closes with the reply, which ends the lock.
    if (!hold->wanted) return;
    hold->lock = reply.value();
    hold->inhibitor = Inhibitor::logind;
  });
}

void askPortal(const std::shared_ptr<Hold>& hold) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(kPortalService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                     QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
  message << QString() << kSuspendAndIdle << QVariantMap{{QStringLiteral("reason"), hold->reason}};
  call(hold->session, message, [hold](const QDBusPendingCall& answer) {
    const QDBusPendingReply<QDBusObjectPath> reply = answer;
    if (reply.isError()) return askLogind(hold);
    const QString request = reply.value().path();
    if (!hold->wanted) return closeRequest(hold->session, request);
    hold->request = request;
    hold->inhibitor = Inhibitor::portal;
  });
}

}  // namespace

InhibitorKeepAwake::InhibitorKeepAwake(QDBusConnection session, QDBusConnection system)
    : session_(std::move(session)), system_(std::move(system)) {}

std::unique_ptr<KeepAwakeActivity> InhibitorKeepAwake::begin(const QString& reason) {
  auto hold = std::make_shared<Hold>(session_, system_, reason);
  askPortal(hold);
  return std::make_unique<Activity>(std::move(hold));
}

InhibitorKeepAwake::Activity::~Activity() {
  hold_->wanted = false;
  if (!hold_->request.isEmpty()) closeRequest(hold_->session, hold_->request);
  hold_->request.clear();
  hold_->lock = QDBusUnixFileDescriptor();
}

InhibitorKeepAwake::Inhibitor InhibitorKeepAwake::Activity::inhibitor() const { return hold_->inhibitor; }

}  // namespace platform
