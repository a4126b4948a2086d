// How Messages is set up on this Mac, as the readiness probe found it. The app
// writes it as the `setup` object of messages-setup.json for the agent's
// heartbeat; it is never read back.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "common/json.hpp"

struct MessagesSetupStatus {
  std::optional<bool> signedIn;  // absent when the probe cannot tell
  std::optional<bool> iCloudOn;
  std::optional<bool> smsOnMac;
  QStringList reachedAt;  // as Messages stores them: same order, duplicates kept
  std::optional<QString> defaultSender;
  std::optional<QString> defaultSenderIssue;
  std::optional<QString> defaultSenderDiagnosticCode;

  friend bool operator==(const MessagesSetupStatus&, const MessagesSetupStatus&) = default;

  // Members in field order; an absent field writes no key (never null), and
  // "reachedAt" is always written, also empty.
  tidewick::OrderedJson toJson() const;
};
