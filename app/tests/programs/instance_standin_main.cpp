// A started app as the install script sees it: claims the single-instance
// socket of $HOME as the app does (which writes its pid into the lock file it
// holds), then stays up for the seconds given (default 10), so a test leaves
// nothing running for long.
#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>

#include "app/platform/single_instance.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  platform::SingleInstance instance(QDir::homePath());
  if (instance.claim(QUrl()) != platform::SingleInstance::Claim::first) return 1;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
  return app.exec();
}
