// Keep-awake on the desktop portal and logind, stood in by python3-dbusmock
// on the private bus of desktop_session.sh (which serves as the system bus
// too).
#include "app/platform/keep_awake_linux.hpp"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/helpers/dbus_standin.hpp"

using platform::InhibitorKeepAwake;
using Inhibitor = InhibitorKeepAwake::Inhibitor;

namespace {

// Passed to begin and expected word for word in both the portal's and logind's listings.
const QString kReason = QStringLiteral("Tidewick is connected to CRM Conversations");
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kLogind = QStringLiteral("org.freedesktop.login1");

// A reply that is not a ReplyMessage records a non-fatal failure with the error text. The message
// is still returned, so callers parse whatever came back.
QDBusMessage call(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                  const QString& method) {
  const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(service, path, interface, method));
  EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  return reply;
}

struct PortalInhibition {
  uint flags = 0;
  QString reason;
};

// The portal stand-in's live inhibitions.
std::vector<PortalInhibition> portal_inhibitions() {
  // Decodes an array of (object path, flags, reason) structures. The path is read only to move
  // past it.
  const QDBusMessage reply =
      call(QDBusConnection::sessionBus(), kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
           QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("ListInhibitions"));
  std::vector<PortalInhibition> found;
  const auto list = reply.arguments().value(0).value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    QDBusObjectPath path;
    PortalInhibition inhibition;
    list.beginStructure();
    list >> path >> inhibition.flags >> inhibition.reason;
    list.endStructure();
    found.push_back(inhibition);
  }
  list.endArray();
  return found;
}

// Unlike the live list, this count can show that an inhibition was granted even when none is held
// any more.
uint portal_inhibitions_taken() {
  const QDBusMessage reply =
      call(QDBusConnection::sessionBus(), kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
           QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("CountInhibitions"));
  return reply.arguments().value(0).toUInt();
}

// logind's live inhibitors as "what who why mode".
std::vector<std::string> logind_inhibitors() {
  // Each structure is (what, who, why, mode, user, process). The two numbers are dropped and the
  // rest are joined with single spaces.
  const QDBusMessage reply = call(QDBusConnection::systemBus(), kLogind, QStringLiteral("/org/freedesktop/login1"),
                                  QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors"));
  std::vector<std::string> found;
  const auto list = reply.arguments().value(0).value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    QString what, who, why, mode;
    uint user = 0, process = 0;
    list.beginStructure();
    list >> what >> who >> why >> mode >> user >> process;
    list.endStructure();
    found.push_back(QStringList{what, who, why, mode}.join(u' ').toStdString());
  }
  list.endArray();
  return found;
}

class KeepAwakeOnDBus : public testing::Test {
 protected:
  // Fails every test unless TIDEWICK_TEST_SESSION is "bus"; an unset variable compares as "".
  void SetUp() override {
    const char* mode = std::getenv("TIDEWICK_TEST_SESSION");
    ASSERT_STREQ(mode ? mode : "", "bus") << "run through desktop_session.sh bus";
  }

  // The service exists on the session bus as long as the returned pointer is held. parameters
  // passes through to the template, as in {"refuse": true}.
  std::unique_ptr<apptest::DBusStandIn> portal(const std::string& parameters = {}) {
    return std::make_unique<apptest::DBusStandIn>(QDBusConnection::sessionBus(), kPortal,
                                                  apptest::dbus_template("portal_inhibit.py"), parameters);
  }
  // logind is stood in on the system bus, which in this session is the same private bus.
  std::unique_ptr<apptest::DBusStandIn> logind() {
    return std::make_unique<apptest::DBusStandIn>(QDBusConnection::systemBus(), kLogind, "logind");
  }

  // Begins an activity and waits until it has settled on an inhibitor.
  std::unique_ptr<InhibitorKeepAwake::Activity> begin() {
    // begin returns the generic activity, so it is cast to the concrete type to read inhibitor().
    auto activity = keep_awake.begin(kReason);
    auto* held = dynamic_cast<InhibitorKeepAwake::Activity*>(activity.get());
    EXPECT_NE(held, nullptr);
    // Waits up to 15 s for the inhibitor to leave pending.
    EXPECT_TRUE(QTest::qWaitFor([held] { return held->inhibitor() != Inhibitor::pending; }, 15000));
    // release() gives up ownership without deleting, so the object can be wrapped again under its
    // concrete type. If the cast failed, the returned pointer is null.
    activity.release();
    return std::unique_ptr<InhibitorKeepAwake::Activity>(held);
  }

  InhibitorKeepAwake keep_awake;
};

}  // namespace

TEST_F(KeepAwakeOnDBus, ThePortalHoldsIdleAndSuspendUntilTheActivityGoes) {
  const auto portal_stand_in = portal();
  const auto logind_stand_in = logind();
  auto activity = begin();
  EXPECT_EQ(activity->inhibitor(), Inhibitor::portal);
  const auto held = portal_inhibitions();
  ASSERT_EQ(held.size(), 1u);
  // Under the desktop portal's Inhibit flags, 4 is suspend and 8 is idle. With both services up,
  // the portal is used and logind gets nothing.
  EXPECT_EQ(held[0].flags, 4u | 8u);
  EXPECT_EQ(held[0].reason, kReason);
  EXPECT_TRUE(logind_inhibitors().empty());

  activity.reset();
  // Release is asynchronous, hence the wait of up to 10 s for the list to empty.
  EXPECT_TRUE(QTest::qWaitFor([] { return portal_inhibitions().empty(); }, 10000));
}

TEST_F(KeepAwakeOnDBus, LogindHoldsWhenNoPortalAnswers) {
  struct Case {
    const char* portal;  // none, or the stand-in's parameters
  };
  for (const Case c : {Case{nullptr}, Case{R"({"refuse": true})"}}) {
    SCOPED_TRACE(c.portal ? c.portal : "no portal");
    const auto portal_stand_in = c.portal ? portal(c.portal) : nullptr;
    const auto logind_stand_in = logind();
    auto activity = begin();
    EXPECT_EQ(activity->inhibitor(), Inhibitor::logind);
    EXPECT_EQ(logind_inhibitors(), std::vector<std::string>{"idle:sleep Tidewick " + kReason.toStdString() + " block"});

    activity.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return logind_inhibitors().empty(); }, 10000));
  }
}

TEST_F(KeepAwakeOnDBus, NothingIsHeldWithNeither) {
  auto activity = begin();
  EXPECT_EQ(activity->inhibitor(), Inhibitor::none);
  activity.reset();
  // The inhibitors come up only now: an activity that found none asks no more.
  const auto logind_stand_in = logind();
  QTest::qWait(200);
  EXPECT_TRUE(logind_inhibitors().empty());
}

TEST_F(KeepAwakeOnDBus, AnAnswerAfterTheActivityWentIsReleased) {
  const auto portal_stand_in = portal();
  // The activity is destroyed before the portal answers. The count reaching 1 shows the grant came
  // anyway, and the list emptying shows it was then released.
  keep_awake.begin(kReason).reset();
  EXPECT_TRUE(QTest::qWaitFor([] { return portal_inhibitions_taken() == 1; }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([] { return portal_inhibitions().empty(); }, 10000));
}
