// A D-Bus service stood in by python3-dbusmock on the test's private bus, for
// as long as the object lives.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>
#include <string>

#include "testing/process.hpp"

namespace apptest {

class DBusStandIn {
 public:
  // Starts dbusmock with `template_name` (a file of app/tests/helpers/dbus, or one of
  // dbusmock's own) and, when given, its JSON `parameters`; returns once
  // `bus_name` is served on `bus` (fails the test when it never is).
  DBusStandIn(QDBusConnection bus, const QString& bus_name, const std::string& template_name,
              const std::string& parameters = {});
  // Stops the service and waits until its name is gone.
  ~DBusStandIn();
  DBusStandIn(const DBusStandIn&) = delete;
  DBusStandIn& operator=(const DBusStandIn&) = delete;

  bool serving() const;

 private:
  QDBusConnection bus_;
  QString bus_name_;
  std::unique_ptr<testkit::Background> process_;
};

// The path of a template of app/tests/helpers/dbus.
std::string dbus_template(const std::string& name);

}  // namespace apptest
