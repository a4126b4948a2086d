// The login item as an XDG autostart entry.
#include "app/platform/login_item_linux.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/process.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary folder as the configuration home. The item writes its entry
// under that folder's autostart subfolder, and these helpers read and write the same file.
class AutostartEntry : public testing::Test {
 protected:
  // The tests compare against this exact path, so it must match the file name the item writes, or
  // text() would read nothing.
  fs::path entry() const { return config.path() / "autostart" / "com.corviworks.tidewick.desktop"; }
  void write(const std::string& text) const {
    // The autostart folder is made first, because an ofstream to a path whose folder is missing
    // fails without throwing and no entry would appear.
    fs::create_directories(entry().parent_path());
    std::ofstream(entry(), std::ios::binary) << text;
  }
  // Reads the whole entry; an absent file gives an empty string.
  std::string text() const {
    std::ifstream in(entry(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The default program is the one the registering test expects to find on its Exec line.
  platform::AutostartLoginItem item(
      const QString& program = QStringLiteral("/opt/Tidewick.app/Contents/MacOS/Tidewick")) {
    return platform::AutostartLoginItem(program, QString::fromStdString(config.path().string()));
  }

  testkit::TempDir config;
};

}  // namespace

// Each case overwrites the one entry file. Only an exact, case-sensitive Hidden key set to "true"
// in the [Desktop Entry] group disables, and spaces around '=' are allowed. "True", a prefixed
// key, a key in another group and an empty file all stay enabled.
TEST_F(AutostartEntry, IsEnabledWhilePresentAndNotHidden) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=tidewick\n", true},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nName=Tidewick\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=True\n", true},
      {"[Desktop Entry]\nX-Hidden=true\n", true},
      {"[Desktop Entry]\n[Desktop Action quit]\nHidden=true\n", true},
      {"", true},
  };
  // Checked before any write: with no file the item is disabled, unlike an empty file, which
  // counts as enabled.
  EXPECT_FALSE(item().enabled()) << "no entry";
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(item().enabled(), c.enabled) << c.text;
  }
}

TEST_F(AutostartEntry, RegisteringWritesAnEntryThatStartsTheProgram) {
  auto login = item();
  ASSERT_TRUE(login.registerItem());
  EXPECT_TRUE(login.enabled());
  EXPECT_EQ(text(),
            "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=/opt/Tidewick.app/Contents/MacOS/Tidewick\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

// A space forces double quotes, and '%' is doubled without quoting. Inside quotes, '$' and '"' get
// a backslash, which the file's string escaping then doubles, so $HOME is written as \\$HOME; one
// backslash becomes four.
TEST_F(AutostartEntry, TheProgramIsQuotedAndEscapedAsOneExecWord) {
  struct Case {
    QString program;
    std::string exec;
  };
  const Case cases[] = {
      {QStringLiteral("/home/a b/Tidewick"), R"(Exec="/home/a b/Tidewick")"},
      {QStringLiteral("/opt/100%/Tidewick"), R"(Exec=/opt/100%%/Tidewick)"},
      {QStringLiteral("/opt/$HOME/\"q\"/Tidewick"), R"(Exec="/opt/\\$HOME/\\"q\\"/Tidewick")"},
      {QStringLiteral("/opt/back\\slash"), R"(Exec="/opt/back\\\\slash")"},
  };
  for (const Case& c : cases) {
    auto login = item(c.program);
    ASSERT_TRUE(login.registerItem());
    // A newline on each side makes the Exec line match whole, not as the prefix of a longer value.
    EXPECT_NE(text().find("\n" + c.exec + "\n"), std::string::npos) << text();
  }
}

// The hidden entry is replaced rather than edited, so no Hidden key survives and the item reads as
// enabled again.
TEST_F(AutostartEntry, RegisteringReplacesAHiddenEntry) {
  write("[Desktop Entry]\nExec=old\nHidden=true\n");
  auto login = item();
  ASSERT_TRUE(login.registerItem());
  EXPECT_TRUE(login.enabled());
  EXPECT_EQ(text().find("Hidden"), std::string::npos);
}

TEST_F(AutostartEntry, UnregisteringRemovesTheEntry) {
  auto login = item();
  ASSERT_TRUE(login.registerItem());
  EXPECT_TRUE(login.unregisterItem());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(login.enabled());
  // With nothing left to remove, unregistering still succeeds.
  EXPECT_TRUE(login.unregisterItem()) << "nothing to remove";
}

TEST_F(AutostartEntry, ChangesThatCannotBeMadeFail) {
  // Made of things no permission bit governs, since the tests may run as root.
  std::ofstream(config.path() / "autostart") << "a file where the folder goes";
  // A regular file where the autostart folder belongs makes registering fail, and no entry
  // appears.
  auto login = item();
  EXPECT_FALSE(login.registerItem());
  EXPECT_FALSE(login.enabled());

  fs::remove(config.path() / "autostart");
  // A non-empty folder at the entry's own path: unregistering must report failure, and the folder
  // still does not count as an enabled entry.
  fs::create_directories(entry() / "inside");
  EXPECT_FALSE(login.unregisterItem()) << "a folder in the entry's place";
  EXPECT_FALSE(login.enabled());
}
