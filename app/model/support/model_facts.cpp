/*
 * Gathers what support needs to know from the app model's parts. BuildInfo::read takes the app
 * version and build from the bundle's Info.plist and the system version from the platform.
 * supportFacts collects a SupportFacts for the support e-mail report. diagnosticsReport fills a
 * DiagnosticsReport at a given time, adding the sender status, the settings read outcome and
 * whether the agent is running.
 */
#include "app/model/support/model_facts.hpp"

#include <variant>

#include "app/platform/os_version.hpp"
#include "app/platform/property_list.hpp"
#include "common/error.hpp"

namespace {

// Info.plist is a few hundred bytes; anything near this is not ours.
constexpr std::size_t kInfoPlistLimit = 1'048'576;

// A string of the bundle's Info.plist, such as CFBundleVersion, else "Unknown".
QString bundleInfoText(platform::FileSystem& fileSystem, const QString& bundle, const QString& key) {
  try {
    // The read is given kInfoPlistLimit as its size limit.
    const platform::PlistValue info = platform::readPropertyListFile(
        fileSystem, bundle + QStringLiteral("/Contents/Info.plist"), platform::PlistLimits{kInfoPlistLimit});
    const platform::PlistValue* version = info.member(key);
    // A missing key, or one that holds something other than a string, falls back to
    // BuildInfo::kUnknown, as does any tidewick::Error from the read.
    if (version != nullptr && version->string() != nullptr) return *version->string();
  } catch (const tidewick::Error&) {  // unreadable or damaged: no build to report
  }
  return BuildInfo::kUnknown;
}

QString settingsReadStatus(const SettingsSenderObservation& observation) {
  using Kind = MessagesSettingsSender::Failure::Kind;
  // No result gives "not_checked". A text result is the selected sender, and a Failure maps by its
  // kind.
  if (!observation.result) return QStringLiteral("not_checked");
  if (std::holds_alternative<QString>(*observation.result)) return QStringLiteral("selected");
  switch (std::get<MessagesSettingsSender::Failure>(*observation.result).kind) {
    case Kind::permission:
      return QStringLiteral("access_denied");
    case Kind::settings:
      return QStringLiteral("settings_unavailable");
    // Every failure kind other than permission and settings maps to "control_unavailable".
    default:
      return QStringLiteral("control_unavailable");
  }
}

}  // namespace

BuildInfo BuildInfo::read(platform::FileSystem& fileSystem, const QString& bundle) {
  // Each key reads and parses Info.plist on its own, so the file is read twice.
  return {bundleInfoText(fileSystem, bundle, QStringLiteral("CFBundleShortVersionString")),
          bundleInfoText(fileSystem, bundle, QStringLiteral("CFBundleVersion")), platform::osVersion()};
}

SupportFacts supportFacts(const ModelParts& parts) {
  UpdaterDiagnostics updates = parts.updater.diagnostics();
  // Designated initializers have to follow SupportFacts' member order, so a new field goes in at
  // its declared position.
  return {.appVersion = parts.build.appVersion,
          .build = parts.build.build,
          .messagesReadable = parts.permissions.probeMessagesAccess(),
          .accessibility = parts.accessibility.processTrusted(),
          .messagesAutomation = parts.permissions.messagesAutomation(),
          .paired = parts.paired,
          .accountName = parts.account.accountName(),
          .userName = parts.account.userName(),
          .userEmail = parts.account.userEmail(),
          .senderObservation = parts.messagesSetup.senderObservation(),
          .messagesSetup = parts.messagesSetup.messagesSetup(),
          .syncMode = parts.sync.mode(),
          .createsMissingContacts = parts.sync.createsMissingContacts(),
          .unreadableMessageCount = parts.counts.unreadableMessageCount(),
          .receiptReportErrorCount = parts.counts.receiptReportErrorCount(),
          .syncCountsUnavailable = parts.counts.syncCountsUnavailable(),
          .launchAtLogin = parts.loginAndSleep.launchAtLogin(),
          .keepAwake = parts.loginAndSleep.keepAwake(),
          .updates = std::move(updates),
          .diagnosticsStatus = parts.diagnostics.reportStatus(),
          .incidentStatus = parts.diagnostics.incidentStatus(),
          .diagnosticEvents = parts.counts.diagnosticEvents()};
}

DiagnosticsReport diagnosticsReport(const ModelParts& parts, std::int64_t now) {
  const SettingsSenderObservation& observation = parts.messagesSetup.senderObservation();
  const MessagesSetupStatus& setup = parts.messagesSetup.messagesSetup();
  DiagnosticsReport report;
  report.appVersion = parts.build.appVersion;
  report.build = parts.build.build;
  report.osVersion = parts.build.osVersion;
  report.checkedAt = now;
  report.accessibility = parts.accessibility.processTrusted();
  report.messagesReadable = parts.permissions.probeMessagesAccess();
  report.workerRunning = parts.supervisor.agentRunning();
  // The sender counts as selected when the observation has an address current at `now` or the
  // setup has a default sender. Otherwise the setup's diagnostic code is reported as the issue.
  const bool selected = observation.currentAddress(now) || setup.defaultSender;
  report.senderStatus = selected ? QStringLiteral("selected") : QStringLiteral("unavailable");
  if (!selected) report.senderReadIssue = setup.defaultSenderDiagnosticCode;
  report.settingsReadStatus = settingsReadStatus(observation);
  // A checkedAt of zero or less leaves settingsReadAt unset.
  if (observation.checkedAt > 0) report.settingsReadAt = observation.checkedAt;
  // The automation state is reported by its raw text.
  report.messagesAutomation = toRaw(parts.permissions.messagesAutomation());
  report.updater = parts.updater.diagnostics();
  // Each count is copied only when the counts part has one.
  if (const auto& count = parts.counts.unreadableMessageCount()) report.unreadableCount = *count;
  if (const auto& count = parts.counts.receiptReportErrorCount()) report.receiptErrorCount = *count;
  report.events = parts.counts.diagnosticEvents();
  return report;
}
