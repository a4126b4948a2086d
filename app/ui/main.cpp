// Tidewick: the menu-bar app. Its views come with the models they show.
#include <csignal>

#include <QApplication>

int main(int argc, char** argv) {
  // A child that goes away before taking its input is a failed write, not the end of the app.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tidewick"));
  QApplication::setOrganizationDomain(QStringLiteral("corviworks.com"));
  return 0;
}
