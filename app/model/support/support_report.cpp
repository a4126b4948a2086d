/*
 * Renders a SupportFacts snapshot as the plain-text support report, one "Label: value" line per
 * fact, joined by newlines. The helpers in the anonymous namespace turn booleans, optional values,
 * the sync mode, the settings-sender check, the worker error history and updater entries into
 * text. A missing value reads "Unknown", "Unavailable" or a fixed phrase, never an empty field.
 * supportReport only reads its inputs. `now` is used solely to ask the sender observation for its
 * current address.
 */
#include "app/model/support/support_report.hpp"

#include <QStringList>

#include "app/model/common/date_text.hpp"
#include "app/model/messages_setup/messages_setup.hpp"
#include "app/model/pairing/pairing.hpp"
#include "app/platform/os_version.hpp"

namespace {

// "Unavailable" stands for text or history that could not be had; "Unknown" is kept for optional
// facts that were never determined.
const QString kUnavailable = QStringLiteral("Unavailable");
const QString kUnknown = QStringLiteral("Unknown");

QString truth(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// An empty optional reads "Unknown", so "false" in the report always means the fact was known to
// be false.
QString truthOrUnknown(const std::optional<bool>& value) { return value ? truth(*value) : kUnknown; }

// Same rule for counts: an empty optional reads "Unknown", while a known zero prints as "0".
QString countOrUnknown(const std::optional<int>& value) { return value ? QString::number(*value) : kUnknown; }

// An empty string, such as an account name that is not set, reads "Unavailable" so that no label
// is left bare.
QString orUnavailable(const QString& text) { return text.isEmpty() ? kUnavailable : text; }

// Each of the four modes maps to its user-facing phrase.
QString syncModeName(ConversationSyncMode mode) {
  switch (mode) {
    case ConversationSyncMode::review:
      return QStringLiteral("Review first");
    case ConversationSyncMode::inbound:
      return QStringLiteral("Incoming messages");
    case ConversationSyncMode::outbound:
      return QStringLiteral("Outgoing messages");
    case ConversationSyncMode::both:
      return QStringLiteral("Incoming or outgoing messages");
  }
  // Reached only by a value outside the four enumerators, which yields empty text.
  return {};
}

// There are three outcomes. No result yet gives "Not checked". A failure gives its own message.
// Any other result gives the success phrase stamped with the check time in UTC; the value read is
// not printed.
QString settingsState(const SettingsSenderObservation& observation) {
  if (!observation.result) return QStringLiteral("Not checked");
  if (const auto* failure = std::get_if<MessagesSettingsSender::Failure>(&*observation.result)) {
    return failure->message();
  }
  return QStringLiteral("Selected sender read at ") + utcDateText(observation.checkedAt);
}

// A missing list (history could not be read) and an empty list (nothing went wrong) give different
// sentences. Each event becomes one line, for example code X with count 3 still active: "X: 3
// occurrence(s), last <utc time>, active: true".
QString errorHistory(const std::optional<std::vector<DiagnosticEvent>>& events) {
  if (!events) return QStringLiteral("Error history unavailable");
  if (events->empty()) return QStringLiteral("No recorded worker errors");
  QStringList lines;
  for (const DiagnosticEvent& event : *events) {
    lines << event.code + QStringLiteral(": ") + QString::number(event.count) +
                 QStringLiteral(" occurrence(s), last ") + utcDateText(event.lastAt) + QStringLiteral(", active: ") +
                 truth(event.active);
  }
  // Joined with newlines, these become consecutive lines of the report under the "Recent worker
  // errors" heading.
  return lines.join(QLatin1Char('\n'));
}

// A recorded check shows its date and summary separated by a middle dot. Without one,
// historyUnavailable must be exactly true to print "Unavailable"; false or unset prints "None
// recorded".
QString updateEntry(const std::optional<UpdaterCheck>& check, const UpdaterDiagnostics& history) {
  if (check) return check->displayDate() + QStringLiteral(" \u00B7 ") + check->summary();
  return history.historyUnavailable == true ? kUnavailable : QStringLiteral("None recorded");
}

}  // namespace

QString supportReport(const SupportFacts& facts, std::int64_t now) {
  const MessagesSetupStatus& setup = facts.messagesSetup;
  QString sender;
  // The sender shown follows a precedence: first the address the observation still reports at
  // `now`, then the setup's default sender in its pretty form, then "Unavailable".
  if (const auto address = facts.senderObservation.currentAddress(now)) {
    sender = *address;
  } else if (setup.defaultSender) {
    sender = MessagesSetup::prettyAlias(*setup.defaultSender);
  } else {
    sender = kUnavailable;
  }
  const UpdaterDiagnostics& updates = facts.updates;
  // A recorded sender issue wins over a successful read; with neither, the line stays
  // "Unavailable".
  QString accountFile = kUnavailable;
  if (setup.defaultSenderIssue) {
    accountFile = *setup.defaultSenderIssue;
  } else if (setup.defaultSender) {
    accountFile = QStringLiteral("Selected sender read");
  }

  // The line order is fixed. Sync mode and contact creation print Pairing::kNotPaired when
  // unpaired, whatever they hold. "Sync status available" inverts syncCountsUnavailable. The error
  // history may span several lines.
  const QStringList lines = {
      QStringLiteral("Tidewick ") + facts.appVersion + QStringLiteral(" (") + facts.build + QLatin1Char(')'),
      platform::osDescription(),
      QStringLiteral("Messages database readable: ") + truth(facts.messagesReadable),
      QStringLiteral("Accessibility enabled: ") + truth(facts.accessibility),
      QStringLiteral("Messages Automation: ") + toRaw(facts.messagesAutomation),
      QStringLiteral("CRM paired: ") + truth(facts.paired),
      QStringLiteral("CRM account: ") + orUnavailable(facts.accountName),
      QStringLiteral("CRM user: ") + orUnavailable(facts.userName),
      QStringLiteral("CRM email: ") + orUnavailable(facts.userEmail),
      QStringLiteral("New conversations from: ") + sender,
      QStringLiteral("Messages signed in: ") + truthOrUnknown(setup.signedIn),
      QStringLiteral("Messages in iCloud: ") + truthOrUnknown(setup.iCloudOn),
      QStringLiteral("SMS on this Mac: ") + truthOrUnknown(setup.smsOnMac),
      QStringLiteral("Conversation sync: ") + (facts.paired ? syncModeName(facts.syncMode) : Pairing::kNotPaired),
      QStringLiteral("Unreadable messages: ") + countOrUnknown(facts.unreadableMessageCount),
      QStringLiteral("Unavailable message statuses: ") + countOrUnknown(facts.receiptReportErrorCount),
      QStringLiteral("Sync status available: ") + truth(!facts.syncCountsUnavailable),
      QStringLiteral("Create missing contacts: ") +
          (facts.paired ? truth(facts.createsMissingContacts) : Pairing::kNotPaired),
      QStringLiteral("Open at login: ") + truth(facts.launchAtLogin),
      QStringLiteral("Keep Mac awake: ") + truth(facts.keepAwake),
      QStringLiteral("Install updates automatically: ") + truth(updates.automatic),
      QStringLiteral("Last update check: ") + updateEntry(updates.lastCheck, updates),
      QStringLiteral("Last blocked update: ") + updateEntry(updates.lastBlock, updates),
      QStringLiteral("Messages account file: ") + accountFile,
      QStringLiteral("Messages Settings: ") + settingsState(facts.senderObservation),
      QStringLiteral("Automatic diagnostics: ") + facts.diagnosticsStatus,
      QStringLiteral("Crash reports: ") + facts.incidentStatus,
      QStringLiteral("Recent worker errors (codes only):"),
      errorHistory(facts.diagnosticEvents),
  };
  // There is no trailing newline; the last line is the final error-history line.
  return lines.join(QLatin1Char('\n'));
}
