/*
 * Keeps a python3-dbusmock service on the test's bus while the object lives; construction waits up
 * to 10 s for the name to be served, destruction sends SIGTERM and waits for it to go.
 */
#include "app/tests/helpers/dbus_standin.hpp"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QTest>
#include <csignal>
#include <vector>

namespace apptest {

std::string dbus_template(const std::string& name) { return std::string(TIDEWICK_DBUS_STANDINS) + "/" + name; }

DBusStandIn::DBusStandIn(QDBusConnection bus, const QString& bus_name, const std::string& template_name,
                         const std::string& parameters)
    : bus_(std::move(bus)), bus_name_(bus_name) {
  std::vector<std::string> args{"-m", "dbusmock", "--template", template_name};
  // Parameters, when given, follow the template as one JSON argument.
  if (!parameters.empty()) args.insert(args.end(), {"--parameters", parameters});
  // Debian's python3-dbusmock belongs to the system's Python.
  process_ = std::make_unique<testkit::Background>("/usr/bin/python3", args);
  const bool up = QTest::qWaitFor([this] { return serving(); }, 10000);
  EXPECT_TRUE(up) << bus_name_.toStdString() << " never came up: " << process_->err();
}

DBusStandIn::~DBusStandIn() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(10));
  process_.reset();
  // Passes only once the bus no longer lists the name, so a following test can register it afresh.
  EXPECT_TRUE(QTest::qWaitFor([this] { return !serving(); }, 10000)) << bus_name_.toStdString() << " stayed";
}

bool DBusStandIn::serving() const {
  return bus_.isConnected() && bus_.interface()->isServiceRegistered(bus_name_).value();
}

}  // namespace apptest
