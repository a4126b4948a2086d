// What the support report and the diagnostics report tell of this Mac, read
// from the app model's parts as they are at that moment.
#pragma once

#include <QString>

#include <cstdint>

#include "app/model/account/account.hpp"
#include "app/model/account/diagnostics_uploads.hpp"
#include "app/model/agent/agent_supervisor.hpp"
#include "app/model/common/diagnostic_records.hpp"
#include "app/model/messages_setup/messages_setup_tracker.hpp"
#include "app/model/permissions/permission_monitor.hpp"
#include "app/model/review/review_counts.hpp"
#include "app/model/settings/conversation_sync.hpp"
#include "app/model/settings/login_and_sleep.hpp"
#include "app/model/support/support_report.hpp"
#include "app/model/updater/auto_update.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/file_system.hpp"

// The app's build and the system's version; neither changes while the app runs.
struct BuildInfo {
  static inline const QString kUnknown = QStringLiteral("Unknown");

  QString appVersion;  // kUnknown when the bundle's Info.plist does not tell
  QString build;       // likewise
  QString osVersion;

  // The bundle's Contents/Info.plist and the running system's version.
  static BuildInfo read(platform::FileSystem& fileSystem, const QString& bundle);
};

struct ModelParts {
  const BuildInfo& build;
  const platform::AccessibilityTrust& accessibility;
  const PermissionMonitor& permissions;
  const MessagesSetupTracker& messagesSetup;
  const Account& account;
  const ReviewCounts& counts;
  const ConversationSync& sync;
  const LoginAndSleep& loginAndSleep;
  const DiagnosticsUploads& diagnostics;
  const AgentSupervisor& supervisor;
  const AutoUpdate& updater;
  bool paired = false;
};

SupportFacts supportFacts(const ModelParts& parts);
// The report as of `now` (ms since 1970).
DiagnosticsReport diagnosticsReport(const ModelParts& parts, std::int64_t now);
