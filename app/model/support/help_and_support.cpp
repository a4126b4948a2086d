#include "app/model/support/help_and_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <utility>

#include "app/model/random_uuid.hpp"
#include "app/platform/replace_file.hpp"

const QString HelpAndSupport::emailAddress = QStringLiteral(TIDEWICK_SUPPORT_EMAIL);

namespace {

const QString kNoMailProgram = QStringLiteral("Set up Apple Mail to send the diagnostics attachment.");
const QString kNoAttachment = QStringLiteral("Tidewick couldn't create the diagnostics attachment.");
const QString kSubject = QStringLiteral("Tidewick support");
const QString kBody = QStringLiteral(
    "Describe what happened:\n\nTidewick Diagnostics.txt includes your sender, CRM profile if connected, settings and "
    "recorded error codes. You can review or remove the attachment before sending.");

// A report folder of an earlier call: ours, named by an upper-case UUID and
// holding the report alone. Anything else in the temporary directory stays.
bool isEarlierReportFolder(const QFileInfo& entry) {
  static const QRegularExpression kName(
      QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
  if (!kName.match(entry.fileName()).hasMatch() || entry.isSymLink() || !entry.isDir()) return false;
  if (entry.ownerId() != ::getuid()) return false;
  const QDir folder(entry.absoluteFilePath());
  const QFileInfoList contents =
      folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  return contents.size() == 1 && contents.front().fileName() == HelpAndSupport::kReportName &&
         contents.front().isFile() && !contents.front().isSymLink();
}

// A draft in the mail program reads its attachment from the report folder
// for as long as it stays open: a day is ample.
constexpr std::int64_t kReportFolderLifetimeMs = 24 * 60 * 60 * 1000;

// Removes a folder this call made; what cannot be removed stays.
void removeReportFolder(const QString& path) { QDir(path).removeRecursively(); }

}  // namespace

HelpAndSupport::HelpAndSupport(platform::Workspace& workspace, platform::MailComposer& mail, platform::Clock& clock,
                               std::function<SupportFacts()> facts)
    : workspace_(workspace), mail_(mail), clock_(clock), facts_(std::move(facts)) {}

void HelpAndSupport::openSupportPage(const QString& cloudBase, const std::optional<QString>& section) {
  QUrl url(cloudBase + QStringLiteral("/support"), QUrl::StrictMode);
  if (!url.isValid()) return;
  if (section) url.setFragment(*section);
  if (url.isValid()) workspace_.open(url, [](bool) {});
}

void HelpAndSupport::openChangelog(const QString& cloudBase) {
  const QUrl url(cloudBase + QStringLiteral("/changelog"), QUrl::StrictMode);
  if (url.isValid()) workspace_.open(url, [](bool) {});
}

void HelpAndSupport::removeStaleReportFolders() const {
  const QString temporary = QDir::tempPath();
  if (temporary.isEmpty()) return;
  const QDir folder(temporary);
  const std::int64_t now = clock_.wall_ms();
  for (const QFileInfo& entry : folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
    if (!isEarlierReportFolder(entry)) continue;
    if (now - entry.lastModified().toMSecsSinceEpoch() <= kReportFolderLifetimeMs) continue;
    QDir(entry.absoluteFilePath()).remove(kReportName);
    folder.rmdir(entry.fileName());
  }
}

void HelpAndSupport::composeSupportEmail(std::function<void(std::optional<QString> error)> done) {
  const QString temporary = QDir::tempPath();
  // Qt gives no path at all for a temporary directory that does not exist.
  if (temporary.isEmpty()) return done(kNoAttachment);
  removeStaleReportFolders();
  const QString text = supportReport(facts_(), clock_.wall_ms());

  const QString folder = temporary + QLatin1Char('/') + randomUuidText();
  const QString report = folder + QLatin1Char('/') + kReportName;
  const QByteArray folderPath = QFile::encodeName(folder);
  // Made without intermediate folders; a folder that is not ours is never removed.
  if (::mkdir(folderPath.constData(), 0700) != 0) return done(kNoAttachment);
  if (::chmod(folderPath.constData(), 0700) != 0 ||
      platform::replace_file(report, text.toUtf8(), QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    removeReportFolder(folder);
    return done(kNoAttachment);
  }

  const platform::MailDraft draft{emailAddress, kSubject, kBody, report};
  mail_.compose(draft, [folder, done = std::move(done)](bool composed) {
    if (composed) return done(std::nullopt);
    // The mail program never got the draft: nothing of it stays behind.
    removeReportFolder(folder);
    done(kNoMailProgram);
  });
}
