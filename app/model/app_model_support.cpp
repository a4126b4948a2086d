// The Help & Support operations of the app model: the help and change-log
// pages, and the support e-mail with its plain-text report attached.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <utility>

#include "app/model/app_model.hpp"
#include "app/model/date_text.hpp"
#include "app/model/messages_setup.hpp"
#include "app/model/random_uuid.hpp"
#include "app/platform/os_version.hpp"
#include "app/platform/replace_file.hpp"

const QString AppModel::supportEmailAddress = QStringLiteral(TIDEWICK_SUPPORT_EMAIL);

namespace {

const QString kNoMailProgram = QStringLiteral("Set up Apple Mail to send the diagnostics attachment.");
const QString kNoAttachment = QStringLiteral("Tidewick couldn't create the diagnostics attachment.");
const QString kSubject = QStringLiteral("Tidewick support");
const QString kBody = QStringLiteral(
    "Describe what happened:\n\nTidewick Diagnostics.txt includes your sender, CRM profile if connected, settings and "
    "recorded error codes. You can review or remove the attachment before sending.");
const QString kUnavailable = QStringLiteral("Unavailable");
const QString kUnknown = QStringLiteral("Unknown");

QString truth(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// An absent value reads "Unknown", so the report tells a value that was never checked apart from
// false or zero.
QString truthOrUnknown(const std::optional<bool>& value) { return value ? truth(*value) : kUnknown; }

QString countOrUnknown(const std::optional<int>& value) { return value ? QString::number(*value) : kUnknown; }

QString orUnavailable(const QString& text) { return text.isEmpty() ? kUnavailable : text; }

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
  // Reached only by a value outside the four modes, which gives an empty name.
  return {};
}

QString settingsState(const SettingsSenderObservation& observation) {
  if (!observation.result) return QStringLiteral("Not checked");
  if (const auto* failure = std::get_if<MessagesSettingsSender::Failure>(&*observation.result)) {
    return failure->message();
  }
  return QStringLiteral("Selected sender read at ") + utcDateText(observation.checkedAt);
}

QString errorHistory(const std::optional<std::vector<DiagnosticEvent>>& events) {
  // An absent list and an empty list differ. A present event reads, for example, "code: 3
  // occurrence(s), last <UTC date>, active: true".
  if (!events) return QStringLiteral("Error history unavailable");
  if (events->empty()) return QStringLiteral("No recorded worker errors");
  QStringList lines;
  for (const DiagnosticEvent& event : *events) {
    lines << event.code + QStringLiteral(": ") + QString::number(event.count) +
                 QStringLiteral(" occurrence(s), last ") + utcDateText(event.lastAt) + QStringLiteral(", active: ") +
                 truth(event.active);
  }
  return lines.join(QLatin1Char('\n'));
}

QString updateEntry(const std::optional<UpdaterCheck>& check, const UpdaterDiagnostics& history) {
  if (check) return check->displayDate() + QStringLiteral(" \u00B7 ") + check->summary();
  // Only a history explicitly marked unavailable gives "Unavailable". An unmarked history without
  // a check reads "None recorded".
  return history.historyUnavailable == true ? kUnavailable : QStringLiteral("None recorded");
}

// A report folder of an earlier call: ours, named by an upper-case UUID and
// holding the report alone. Anything else in the temporary directory stays.
bool isEarlierReportFolder(const QFileInfo& entry) {
  static const QRegularExpression kName(
      QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
  // The folder must be a real directory, not a link to one, named as randomUuidText names them.
  // The owner check then keeps folders of other users out.
  if (!kName.match(entry.fileName()).hasMatch() || entry.isSymLink() || !entry.isDir()) return false;
  if (entry.ownerId() != ::getuid()) return false;
  const QDir folder(entry.absoluteFilePath());
  const QFileInfoList contents =
      folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  // Exactly one entry, the report itself as a plain file, so a folder that has gained anything
  // else is never touched.
  return contents.size() == 1 && contents.front().fileName() == AppModel::kSupportReportName &&
         contents.front().isFile() && !contents.front().isSymLink();
}

// A draft in the mail program reads its attachment from the report folder
// for as long as it stays open: a day is ample.
constexpr std::int64_t kReportFolderLifetimeMs = 24 * 60 * 60 * 1000;

// Removes a folder this call made; what cannot be removed stays.
void removeReportFolder(const QString& path) { QDir(path).removeRecursively(); }

}  // namespace

void AppModel::openSupportPage(const std::optional<QString>& section) {
  QUrl url(cloudBase_ + QStringLiteral("/support"), QUrl::StrictMode);
  if (!url.isValid()) return;
  // A section becomes the URL fragment, for example "/support#pairing". Validity is checked again
  // after the fragment is set, and whether the page opened is ignored.
  if (section) url.setFragment(*section);
  if (url.isValid()) platform_.workspace.open(url, [](bool) {});
}

void AppModel::openChangelog() {
  const QUrl url(cloudBase_ + QStringLiteral("/changelog"), QUrl::StrictMode);
  if (url.isValid()) platform_.workspace.open(url, [](bool) {});
}

QString AppModel::supportReport(std::int64_t now) const {
  QString sender;
  // Sender order: the address Messages Settings gives at `now`, then the default sender's pretty
  // alias, then "Unavailable".
  if (const auto address = senderObservation().currentAddress(now)) {
    sender = *address;
  } else if (messagesSetup().defaultSender) {
    sender = MessagesSetup::prettyAlias(*messagesSetup().defaultSender);
  } else {
    sender = kUnavailable;
  }
  const UpdaterDiagnostics updates = updater_.diagnostics();
  QString accountFile = kUnavailable;
  // A recorded issue with the account file is reported before a read sender, so a known problem is
  // not hidden by an older success.
  if (messagesSetup().defaultSenderIssue) {
    accountFile = *messagesSetup().defaultSenderIssue;
  } else if (messagesSetup().defaultSender) {
    accountFile = QStringLiteral("Selected sender read");
  }

  const QStringList lines = {
      QStringLiteral("Tidewick ") + appVersion_ + QStringLiteral(" (") + build_ + QLatin1Char(')'),
      platform::os_description(),
      QStringLiteral("Messages database readable: ") + truth(probeMessagesAccess()),
      QStringLiteral("Accessibility enabled: ") + truth(platform_.accessibility.process_trusted()),
      QStringLiteral("Messages Automation: ") + to_raw(messagesAutomation()),
      QStringLiteral("CRM paired: ") + truth(paired()),
      QStringLiteral("CRM account: ") + orUnavailable(accountName_),
      QStringLiteral("CRM user: ") + orUnavailable(userName_),
      QStringLiteral("CRM email: ") + orUnavailable(userEmail_),
      QStringLiteral("New conversations from: ") + sender,
      QStringLiteral("Messages signed in: ") + truthOrUnknown(messagesSetup().signedIn),
      QStringLiteral("Messages in iCloud: ") + truthOrUnknown(messagesSetup().iCloudOn),
      QStringLiteral("SMS on this Mac: ") + truthOrUnknown(messagesSetup().smsOnMac),
      QStringLiteral("Conversation sync: ") + (paired() ? syncModeName(conversationSyncMode()) : kNotPaired),
      QStringLiteral("Unreadable messages: ") + countOrUnknown(unreadableMessageCount_),
      QStringLiteral("Unavailable message statuses: ") + countOrUnknown(receiptReportErrorCount_),
      QStringLiteral("Sync status available: ") + truth(!syncCountsUnavailable_),
      QStringLiteral("Create missing contacts: ") + (paired() ? truth(createsMissingContacts()) : kNotPaired),
      QStringLiteral("Open at login: ") + truth(launchAtLogin_),
      QStringLiteral("Keep Mac awake: ") + truth(keepAwake_),
      QStringLiteral("Install updates automatically: ") + truth(updates.automatic),
      QStringLiteral("Last update check: ") + updateEntry(updates.lastCheck, updates),
      QStringLiteral("Last blocked update: ") + updateEntry(updates.lastBlock, updates),
      QStringLiteral("Messages account file: ") + accountFile,
      QStringLiteral("Messages Settings: ") + settingsState(senderObservation()),
      QStringLiteral("Automatic diagnostics: ") + diagnosticsStatus_,
      QStringLiteral("Crash reports: ") + incidentStatus_,
      QStringLiteral("Recent worker errors (codes only):"),
      errorHistory(diagnosticEvents_),
  };
  return lines.join(QLatin1Char('\n'));
}

void AppModel::removeStaleReportFolders() const {
  const QString temporary = QDir::tempPath();
  // An empty temporary path leaves nothing to sweep.
  if (temporary.isEmpty()) return;
  const QDir folder(temporary);
  const std::int64_t now = platform_.clock.wall_ms();
  for (const QFileInfo& entry : folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
    if (!isEarlierReportFolder(entry)) continue;
    // Only folders untouched for more than a day are removed. A folder last modified 25 hours ago
    // goes; one modified 23 hours ago, or exactly 24, stays.
    if (now - entry.lastModified().toMSecsSinceEpoch() <= kReportFolderLifetimeMs) continue;
    // The single report is removed first, and rmdir then removes only an empty folder, so anything
    // added in the meantime keeps the folder in place.
    QDir(entry.absoluteFilePath()).remove(kSupportReportName);
    folder.rmdir(entry.fileName());
  }
}

void AppModel::composeSupportEmail(std::function<void(std::optional<QString> error)> done) {
  const QString temporary = QDir::tempPath();
  // Qt gives no path at all for a temporary directory that does not exist.
  if (temporary.isEmpty()) return done(kNoAttachment);
  // Old report folders are swept on each compose, before a new one is made.
  removeStaleReportFolders();
  const QString text = supportReport(platform_.clock.wall_ms());

  // Each call writes to its own folder named by a random UUID, so an earlier draft's attachment is
  // never overwritten.
  const QString folder = temporary + QLatin1Char('/') + randomUuidText();
  const QString report = folder + QLatin1Char('/') + kSupportReportName;
  const QByteArray folderPath = QFile::encodeName(folder);
  // Made without intermediate folders; a folder that is not ours is never removed.
  if (::mkdir(folderPath.constData(), 0700) != 0) return done(kNoAttachment);
  // chmod sets 0700 again because the umask may have narrowed the mode given to mkdir. A true
  // result from replace_file is taken as a failed write, and the half-made folder goes.
  if (::chmod(folderPath.constData(), 0700) != 0 ||
      platform::replace_file(report, text.toUtf8(), QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    removeReportFolder(folder);
    return done(kNoAttachment);
  }

  const platform::MailDraft draft{supportEmailAddress, kSubject, kBody, report};
  // After a successful compose the folder stays for the open draft. The sweep of a later call
  // removes it once it is a day old.
  platform_.mail.compose(draft, [folder, done = std::move(done)](bool composed) {
    if (composed) return done(std::nullopt);
    // The mail program never got the draft: nothing of it stays behind.
    removeReportFolder(folder);
    done(kNoMailProgram);
  });
}
