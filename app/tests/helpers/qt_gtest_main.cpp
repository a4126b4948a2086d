// GoogleTest's main with the QCoreApplication that Qt's event loops, timers,
// processes and D-Bus calls need.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
