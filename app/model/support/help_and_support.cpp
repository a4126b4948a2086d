/*
 * Opens the support and change-log pages through the workspace and prepares the support e-mail.
 * composeSupportEmail gathers the facts and writes the report into a new, randomly named folder
 * under the temporary directory, with owner-only permissions. It then hands a draft naming that
 * file to the mail composer. The folder is removed if setting it up fails after it was created, or
 * when the composer reports that no draft was made, and it stays once the draft is composed.
 */
#include "app/model/support/help_and_support.hpp"

#include <QUrl>

#include <utility>

#include "app/model/common/random_uuid.hpp"

const QString HelpAndSupport::emailAddress = QStringLiteral(TIDEWICK_SUPPORT_EMAIL);

namespace {

const QString kNoMailProgram = QStringLiteral("Set up Apple Mail to send the diagnostics attachment.");
const QString kNoAttachment = QStringLiteral("Tidewick couldn't create the diagnostics attachment.");
const QString kSubject = QStringLiteral("Tidewick support");
const QString kBody = QStringLiteral(
    "Describe what happened:\n\nTidewick Diagnostics.txt includes your sender, CRM profile if connected, settings and "
    "recorded error codes. You can review or remove the attachment before sending.");

}  // namespace

HelpAndSupport::HelpAndSupport(platform::Workspace& workspace, platform::MailComposer& mail, platform::Clock& clock,
                               platform::FileSystem& fileSystem, std::function<SupportFacts()> facts)
    : workspace_(workspace), mail_(mail), clock_(clock), fileSystem_(fileSystem), facts_(std::move(facts)) {}

void HelpAndSupport::openSupportPage(const QString& cloudBase, const std::optional<QString>& section) {
  QUrl url(cloudBase + QStringLiteral("/support"), QUrl::StrictMode);
  // Validity is checked again after the fragment is added.
  if (!url.isValid()) return;
  if (section) url.setFragment(*section);
  // The outcome passed to the callback is ignored.
  if (url.isValid()) workspace_.open(url, [](bool) {});
}

void HelpAndSupport::openChangelog(const QString& cloudBase) {
  const QUrl url(cloudBase + QStringLiteral("/changelog"), QUrl::StrictMode);
  if (url.isValid()) workspace_.open(url, [](bool) {});
}

void HelpAndSupport::composeSupportEmail(std::function<void(std::optional<QString> error)> done) {
  const QString temporary = fileSystem_.temporaryFolder();
  // Qt gives no path at all for a temporary directory that does not exist.
  if (temporary.isEmpty()) return done(kNoAttachment);
  const QString text = supportReport(facts_(), clock_.wallMs());

  const QString folder = temporary + QLatin1Char('/') + randomUuidText();
  const QString report = folder + QLatin1Char('/') + kReportName;
  // Made without intermediate folders; a folder that is not ours is never removed.
  if (fileSystem_.createFolder(folder, 0700) != 0) return done(kNoAttachment);
  // The mode is set again because a folder's creation mode can be narrowed by the umask.
  // replaceFile returns a failure text when the write fails.
  if (fileSystem_.setMode(folder, 0700) != 0 ||
      fileSystem_.replaceFile(report, text.toUtf8(), QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    fileSystem_.removeTree(folder);
    return done(kNoAttachment);
  }

  const platform::MailDraft draft{emailAddress, kSubject, kBody, report};
  // The callback may run after this call returns, so it captures the folder and `done` by value
  // and the file system by reference. The referenced file system has to outlive the callback.
  mail_.compose(draft, [&fileSystem = fileSystem_, folder, done = std::move(done)](bool composed) {
    if (composed) return done(std::nullopt);
    // The mail program never got the draft: nothing of it stays behind.
    fileSystem.removeTree(folder);
    done(kNoMailProgram);
  });
}
