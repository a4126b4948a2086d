/*
 * Tests replaceFile, which puts new contents at a path in place of whatever entry is there and
 * returns std::nullopt on success or a value on failure. Each test works in a fresh temporary
 * folder with a home and an outside subfolder made in SetUp. It calls replaceFile, then checks
 * contents, modes and the folder's listing through small std::filesystem helpers. The cases cover
 * a symlink at the path itself, symlinks earlier in the path, how the new file's mode is chosen,
 * and failures that must leave the old entry and no stray file behind.
 */
#include "app/platform/replace_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using platform::replaceFile;

// Owner read and write only, which the mode checks expect to see as 0600.
const QFileDevice::Permissions kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString name(const fs::path& path) { return QString::fromStdString(path.string()); }

// Binary mode stores the text byte for byte. The temporary stream is flushed and closed at the end
// of the statement, so a read right after sees the text.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorted so comparing against a vector does not depend on directory iteration order. Listing every
// entry is how the tests prove that no temporary file stayed behind.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

class ReplaceFileTest : public testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "home"; }
  // Link targets live here, outside home, so a write that went through a link would show up
  // outside home rather than in the checked listing.
  fs::path outside() const { return temp_.path() / "outside"; }

  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(outside());
  }

  testkit::TempDir temp_;
};

TEST_F(ReplaceFileTest, ALinkAtThePathIsReplacedAndItsTargetLeftAlone) {
  struct Case {
    const char* what;
    bool target_exists;
  };
  for (const Case& c : {Case{"a link to a file", true}, Case{"a dangling link", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path target = outside() / "theirs";
    const fs::path file = home() / "agent.json";
    // Clears the previous case's leftovers. On a symlink, fs::remove deletes the link, not its
    // target, so each case starts from nothing.
    fs::remove(target);
    fs::remove(file);
    if (c.target_exists) {
      write(target, "theirs");
      // 0644 differs from the 0600 asked for, so any change of mode on the target would be caught
      // below.
      fs::permissions(target, fs::perms(0644));
    }
    fs::create_symlink(target, file);

    EXPECT_EQ(replaceFile(name(file), "ours", kPrivate), std::nullopt);

    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(read(target), "theirs");
      EXPECT_EQ(testkit::mode_of(target), 0644u);
    }
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(read(file), "ours");
    EXPECT_EQ(testkit::mode_of(file), 0600u);
    // Only the replaced name may remain in home; any temporary name left there would make this
    // list longer.
    EXPECT_EQ(names(home()), std::vector<std::string>{"agent.json"}) << "no temporary file stays behind";
  }
}

TEST_F(ReplaceFileTest, LinksBeforeTheLastComponentAreFollowed) {
  // A ~/.config that is itself a link, as dotfile managers make it.
  const fs::path real = outside() / "config";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home() / ".config");
  const fs::path file = home() / ".config" / "com.corviworks.tidewick.plist";

  EXPECT_EQ(replaceFile(name(file), "first"), std::nullopt);
  // The second call replaces a file that now exists behind the linked folder, rather than creating
  // one.
  EXPECT_EQ(replaceFile(name(file), "second"), std::nullopt);

  EXPECT_TRUE(fs::is_symlink(home() / ".config"));
  EXPECT_EQ(read(real / "com.corviworks.tidewick.plist"), "second");
}

TEST_F(ReplaceFileTest, TheModeIsTheGivenOneElseTheOldFilesElseTheDefault) {
  const fs::path file = home() / "settings.json";
  // A fixed umask makes the default mode predictable: 0666 & ~022 = 0644. The old mask is restored
  // at the end. EXPECT failures do not return early, so the restore always runs.
  const mode_t mask = ::umask(022);
  EXPECT_EQ(replaceFile(name(file), "new"), std::nullopt);
  EXPECT_EQ(testkit::mode_of(file), 0644u) << "a new file: 0666 less the umask";
  fs::permissions(file, fs::perms(0640));
  EXPECT_EQ(replaceFile(name(file), "again"), std::nullopt);
  EXPECT_EQ(testkit::mode_of(file), 0640u) << "the old file's mode carries over";
  // A given mode wins over the old file's 0640: owner read, write and execute give 0700.
  EXPECT_EQ(replaceFile(name(file), "private", kPrivate | QFileDevice::ExeOwner), std::nullopt);
  EXPECT_EQ(testkit::mode_of(file), 0700u);
  ::umask(mask);
}

TEST_F(ReplaceFileTest, AFailureLeavesWhatWasThereAndNoTemporaryFile) {
  const fs::path folder = home() / "taken";
  fs::create_directories(folder);
  write(folder / "inside", "kept");
  // A folder at the path must be refused, and its contents and the home listing must stay as they
  // were.
  EXPECT_NE(replaceFile(name(folder), "ours", kPrivate), std::nullopt) << "a folder is never replaced";
  EXPECT_EQ(read(folder / "inside"), "kept");
  EXPECT_EQ(names(home()), std::vector<std::string>{"taken"});

  // A missing parent folder is not created; the call fails instead.
  EXPECT_NE(replaceFile(name(home() / "missing" / "file"), "ours"), std::nullopt);
  EXPECT_FALSE(fs::exists(home() / "missing"));
}

}  // namespace
