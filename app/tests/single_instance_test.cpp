// One app per user and home: a later start hands its link over and exits.
#include "app/platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <future>
#include <thread>

#include "app/tests/qstring_printer.hpp"

namespace {

// A later start runs in its own process; a thread of its own stands for it
// here, so the running instance's event loop can answer meanwhile.
std::future<platform::SingleInstance::Claim> start_later(const QString& home, const QUrl& url) {
  return std::async(std::launch::async, [home, url] {
    platform::SingleInstance later(home);
    return later.claim(url);
  });
}

platform::SingleInstance::Claim wait_for(std::future<platform::SingleInstance::Claim>& claim) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  return claim.get();
}

}  // namespace

TEST(SingleInstance, ALaterStartHandsItsLinkOrItsPlainStartToTheRunningOne) {
  const QString home = QStringLiteral("/home/someone");
  platform::SingleInstance running(home);
  ASSERT_EQ(running.claim(QUrl()), platform::SingleInstance::Claim::first);
  QSignalSpy spy(&running, &platform::SingleInstance::started_again);

  const QUrl link(QStringLiteral("tidewick://pair?code=AB12-CD34&cloud=https://127.0.0.1:8443"));
  auto with_link = start_later(home, link);
  EXPECT_EQ(wait_for(with_link), platform::SingleInstance::Claim::handed_over);
  auto plain = start_later(home, QUrl());
  EXPECT_EQ(wait_for(plain), platform::SingleInstance::Claim::handed_over);

  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[0][0].toUrl(), link);
  EXPECT_TRUE(spy[1][0].toUrl().isEmpty());
}

TEST(SingleInstance, InstancesWithDifferentHomesNeverMeet) {
  platform::SingleInstance first(QStringLiteral("/home/one"));
  platform::SingleInstance second(QStringLiteral("/home/two"));
  EXPECT_NE(first.socket_path(), second.socket_path());
  EXPECT_EQ(first.claim(QUrl()), platform::SingleInstance::Claim::first);
  EXPECT_EQ(second.claim(QUrl()), platform::SingleInstance::Claim::first);
}

TEST(SingleInstance, ASocketLeftByAnEndedInstanceIsTakenOver) {
  const QString home = QStringLiteral("/home/crashed");
  platform::SingleInstance instance(home);
  QFile left(instance.socket_path());
  ASSERT_TRUE(left.open(QIODevice::WriteOnly));
  left.close();
  EXPECT_EQ(instance.claim(QUrl()), platform::SingleInstance::Claim::first);
}

TEST(SingleInstance, ABusyRunningInstanceKeepsItsSocketAndGetsTheLinkLater) {
  const QString home = QStringLiteral("/home/busy");
  platform::SingleInstance running(home);
  ASSERT_EQ(running.claim(QUrl()), platform::SingleInstance::Claim::first);
  QSignalSpy spy(&running, &platform::SingleInstance::started_again);

  // The running one handles no events while the later start waits for it.
  const QUrl link(QStringLiteral("tidewick://review"));
  EXPECT_EQ(start_later(home, link).get(), platform::SingleInstance::Claim::handed_over);
  EXPECT_TRUE(QFile::exists(running.socket_path()));

  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy[0][0].toUrl(), link);
}
