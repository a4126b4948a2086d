// The install half of the updater: where the app may be replaced, and the
// download, verification and hand-over to the install script.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <algorithm>
#include <vector>

#include "app/model/common/random_uuid.hpp"
#include "app/model/updater/auto_update.hpp"
#include "app/model/updater/auto_update_failure.hpp"
#include "app/model/updater/install_script.hpp"
#include "app/platform/property_list.hpp"
#include "app/platform/update_archive.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"

namespace {

using UpdateError = AutoUpdate::UpdateError;
using updater_detail::PlatformFailure;
using updater_detail::UpdateFailure;

// Cap of 1 << 20 = 1,048,576 bytes, passed as PlistLimits when reading the staged bundle's
// Info.plist.
constexpr std::size_t kInfoPlistLimit = 1 << 20;
// Starts with a slash so it can be appended straight to the install folder path. workFolders
// recognises only this prefix followed by an uppercase hex UUID grouped 8-4-4-4-12.
const QString kWorkFolderPrefix = QStringLiteral("/.tidewick-update-");

// Falls back to the path as given when canonicalPath returns empty. cleanPath then drops trailing
// slashes and "." or ".." segments, so isInInstallFolder compares paths in the same form.
QString resolved(platform::FileSystem& fileSystem, const QString& path) {
  const QString canonical = fileSystem.canonicalPath(path);
  return QDir::cleanPath(canonical.isEmpty() ? path : canonical);
}

// Device and inode together identify one folder reached by two different paths. A failed status
// gives nullopt, and that comparison then counts as no match.
std::optional<std::pair<std::uint64_t, std::uint64_t>> resourceIdentifier(platform::FileSystem& fileSystem,
                                                                          const QString& path) {
  const auto status = fileSystem.status(path);
  if (!status) return std::nullopt;
  return std::pair{status->device, status->inode};
}

// A status of -1 means the program did not start or did not exit normally. The output stays empty
// unless it decoded as valid UTF-8.
struct RunResult {
  int status = -1;
  QString output;
};

// Runs a signature program to its end; standard output and error together.
RunResult run(platform::ProcessLauncher& launcher, const QString& executable, const QStringList& arguments) {
  const std::unique_ptr<platform::Process> process =
      launcher.create({.program = executable, .arguments = arguments, .mergeErrors = true});
  process->start();
  // Waits with no time limit. If the start fails, the default RunResult has status -1, which every
  // caller treats as failure.
  if (!process->waitForStarted(-1)) return {};
  // A program that reads input gets end-of-file instead of waiting on it.
  process->closeWriteChannel();
  QByteArray output;
  // Output is drained in 100 ms slices while the program runs, so its pipe cannot fill and stall
  // it. The read after the loop takes whatever arrived between the last slice and the exit.
  while (process->running()) {
    process->waitForReadyRead(100);
    output += process->readAllStandardOutput();
  }
  output += process->readAllStandardOutput();
  RunResult result;
  // A crash gives -1 even when the reported exit code is 0.
  result.status = process->exitStatus() == platform::Process::ExitStatus::normal ? process->exitCode() : -1;
  // Invalid UTF-8 leaves the output empty, so verifyAuthenticity then finds no TeamIdentifier and
  // rejects the app.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decode(output);
  if (!decode.hasError()) result.output = text;
  return result;
}

}  // namespace

// One install attempt: its work folder and the downloaded archive, both
// removed when the attempt ends unless the script took the folder over.
class AutoUpdate::Install {
 public:
  Install(platform::FileSystem& fileSystem, QString work) : fileSystem_(fileSystem), work_(std::move(work)) {}
  // install_ is a shared_ptr, so the folder goes when its last owner drops it. After handOver the
  // script owns the folder and removes it itself.
  ~Install() {
    if (!handedOver_) fileSystem_.removeTree(work_);
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  const QString& work() const { return work_; }
  QTemporaryFile& download() { return download_; }
  void handOver() { handedOver_ = true; }

 private:
  platform::FileSystem& fileSystem_;
  QString work_;
  // open() replaces the XXXXXX with unique characters. QTemporaryFile removes the file when the
  // Install is destroyed.
  QTemporaryFile download_{QDir::tempPath() + QStringLiteral("/tidewick-update-XXXXXX.zip")};
  bool handedOver_ = false;
};

AutoUpdate::~AutoUpdate() {
  // The unpacking is bounded; its result is dropped with this object.
  if (unpacker_.joinable()) unpacker_.join();
}

QStringList AutoUpdate::defaultInstallFolders() {
  return {QStringLiteral("/opt"), QDir::homePath() + QStringLiteral("/Applications"),
          QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)};
}

// Walks up from the bundle's parent, comparing each ancestor with every folder by cleaned path or
// by device and inode. For /home/u/Applications/Tools/Tidewick.app, Tools does not match, then
// /home/u/Applications does. The suffix check ignores case, so "X.APP" passes.
bool AutoUpdate::isInInstallFolder(platform::FileSystem& fileSystem, const QString& bundle,
                                   const QStringList& directories) {
  if (QFileInfo(bundle).suffix().toLower() != QStringLiteral("app")) return false;
  QString current = QFileInfo(resolved(fileSystem, bundle)).path();
  QStringList folders;
  for (const QString& folder : directories) folders.push_back(resolved(fileSystem, folder));
  for (;;) {
    // The root itself never counts, so "/" in directories has no effect.
    if (current == QStringLiteral("/")) return false;
    for (const QString& folder : folders) {
      if (folder == current) return true;
      const auto here = resourceIdentifier(fileSystem, current);
      const auto there = resourceIdentifier(fileSystem, folder);
      if (here && there && *here == *there) return true;
    }
    const QString parent = QFileInfo(current).path();
    // For a relative path the walk ends at ".", whose parent is again ".", giving false.
    if (parent == current) return false;
    current = parent;
  }
}

// Returns the canonical path only when the bundle sits in an install folder and can be moved;
// every other case throws. Outside the install folders, any path component named AppTranslocation
// gives translocated, and anything else gives unsupportedLocation.
QString AutoUpdate::installedApp(platform::FileSystem& fileSystem, const QString& bundle,
                                 const QStringList& installFolders) {
  if (isInInstallFolder(fileSystem, bundle, installFolders)) {
    const QString installed = resolved(fileSystem, bundle);
    if (fileSystem.isMovable(installed)) return installed;
    throw UpdateFailure{UpdateError::notWritable};
  }
  if (resolved(fileSystem, bundle).split(QLatin1Char('/')).contains(QStringLiteral("AppTranslocation"))) {
    throw UpdateFailure{UpdateError::translocated};
  }
  throw UpdateFailure{UpdateError::unsupportedLocation};
}

void AutoUpdate::downloadAndApply(const QString& url, const QString& sha256, const QString& version,
                                  const QString& build, const QString& installed) {
  // Older work folders beside the installed bundle are pruned before the new one is added.
  removeStaleWorkFolders(platform_.fileSystem, QFileInfo(installed).path());
  const QString work = QFileInfo(installed).path() + kWorkFolderPrefix + randomUuidText();
  // createFolder returns nonzero on failure. Mode 0700 restricts the folder to its owner.
  if (platform_.fileSystem.createFolder(work, 0700) != 0) throw UpdateFailure{UpdateError::notWritable};
  // From here install_ owns the folder and the download. Every later failure path resets it, which
  // removes both.
  install_ = std::make_shared<Install>(platform_.fileSystem, work);
  // If the temporary file cannot be created, the reset removes the just-made work folder before
  // the throw.
  if (!install_->download().open()) {
    install_.reset();
    throw PlatformFailure{false, QStringLiteral("The download has no place to go.")};
  }
  platform::HttpRequest request;
  request.url = QUrl(url, QUrl::StrictMode);
  request.timeLimit = kDownloadTimeLimit;
  request.minRate = kDownloadMinRate;
  request.replyLimit = kDownloadSizeLimit;
  // The reply body is written into the temporary download file rather than held in memory.
  request.bodyFile = install_->download().fileName();
  platform_.https.send(std::move(request), this,
                       [this, sha256, version, build, installed](platform::HttpResult result) {
                         try {
                           if (!result.reply) throw PlatformFailure{true, result.error};
                           updater_detail::checkHTTPResponse(*result.reply, UpdateError::downloadHttp);
                           applyDownload(sha256, version, build, installed);
                         } catch (...) {
                           // Resetting before finishWithError means the folder and download are
                           // already gone when the error is reported.
                           install_.reset();
                           finishWithError(std::current_exception());
                         }
                       });
}

void AutoUpdate::applyDownload(const QString& sha256, const QString& version, const QString& build,
                               const QString& installed) {
  record(QStringLiteral("verifying"));
  // The digest is compared to the feed's sha256 as exact text, so letter case must agree.
  const std::string digest = crypto::sha256_file_hex(QFile::encodeName(install_->download().fileName()).toStdString());
  if (QString::fromStdString(digest) != sha256) throw UpdateFailure{UpdateError::checksum};

  // Placed inside the work folder so it is removed together with it.
  const QString folder = install_->work() + QStringLiteral("/archive");
  if (platform_.fileSystem.createFolder(folder, 0755) != 0) {
    throw PlatformFailure{false, QStringLiteral("The archive folder could not be made.")};
  }
  // Unpacking takes as long as the archive makes it: the app stays responsive
  // meanwhile. The attempt's folder and download stay with install_ until the
  // result is back here.
  if (unpacker_.joinable()) unpacker_.join();
  // The unpack function and limits are copied into the thread, so it reads nothing from platform_.
  // Its result returns through a queued call, and applyUnpacked runs on this object's thread.
  unpacker_ = std::thread([this, unpack = platform_.unpack, limits = platform_.unpackLimits,
                           archive = install_->download().fileName(), version, build, installed, folder] {
    const bool unpacked = unpack(archive, folder, limits);
    QMetaObject::invokeMethod(
        this,
        [this, unpacked, version, build, installed, folder] {
          try {
            if (!unpacked) throw UpdateFailure{UpdateError::archive};
            applyUnpacked(version, build, installed, folder);
          } catch (...) {
            install_.reset();
            finishWithError(std::current_exception());
          }
        },
        Qt::QueuedConnection);
  });
}

void AutoUpdate::applyUnpacked(const QString& version, const QString& build, const QString& installed,
                               const QString& folder) {
  // The archive must hold a directory named Tidewick.app at its top. A missing entry or anything
  // other than a directory is an archive failure.
  const QString staged = folder + QStringLiteral("/Tidewick.app");
  const auto stagedStatus = platform_.fileSystem.status(staged, false);
  if (!stagedStatus || stagedStatus->type != platform::FileType::directory) throw UpdateFailure{UpdateError::archive};

  // Bound to the feed as well as to the signature, so a genuine older build
  // cannot come in under a newer build number, nor be shown as another version.
  try {
    const platform::PlistValue plist = platform::readPropertyListFile(
        platform_.fileSystem, staged + QStringLiteral("/Contents/Info.plist"), platform::PlistLimits{kInfoPlistLimit});
    const platform::PlistValue* identifier = plist.member(QStringLiteral("CFBundleIdentifier"));
    const platform::PlistValue* bundleBuild = plist.member(QStringLiteral("CFBundleVersion"));
    const platform::PlistValue* shortVersion = plist.member(QStringLiteral("CFBundleShortVersionString"));
    // A missing key, a non-string value or different text each fail the check.
    const auto is = [](const platform::PlistValue* value, const QString& expected) {
      return value != nullptr && value->string() != nullptr && *value->string() == expected;
    };
    if (!is(identifier, expectedBundleIdentifier) || !is(bundleBuild, build) || !is(shortVersion, version)) {
      throw UpdateFailure{UpdateError::signature};
    }
  } catch (const std::exception&) {
    throw UpdateFailure{UpdateError::signature};
  }
  // Signature checks run only after the plist matched the feed, using helpers from the running
  // bundle.
  if (!verifyAuthenticity(staged)) throw UpdateFailure{UpdateError::signature};
  if (pairing()) throw UpdateFailure{UpdateError::pairing};

  // An archive may hold the bundle without its owner's write permission,
  // which the script's move of it needs.
  if (!platform::makeOwnerWritable(staged)) {
    throw PlatformFailure{false, QStringLiteral("The staged bundle could not be made movable.")};
  }

  // If launchReplacement throws, handOver on install_ is never reached and the caller's reset
  // removes the folder. Once it is marked, the reset leaves the folder to the script.
  handOver(build, [&] {
    launchReplacement(installed, staged, install_->work());
    install_->handOver();
    install_.reset();
  });
}

// Runs three checks in order: a deep strict signature check, a description whose TeamIdentifier
// must match, and an execution assessment. Any nonzero status returns false before the next check
// runs.
bool AutoUpdate::verifyAuthenticity(const QString& app) const {
  const QString helpers = platform_.bundle + QStringLiteral("/Contents/Helpers/");
  const QString codesign = helpers + QStringLiteral("tidewick-codesign");
  if (run(platform_.processes, codesign,
          {QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"),
           QStringLiteral("--verbose=2"), app})
          .status != 0) {
    return false;
  }
  const RunResult described =
      run(platform_.processes, codesign, {QStringLiteral("-dv"), QStringLiteral("--verbose=4"), app});
  if (described.status != 0) return false;
  std::optional<QString> team;
  // Only the first TeamIdentifier line is used, taking the text after its first '=', so
  // "TeamIdentifier=X1" yields "X1".
  for (const QString& line : described.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.startsWith(QStringLiteral("TeamIdentifier="))) {
      team = line.mid(line.indexOf(QLatin1Char('=')) + 1);
      break;
    }
  }
  // An empty identifier is rejected whatever expectedTeamIdentifier holds.
  if (!team || team->isEmpty() || *team != expectedTeamIdentifier) return false;
  return run(platform_.processes, helpers + QStringLiteral("tidewick-spctl"),
             {QStringLiteral("--assess"), QStringLiteral("--type"), QStringLiteral("execute"),
              QStringLiteral("--verbose=2"), app})
             .status == 0;
}

// Puts the script (owner read, write and execute) and a 0700 copy of the preferences writer in the
// work folder, so the script depends on neither bundle. replaceFile returns nonzero on failure.
void AutoUpdate::prepareReplacement(platform::FileSystem& fileSystem, const QString& work, const QString& helpers) {
  const QString script = work + QLatin1Char('/') + QString::fromLatin1(kScriptName);
  if (fileSystem.replaceFile(script,
                             QByteArray(updater_detail::kInstallScript.data(),
                                        static_cast<qsizetype>(updater_detail::kInstallScript.size())),
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    throw PlatformFailure{false, QStringLiteral("The install script could not be written.")};
  }
  const QString defaults = work + QLatin1Char('/') + QString::fromLatin1(kDefaultsName);
  if (!fileSystem.copyFile(helpers + QLatin1Char('/') + QString::fromLatin1(kDefaultsName), defaults) ||
      fileSystem.setMode(defaults, 0700) != 0) {
    throw PlatformFailure{false, QStringLiteral("The preferences writer could not be copied.")};
  }
}

namespace {

// The work folders in `folder`; a link of that name is none of ours. Only
// entries of that name are looked at: the folder may be a crowded Downloads.
std::vector<platform::FolderEntry> workFolders(platform::FileSystem& fileSystem, const QString& folder) {
  // \A and \z anchor the whole name, and only uppercase hex digits match.
  static const QRegularExpression workFolder(
      QStringLiteral("\\A\\.tidewick-update-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));
  std::vector<platform::FolderEntry> found;
  const auto entries = fileSystem.list(folder, [](const QString& name) { return workFolder.match(name).hasMatch(); });
  // An unreadable folder yields no work folders rather than an error.
  if (!entries) return found;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.status.type == platform::FileType::directory) found.push_back(entry);
  }
  return found;
}

}  // namespace

// Sorted newest first by modification time, and every folder after index 0 is removed unless its
// lock is held. Times 30, 20 and 10 keep 30 and remove 20 and 10.
void AutoUpdate::removeStaleWorkFolders(platform::FileSystem& fileSystem, const QString& folder) {
  std::vector<platform::FolderEntry> found = workFolders(fileSystem, folder);
  std::sort(found.begin(), found.end(), [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
    return a.status.modifiedNs > b.status.modifiedNs;
  });
  // The newest stays, whether a script still holds it or it tells why the
  // last install failed.
  for (std::size_t older = 1; older < found.size(); ++older) {
    platform::removeFolderUnlessLocked(folder + QLatin1Char('/') + found[older].name);
  }
}

// The script holds a lock on its work folder for its whole life, so a locked folder means a script
// is still running.
bool AutoUpdate::installScriptRunning(platform::FileSystem& fileSystem, const QString& folder) {
  const std::vector<platform::FolderEntry> found = workFolders(fileSystem, folder);
  return std::any_of(found.begin(), found.end(), [&folder](const platform::FolderEntry& entry) {
    return platform::folderLocked(folder + QLatin1Char('/') + entry.name);
  });
}

QString AutoUpdate::installFolder() const { return QFileInfo(resolved(platform_.fileSystem, platform_.bundle)).path(); }

void AutoUpdate::tidyWorkFolders() {
  // Work folders are only made beside a bundle in an install folder, so there is nothing to tidy
  // otherwise.
  if (!isInInstallFolder(platform_.fileSystem, platform_.bundle, platform_.installFolders)) return;
  removeStaleWorkFolders(platform_.fileSystem, installFolder());
}

// The arguments must keep the script's order: app, staged bundle, work folder, pid, quit wait,
// lock file, relaunch wait and settle time. The durations go as count(), and the script reads them
// as seconds.
void AutoUpdate::launchReplacement(const QString& app, const QString& src, const QString& work) {
  prepareReplacement(platform_.fileSystem, work, platform_.bundle + QStringLiteral("/Contents/Helpers"));
  const platform::ProcessSetup script{
      .program = QStringLiteral("/usr/bin/nohup"),
      .arguments = {QStringLiteral("/bin/bash"), work + QLatin1Char('/') + QString::fromLatin1(kScriptName), app, src,
                    work, QString::number(platform_.appPid), QString::number(platform_.quitWait.count()),
                    platform_.instanceLock, QString::number(platform_.relaunchWait.count()),
                    QString::number(platform_.settleTime.count())},
      .inputFile = platform::nullDevice(),
      .outputFile = platform::nullDevice(),
      .errorFile = platform::nullDevice()};
  qint64 pid = 0;
  if (!platform_.processes.startDetached(script, &pid))
    throw PlatformFailure{false, QStringLiteral("The install script did not start.")};
  // It waits for this app to end, so it is there to be watched; an app that
  // then does not quit ends it.
  script_ = platform::WatchedProcess::open(pid);
  // The script moves the bundles only after appPid has exited. If the app outlives quitWait, the
  // script records quit_timeout and waits for it without swapping.
  platform_.terminate();
}
