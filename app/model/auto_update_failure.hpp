// The updater's two kinds of failure between its steps: one of its own
// (an UpdateError) and one of the platform (transport, files, processes).
#pragma once

#include <QString>

#include "app/model/auto_update.hpp"

namespace updater_detail {

struct UpdateFailure {
  AutoUpdate::UpdateError error;
};

struct PlatformFailure {
  bool urlLoading = false;  // the URL-loading client failed, not a file or a process
  QString detail;
};

}  // namespace updater_detail
