// The app tests' entry: a Qt application for the platform layer and the
// views (drawn offscreen unless told otherwise), and a home of their own, so
// no test reads or writes a real profile.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>

#include <filesystem>

#include "testing/process.hpp"

int main(int argc, char** argv) {
  testkit::TempDir root;
  const std::filesystem::path home = root.path() / "home";
  const std::filesystem::path runtime = root.path() / "runtime";
  const std::filesystem::path temporary = root.path() / "tmp";
  for (const auto& folder : {home, runtime, temporary}) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("TMPDIR", temporary.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
