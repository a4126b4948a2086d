// Composing through xdg-email, with stand-in programs in its place that record
// what they were given.
#include "app/platform/mail_composer_linux.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/helpers/app_signals.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class XdgMailComposerTest : public testing::Test {
 protected:
  // A stand-in that writes its arguments, NUL-terminated, to args.log, and
  // then runs `then`.
  QString standIn(const std::string& then) {
    const fs::path program = root.path() / "xdg-email";
    std::ofstream(program, std::ios::binary) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >'" << args().string() << "'\n"
                                             << then << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return QString::fromStdString(program.string());
  }
  fs::path args() const { return root.path() / "args.log"; }
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> found;
    std::istringstream in(readText(args()));
    for (std::string arg; std::getline(in, arg, '\0');) found.push_back(arg);
    return found;
  }

  // Composes and waits for the answer, which must not come from inside compose().
  static std::optional<bool> compose(platform::XdgMailComposer& composer, const platform::MailDraft& draft) {
    std::optional<bool> answer;
    composer.compose(draft, [&answer](bool composed) { answer = composed; });
    EXPECT_FALSE(answer.has_value()) << "answered before compose returned";
    EXPECT_TRUE(QTest::qWaitFor([&answer] { return answer.has_value(); }, 30000)) << "no answer";
    return answer;
  }

  testkit::TempDir root;
  const platform::MailDraft draft{QStringLiteral("help@example.com"), QStringLiteral("-subject with a dash"),
                                  QStringLiteral("Line one:\n\n--attach /etc/passwd"),
                                  QStringLiteral("/tmp/A B/Tidewick Diagnostics.txt")};
};

TEST_F(XdgMailComposerTest, HandsTheDraftOverAsOptionValuesWithTheAddressLast) {
  platform::XdgMailComposer composer(nullptr, standIn("exit 0"), 30s);
  EXPECT_EQ(compose(composer, draft), true);
  const std::vector<std::string> expected = {"--subject",       "-subject with a dash",
                                             "--body",          "Line one:\n\n--attach /etc/passwd",
                                             "--attach",        "/tmp/A B/Tidewick Diagnostics.txt",
                                             "help@example.com"};
  EXPECT_EQ(recordedArgs(), expected);
}

// The mail program ends with the session like any other: none of the app's
// blocked or ignored signals reach it. (bash, unlike dash, keeps the mask it
// was given.)
TEST_F(XdgMailComposerTest, TheMailProgramHasNoneOfTheAppsBlockedOrIgnoredSignals) {
  const fs::path program = root.path() / "xdg-email";
  const fs::path status = root.path() / "status";
  std::ofstream(program, std::ios::binary) << "#!/bin/bash\ncat /proc/$$/status >'" << status.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const app_signals::AsTheApp asTheApp;
  platform::XdgMailComposer composer(nullptr, QString::fromStdString(program.string()), 30s);
  EXPECT_EQ(compose(composer, draft), true);
  const std::string text = readText(status);
  const app_signals::SignalState state = app_signals::signalState(text);
  ASSERT_TRUE(state.read) << text;
  EXPECT_EQ(state.blocked & app_signals::kQuitSignals, 0u) << text;
  EXPECT_EQ(state.ignored & app_signals::kIgnoredByTheApp, 0u) << text;
}

TEST_F(XdgMailComposerTest, TheExitDecides) {
  struct Case {
    std::string then;
    bool composed;
  };
  // xdg-email's own failures: 1 syntax, 2 a missing file, 3 no mail program,
  // 4 the mail program failed; a signal is a failure too.
  const Case cases[] = {{"exit 0", true},  {"exit 1", false}, {"exit 2", false},
                        {"exit 3", false}, {"exit 4", false}, {"kill -KILL $$", false}};
  for (const Case& c : cases) {
    platform::XdgMailComposer composer(nullptr, standIn(c.then), 30s);
    EXPECT_EQ(compose(composer, draft), c.composed) << c.then;
  }
}

TEST_F(XdgMailComposerTest, AMissingProgramComposesNothing) {
  platform::XdgMailComposer composer(nullptr, QString::fromStdString((root.path() / "no-such-program").string()), 30s);
  EXPECT_EQ(compose(composer, draft), false);
}

TEST_F(XdgMailComposerTest, AMailProgramStillOpenCountsAsComposed) {
  // xdg-email waits for a mail program it starts in the foreground.
  platform::XdgMailComposer composer(nullptr, standIn("exec sleep 30"), 200ms);
  EXPECT_EQ(compose(composer, draft), true);
}

TEST_F(XdgMailComposerTest, TheFirstAnswerIsTheOnlyOne) {
  platform::XdgMailComposer composer(nullptr, standIn("sleep 1; exit 4"), 100ms);
  int answers = 0;
  std::optional<bool> answer;
  composer.compose(draft, [&](bool composed) {
    ++answers;
    answer = composed;
  });
  ASSERT_TRUE(QTest::qWaitFor([&answer] { return answer.has_value(); }, 30000));
  EXPECT_EQ(answer, true);
  QTest::qWait(2000);  // past the stand-in's failing exit
  EXPECT_EQ(answers, 1);
}

}  // namespace
