// Tidewick: the menu-bar app. Its views come with the models they show.
#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tidewick"));
  QApplication::setOrganizationDomain(QStringLiteral("corviworks.com"));
  return 0;
}
