// A started app as the install script sees it: claims the single-instance
// socket of $HOME as the app does, writes its pid into the lock file it
// holds, then stays up for the seconds given (default 10), so a test leaves
// nothing running for long.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>

#include "app/platform/single_instance.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  platform::SingleInstance instance(QDir::homePath());
  if (instance.claim(QUrl()) != platform::SingleInstance::Claim::first) return 1;
  // The install script proves the relaunch by the pid in the lock file.
  const int lock = ::open(QFile::encodeName(instance.socketPath() + QStringLiteral(".lock")).constData(),
                          O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
  if (lock < 0 || ::ftruncate(lock, 0) != 0 || ::write(lock, pid.constData(), pid.size()) != pid.size()) return 1;
  ::close(lock);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
  return app.exec();
}
