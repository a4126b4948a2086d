/*
 * Runs a python3-dbusmock service for as long as the object lives: the constructor starts it and
 * waits for its bus name, the destructor stops it and waits for the name to go, and serving() is
 * the check both waits poll.
 */
#include "app/tests/dbus_standin.hpp"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QTest>
#include <csignal>
#include <vector>

namespace apptest {

std::string dbus_template(const std::string& name) { return std::string(TIDEWICK_DBUS_STANDINS) + "/" + name; }

DBusStandIn::DBusStandIn(QDBusConnection bus, const QString& busName, const std::string& templateName,
                         const std::string& parameters)
    : bus_(std::move(bus)), busName_(busName) {
  std::vector<std::string> args{"-m", "dbusmock", "--template", templateName};
  // Empty parameters leave the flag out entirely.
  if (!parameters.empty()) args.insert(args.end(), {"--parameters", parameters});
  // Debian's python3-dbusmock belongs to the system's Python.
  process_ = std::make_unique<testkit::Background>("/usr/bin/python3", args);
  const bool up = QTest::qWaitFor([this] { return serving(); }, 10000);
  // A start that never serves only records a failure, with dbusmock's stderr; the object is still
  // built.
  EXPECT_TRUE(up) << busName_.toStdString() << " never came up: " << process_->err();
}

DBusStandIn::~DBusStandIn() {
  process_->signal(SIGTERM);
  // Waits at most 10 s for the process, then polls up to 10 s more for its bus name to vanish.
  process_->wait(std::chrono::seconds(10));
  process_.reset();
  EXPECT_TRUE(QTest::qWaitFor([this] { return !serving(); }, 10000)) << busName_.toStdString() << " stayed";
}

bool DBusStandIn::serving() const {
  // False whenever the bus is disconnected, before any name lookup.
  return bus_.isConnected() && bus_.interface()->isServiceRegistered(busName_).value();
}

}  // namespace apptest
