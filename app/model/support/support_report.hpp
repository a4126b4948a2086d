// The plain-text report the support e-mail carries: what the app knows of
// this Mac's setup, its pairing and its recent errors, codes only.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/model/common/diagnostic_records.hpp"
#include "app/model/messages_setup/messages_setup_status.hpp"
#include "app/model/messages_setup/settings_sender.hpp"
#include "app/model/permissions/messages_automation.hpp"
#include "app/model/settings/conversation_sync_settings.hpp"

// What the report tells, gathered by the app model at the moment of writing.
struct SupportFacts {
  QString appVersion;
  QString build;
  bool messagesReadable = false;
  bool accessibility = false;
  MessagesAutomation messagesAutomation = MessagesAutomation::notChecked;
  bool paired = false;
  QString accountName;
  QString userName;
  QString userEmail;
  SettingsSenderObservation senderObservation;
  MessagesSetupStatus messagesSetup;
  ConversationSyncMode syncMode = ConversationSyncMode::review;
  bool createsMissingContacts = false;
  std::optional<int> unreadableMessageCount;
  std::optional<int> receiptReportErrorCount;
  bool syncCountsUnavailable = false;
  bool launchAtLogin = false;
  bool keepAwake = false;
  UpdaterDiagnostics updates;
  QString diagnosticsStatus;
  QString incidentStatus;
  std::optional<std::vector<DiagnosticEvent>> diagnosticEvents;
};

// The report's text as of `now` (ms since 1970), one fact a line.
QString supportReport(const SupportFacts& facts, std::int64_t now);
