#include "app/platform/mail_composer_linux.hpp"

#include <QProcess>
#include <QTimer>
#include <memory>

#include "app/platform/process_launcher.hpp"

namespace platform {

XdgMailComposer::~XdgMailComposer() {
  // Ended here, quietly, rather than by QProcess's destructor, which warns.
  for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) continue;
    process->kill();
    process->waitForFinished();
  }
}

void XdgMailComposer::compose(const MailDraft& draft, std::function<void(bool composed)> done) {
  auto* process = new QProcess(this);
  startsWithCleanSignals(*process);
  process->setProgram(program_);
  // The address comes last and the texts are option values, so nothing in
  // them is read as an option of xdg-email.
  process->setArguments({QStringLiteral("--subject"), draft.subject, QStringLiteral("--body"), draft.body,
                         QStringLiteral("--attach"), draft.attachment, draft.recipient});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());

  // The first of the exit, the failed start and the time mark answers; the
  // answer always comes from the event loop, never from inside compose().
  auto answer = [done = std::move(done), answered = std::make_shared<bool>(false)](bool composed) {
    if (*answered) return;
    *answered = true;
    done(composed);
  };
  // Precise: a coarse timer may fire up to 5% before the time has passed.
  QTimer::singleShot(composedAfter_, Qt::PreciseTimer, process, [process, answer] {
    if (process->state() != QProcess::NotRunning) answer(true);
  });
  connect(process, &QProcess::finished, this, [process, answer](int code, QProcess::ExitStatus status) {
    answer(status == QProcess::NormalExit && code == 0);
    process->deleteLater();
  });
  connect(process, &QProcess::errorOccurred, this, [process, answer](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;  // the other errors end in finished
    QTimer::singleShot(0, process, [process, answer] {
      answer(false);
      process->deleteLater();
    });
  });
  process->start();
}

}  // namespace platform
