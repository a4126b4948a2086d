/*
 * Opens URLs by running xdg-open after asking xdg-mime whether the scheme has a default handler;
 * web links also go ahead when a browser that xdg-open falls back to is found. Each callback is
 * answered later: false when the URL is refused or the query or xdg-open fails, and true when
 * xdg-open exits with 0 or is still running once openedAfter_ has passed. The processes are
 * children of the workspace, so its destructor kills those still running.
 */
#include "app/platform/workspace_linux.hpp"

#include <QMetaObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <memory>

#include "app/platform/process_launcher.hpp"

namespace platform {

namespace {

// Input and errors go to the null device, so a child never reads from or writes to the app's
// terminal; standard output stays readable for the query.
QProcess* quietProcess(QObject* parent, const QString& program, const QStringList& arguments) {
  auto* process = new QProcess(parent);
  startsWithCleanSignals(*process);
  process->setProgram(program);
  process->setArguments(arguments);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  return process;
}

bool isWeb(const QString& scheme) { return scheme == u"https" || scheme == u"http"; }

// xdg-open falls back to $BROWSER and then to these for web pages.
bool browserAvailable() {
  QStringList candidates = qEnvironmentVariable("BROWSER").split(u':', Qt::SkipEmptyParts);
  candidates << QStringLiteral("x-www-browser") << QStringLiteral("www-browser") << QStringLiteral("firefox")
             << QStringLiteral("chromium") << QStringLiteral("chromium-browser") << QStringLiteral("google-chrome")
             << QStringLiteral("epiphany") << QStringLiteral("konqueror");
  for (const QString& candidate : candidates) {
    // A $BROWSER entry may carry arguments, so only its first word is looked up: "firefox
    // --new-window" checks for firefox.
    const QString program = candidate.section(u' ', 0, 0, QString::SectionSkipEmpty);
    if (!program.isEmpty() && !QStandardPaths::findExecutable(program).isEmpty()) return true;
  }
  return false;
}

}  // namespace

XdgWorkspace::~XdgWorkspace() {
  // Ended here, quietly, rather than by QProcess's destructor, which warns.
  for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
    // Disconnected first, so a kill during destruction runs no handler that would answer a
    // callback or queue a deletion.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) continue;
    process->kill();
    process->waitForFinished();
  }
}

void XdgWorkspace::open(const QUrl& url, std::function<void(bool opened)> done) {
  const QString scheme = url.scheme().toLower();
  // xdg-open would hand a System Settings pane to the browser.
  if (!url.isValid() || scheme.isEmpty() || scheme == u"x-apple.systempreferences") {
    answerLater(std::move(done), false);
    return;
  }
  queryHandler(url, std::move(done));
}

// The application is not used: xdg-open picks the handler itself, so openWith() behaves as open().
void XdgWorkspace::openWith(const QUrl& url, const QString& /*application*/, std::function<void(bool opened)> done) {
  open(url, std::move(done));
}

void XdgWorkspace::answerLater(std::function<void(bool)> done, bool opened) {
  // Queued, so done never runs inside the caller's own call, which keeps the interface's rule of
  // always answering later.
  QMetaObject::invokeMethod(
      this, [done = std::move(done), opened] { done(opened); }, Qt::QueuedConnection);
}

void XdgWorkspace::queryHandler(const QUrl& url, std::function<void(bool)> done) {
  const QString scheme = url.scheme().toLower();
  QProcess* query =
      quietProcess(this, QStringLiteral("xdg-mime"),
                   {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/") + scheme});
  // A killed query ends in finished with a crash status, so the scheme counts as unhandled unless
  // it is a web link and a browser is found.
  QTimer::singleShot(kQueryLimit, query, [query] { query->kill(); });
  connect(query, &QProcess::finished, this, [this, query, url, scheme, done](int code, QProcess::ExitStatus status) {
    // An exit code of 0 with empty output means the scheme has no default handler.
    const bool handled =
        status == QProcess::NormalExit && code == 0 && !query->readAllStandardOutput().trimmed().isEmpty();
    query->deleteLater();
    if (handled || (isWeb(scheme) && browserAvailable())) {
      runOpen(url, done);
    } else {
      done(false);
    }
  });
  connect(query, &QProcess::errorOccurred, this, [query, done](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;  // the other errors end in finished
    query->deleteLater();
    done(false);
  });
  query->start();
}

void XdgWorkspace::runOpen(const QUrl& url, std::function<void(bool)> done) {
  QProcess* opener = quietProcess(this, QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
  opener->setStandardOutputFile(QProcess::nullDevice());
  // The first of the exit, the failed start and the time mark answers.
  auto answer = [done, answered = std::make_shared<bool>(false)](bool opened) {
    if (*answered) return;
    *answered = true;
    done(opened);
  };
  // Precise: a coarse timer may fire up to 5% before the time has passed.
  QTimer::singleShot(openedAfter_, Qt::PreciseTimer, opener, [opener, answer] {
    // An opener still running after openedAfter_ is taken as opened; one that has already ended
    // has answered through finished.
    if (opener->state() != QProcess::NotRunning) answer(true);
  });
  connect(opener, &QProcess::finished, this, [opener, answer](int code, QProcess::ExitStatus status) {
    answer(status == QProcess::NormalExit && code == 0);
    opener->deleteLater();
  });
  connect(opener, &QProcess::errorOccurred, this, [opener, answer](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    answer(false);
    opener->deleteLater();
  });
  opener->start();
}

}  // namespace platform
