// A started app as the install script and the single-instance tests see it:
// claims the single-instance socket of $HOME as the app does (which writes
// its pid into the lock file it holds), handing the link given, if any, to
// the app that already runs, then stays up for the seconds given (default
// 10), so a test leaves nothing running for long. Every link a later start
// hands over is written to standard output, a line each.
//
//   tidewick-instance-standin [SECONDS [LINK]]
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/platform/single_instance.hpp"

namespace {

// Nobody answers a window here: the reason is on standard error alone.
class NoWindow final : public platform::ModalAlert {
 public:
  std::optional<int> runModal(const platform::AlertRequest&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  // As in the app: a write past the file size limit fails, and the start goes on.
  signal(SIGXFSZ, SIG_IGN);
  QCoreApplication app(argc, argv);
  platform::SingleInstance instance(QDir::homePath());
  const QUrl link = argc > 2 ? QUrl::fromEncoded(argv[2]) : QUrl();
  NoWindow window;
  if (const std::optional<int> status = platform::claimAtStart(instance, link, window)) return *status;
  QObject::connect(&instance, &platform::SingleInstance::startedAgain, [](const QUrl& handed) {
    std::printf("%s\n", handed.toEncoded().constData());
    std::fflush(stdout);
  });
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
  return app.exec();
}
