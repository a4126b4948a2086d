// The login item as an XDG autostart entry, autostart/com.corviworks.tidewick.desktop
// in the user's configuration folder. It is enabled while the entry exists and
// is not marked Hidden=true.
#pragma once

#include <QStandardPaths>
#include <QString>

#include "app/platform/login_item.hpp"

namespace platform {

class AutostartLoginItem final : public LoginItem {
 public:
  // `program`: the executable to start; `configFolder`: $XDG_CONFIG_HOME, by
  // default ~/.config.
  explicit AutostartLoginItem(
      QString program, QString configFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));

  bool enabled() const override;
  bool registerItem() override;
  bool unregisterItem() override;

  QString entryPath() const;

 private:
  QString program_;
  QString configFolder_;
};

}  // namespace platform
