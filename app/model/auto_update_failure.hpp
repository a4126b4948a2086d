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

// Passes an HTTP status of exactly 200; anything else is logged and thrown as `failure`.
void checkHTTPResponse(const platform::HttpReply& reply, AutoUpdate::UpdateError failure);

}  // namespace updater_detail
