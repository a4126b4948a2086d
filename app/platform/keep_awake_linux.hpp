// Keep-awake on the desktop's inhibitors over D-Bus: the desktop portal's
// Inhibit (idle and suspend), which desktops such as GNOME honour for their
// own idle suspend; where no portal answers, logind's "idle:sleep" block
// inhibitor; with neither, nothing is held. The calls never block the caller:
// an activity asks the portal, then logind, as the answers come in.
#pragma once

#include <QDBusConnection>

#include "app/platform/keep_awake.hpp"

namespace platform {

class InhibitorKeepAwake final : public KeepAwake {
 public:
  // What an activity holds.
  enum class Inhibitor { pending, portal, logind, none };

  class Activity;

  InhibitorKeepAwake(QDBusConnection session = QDBusConnection::sessionBus(),
                     QDBusConnection system = QDBusConnection::systemBus());

  std::unique_ptr<KeepAwakeActivity> begin(const QString& reason) override;

 private:
  QDBusConnection session_;
  QDBusConnection system_;
};

class InhibitorKeepAwake::Activity final : public KeepAwakeActivity {
 public:
  struct Hold;

  explicit Activity(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  ~Activity() override;
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  Inhibitor inhibitor() const;

 private:
  std::shared_ptr<Hold> hold_;
};

}  // namespace platform
