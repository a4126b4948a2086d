// The updater's two kinds of failure between its steps: one of its own
// (an UpdateError) and one of the platform (transport, files, processes).
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "app/model/updater/auto_update.hpp"

namespace updater_detail {

struct UpdateFailure {
  AutoUpdate::UpdateError error;
};

struct PlatformFailure {
  bool urlLoading = false;  // the URL-loading client failed, not a file or a process
  QString detail;
};

// What the update feed offers: a version, an https download, its build
// (1 to 20 digits) and SHA-256 (lower case).
struct FeedOffer {
  QString version;
  QString url;
  QString build;
  QString sha256;
  std::optional<QString> releasedAt;
};

// The feed reply's body as the updater reads it; throws
// UpdateFailure{invalidFeed} for anything else.
FeedOffer readFeedOffer(const QByteArray& body);

// The status text of a check or install that failed without a text of its own.
inline const QString kGenericFailure = QStringLiteral("Couldn't complete the update check or installation.");

// Passes an HTTP status of exactly 200; anything else is logged and thrown as `failure`.
void checkHTTPResponse(const platform::HttpReply& reply, AutoUpdate::UpdateError failure);

}  // namespace updater_detail
