// Opening URLs through xdg-open, with stand-in handlers registered in a
// temporary XDG data folder.
#include "app/platform/workspace_linux.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace fs = std::filesystem;
using testkit::ScopedEnv;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A desktop of its own: XDG folders in a temporary folder, a generic desktop
// with a display (so xdg-open asks the scheme handlers), and a browser
// fallback that records its run and fails.
class XdgWorkspaceTest : public testing::Test {
 protected:
  XdgWorkspaceTest() {
    fs::create_directories(applications());
    fs::create_directories(root.path() / "bin");
    write_program(root.path() / "bin" / "browser", "echo \"browser $*\" >>'" + ran().string() + "'\nexit 1");
  }

  fs::path applications() const { return root.path() / "data" / "applications"; }
  fs::path ran() const { return root.path() / "ran.log"; }

  // Registers a handler for `scheme` that records its run and then does `then`.
  void handle(const std::string& scheme, const std::string& then) {
    const fs::path program = root.path() / "bin" / ("handler-" + scheme);
    write_program(program, "echo \"" + scheme + " $*\" >>'" + ran().string() + "'\n" + then);
    const std::string entry = "tidewick-test-" + scheme + ".desktop";
    std::ofstream(applications() / entry)
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << program.string()
        << " %u\nMimeType=x-scheme-handler/" << scheme << ";\n";
    mimeapps_ << "x-scheme-handler/" << scheme << "=" << entry << "\n";
    std::ofstream(applications() / "mimeapps.list") << "[Default Applications]\n" << mimeapps_.str();
  }

  // Opens `url` and waits for the answer, which must not come at once.
  static std::optional<bool> open(platform::XdgWorkspace& workspace, const QString& url) {
    std::optional<bool> answer;
    workspace.open(QUrl(url), [&answer](bool opened) { answer = opened; });
    EXPECT_FALSE(answer.has_value()) << "answered before open returned";
    EXPECT_TRUE(QTest::qWaitFor([&answer] { return answer.has_value(); }, 30000)) << "no answer";
    return answer;
  }
  // Answers by the exit alone: xdg-open, a shell script, can take seconds on
  // a busy machine.
  std::optional<bool> open(const QString& url) { return open(patient_workspace, url); }

  testkit::TempDir root;
  ScopedEnv home{"HOME", root.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (root.path() / "system-data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  ScopedEnv config_dirs{"XDG_CONFIG_DIRS", (root.path() / "system-config").string()};
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "X-Generic"};
  ScopedEnv display{"DISPLAY", ":99"};
  ScopedEnv browser{"BROWSER", (root.path() / "bin" / "browser").string()};
  platform::XdgWorkspace patient_workspace{nullptr, std::chrono::seconds(60)};

 private:
  std::stringstream mimeapps_;
};

}  // namespace

TEST_F(XdgWorkspaceTest, AnswersByTheHandlerAndItsExit) {
  handle("tidewick-ok", "exit 0");
  handle("tidewick-fails", "exit 3");
  handle("x-apple.systempreferences", "exit 0");
  struct Case {
    QString url;
    bool opened;
    std::string ran;  // what ran, as the stand-ins record it
  };
  const Case cases[] = {
      {QStringLiteral("tidewick-ok://open?code=1"), true, "tidewick-ok tidewick-ok://open?code=1\n"},
      {QStringLiteral("TIDEWICK-OK:x"), true, "tidewick-ok tidewick-ok:x\n"},
      {QStringLiteral("tidewick-fails://x"), false, "tidewick-fails tidewick-fails://x\n"},
      {QStringLiteral("tidewick-unknown://x"), false, ""},
      {QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"), false, ""},
      {QStringLiteral("no scheme"), false, ""},
  };
  for (const Case& c : cases) {
    fs::remove(ran());
    EXPECT_EQ(open(c.url), c.opened) << c.url.toStdString();
    EXPECT_EQ(read_text(ran()), c.ran) << c.url.toStdString();
  }
}

TEST_F(XdgWorkspaceTest, WebPagesOpenInTheBrowserWithoutASchemeHandler) {
  write_program(root.path() / "bin" / "browser", "echo \"browser $*\" >>'" + ran().string() + "'\nexit 0");
  EXPECT_EQ(open(QStringLiteral("https://crm.example/setup")), true);
  EXPECT_EQ(read_text(ran()), "browser https://crm.example/setup\n");
}

TEST_F(XdgWorkspaceTest, AHandlerStillRunningAfterTwoSecondsCountsAsOpened) {
  const fs::path pid = root.path() / "handler.pid";
  handle("tidewick-stays", "echo $$ >'" + pid.string() + "'\nexec sleep 30");
  platform::XdgWorkspace workspace;
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(open(workspace, QStringLiteral("tidewick-stays://x")), true);
  EXPECT_GE(clock.elapsed(), 2000);
  EXPECT_LT(clock.elapsed(), 15000) << "waited for the handler to end";
  // The workspace leaves the handler running; end it here.
  ASSERT_TRUE(QTest::qWaitFor([&pid] { return !read_text(pid).empty(); }, 30000));
  ::kill(std::stoi(read_text(pid)), SIGKILL);
}

// There are no applications by bundle identifier here: opening "with" Messages
// is the scheme handler's job, and with none for sms: it fails without a run.
TEST_F(XdgWorkspaceTest, OpeningWithAnApplicationGoesToTheSchemesHandler) {
  const std::optional<QString> messages = patient_workspace.application(QStringLiteral("com.apple.MobileSMS"));
  ASSERT_TRUE(messages);
  const auto openWith = [&](const QString& url) {
    std::optional<bool> answer;
    patient_workspace.openWith(QUrl(url), *messages, [&answer](bool opened) { answer = opened; });
    EXPECT_TRUE(QTest::qWaitFor([&answer] { return answer.has_value(); }, 30000)) << "no answer";
    return answer;
  };
  EXPECT_EQ(openWith(QStringLiteral("sms://open?groupid=%2B15550001111")), false);
  EXPECT_EQ(read_text(ran()), "");
  handle("sms", "exit 0");
  EXPECT_EQ(openWith(QStringLiteral("sms://open?groupid=%2B15550001111")), true);
  EXPECT_EQ(read_text(ran()), "sms sms://open?groupid=%2B15550001111\n");
}
