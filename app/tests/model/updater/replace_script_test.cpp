// The install script on its own: its waits, its proof of a relaunch, and
// what each failure leaves.
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/file_system.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/single_instance.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/updater/update_fixture.hpp"

// Named, not anonymous: the unity build joins this file with the install tests.
namespace replace_script_test {

platform::LinuxFileSystem linuxFiles;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::makeBundle;
using update_test::readFile;
using update_test::writeFile;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// The script's clock, /proc/uptime, in a file of the test's that follows the
// real one plus however far the test has moved it on, as a machine's time
// since boot moves on while it sleeps.
class MovableClock {
 public:
  explicit MovableClock(fs::path file) : file_(std::move(file)) {
    write();
    ticking_ = std::thread([this] {
      while (!stop_) {
        write();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~MovableClock() {
    stop_ = true;
    ticking_.join();
  }
  MovableClock(const MovableClock&) = delete;
  MovableClock& operator=(const MovableClock&) = delete;

  const fs::path& file() const { return file_; }
  void moveOn(std::chrono::seconds by) {
    ahead_ += by.count() * 100;
    write();
  }

 private:
  // Whole and replaced at once, so the script never reads half of it.
  void write() {
    const std::lock_guard<std::mutex> hold(writing_);
    std::string up = readFile("/proc/uptime");
    up.erase(up.find(' '));
    const std::size_t point = up.find('.');
    const long hundredths = std::stol(up.substr(0, point)) * 100 + std::stol(up.substr(point + 1)) + ahead_;
    const std::string text = std::to_string(hundredths / 100) + (hundredths % 100 < 10 ? ".0" : ".") +
                             std::to_string(hundredths % 100) + " 0.00\n";
    const fs::path next = file_.string() + ".next";
    writeFile(next, text, fs::perms(0644));
    fs::rename(next, file_);
  }

  fs::path file_;
  std::atomic<long> ahead_{0};
  std::atomic<bool> stop_{false};
  std::mutex writing_;
  std::thread ticking_;
};

// The install script on its own: a work folder with a staged bundle, run as
// the app would start it, with preferences in a folder of the test's. The
// staged build, once started, claims the single-instance socket of the test's
// home as the app does and writes its pid into the lock file.
class ReplaceScript : public ::testing::Test {
 protected:
  ReplaceScript() { stage(); }
  ~ReplaceScript() override { stopStarted(); }

  // Build 100 installed, build 101 staged with the script beside it, no
  // preferences and no starts noted.
  void stage() {
    fs::remove_all(installed().parent_path());
    fs::remove_all(config());
    makeBundle(installed(), "1.4.0", "100");
    makeBundle(staged(), "1.5.0", "101");
    startsAs(staged(), newStarts(), claims());
    fs::create_directories(work() / "archive");
    AutoUpdate::prepareReplacement(linuxFiles, q(work()), QStringLiteral(TIDEWICK_TEST_BUNDLE "/Contents/Helpers"));
    fs::remove(newStarts());
    fs::remove(oldStarts());
  }
  // Ends the builds the script started (they stay up on their own for a few
  // seconds) and waits until they have gone.
  void stopStarted() {
    for (const fs::path& marker : {newStarts(), oldStarts()}) {
      std::vector<pid_t> pids;
      std::ifstream noted(marker.string() + ".pid");
      for (pid_t pid = 0; noted >> pid;) pids.push_back(pid);
      for (const pid_t pid : pids) ::kill(pid, SIGTERM);
      EXPECT_TRUE(testkit::eventually([&] { return std::none_of(pids.begin(), pids.end(), runs); }));
      fs::remove(marker.string() + ".pid");
    }
  }

  fs::path applications() const { return root_.path() / "Applications"; }
  fs::path installed() const { return applications() / "Tidewick.app"; }
  fs::path work() const { return applications() / ".tidewick-update-6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"; }
  fs::path staged() const { return work() / "archive" / "Tidewick.app"; }
  fs::path config() const { return root_.path() / "config"; }
  fs::path home() const { return root_.path(); }
  std::string socket() const { return platform::singleInstanceSocket(q(root_.path())).toStdString(); }
  std::string lock() const { return platform::singleInstanceLock(q(root_.path())).toStdString(); }
  // Where the bundles' programs note their starts (outside both bundles).
  fs::path newStarts() const { return root_.path() / "new-started"; }
  fs::path oldStarts() const { return root_.path() / "old-started"; }

  std::vector<std::string> scriptArguments(pid_t pid, int quitWait, int relaunchWait, int settle) const {
    return {(work() / "replace.sh").string(),
            installed().string(),
            staged().string(),
            work().string(),
            std::to_string(pid),
            std::to_string(quitWait),
            lock(),
            std::to_string(relaunchWait),
            std::to_string(settle)};
  }
  testkit::EnvChanges scriptEnvironment() const {
    return {{"XDG_CONFIG_HOME", config().string()}, {"HOME", root_.path().string()}};
  }
  testkit::RunResult runScript(pid_t pid, int quitWait = 2, int relaunchWait = 5, int settle = 2) {
    return testkit::run_program("/bin/bash", scriptArguments(pid, quitWait, relaunchWait, settle), scriptEnvironment());
  }
  std::optional<QString> replacementError() {
    platform::FilePreferences preferences(q(config()));
    const auto value = preferences.domain(platform::kPreferencesDomain)->value(AutoUpdate::replacementErrorKey);
    return value && value->string() ? std::optional(*value->string()) : std::nullopt;
  }
  std::string buildAt(const fs::path& app) { return readFile(app / "Contents" / "Info.plist"); }

  // Replaces every `from` in the written script with `to`; how many there were.
  int rewriteScript(const std::string& from, const std::string& to) {
    std::string script = readFile(work() / "replace.sh");
    int replaced = 0;
    for (std::size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size()) {
      script.replace(at, from.size(), to);
      ++replaced;
    }
    writeFile(work() / "replace.sh", script, fs::perms(0700));
    return replaced;
  }
  // The first new build started holds the lock: its pid in the lock file.
  bool newBuildClaimed() const {
    const pid_t pid = firstStart(newStarts());
    return pid > 0 && fs::exists(lock()) && readFile(lock()) == std::to_string(pid) + "\n";
  }
  // None of `markers` shows a start, even a second on.
  static void expectNoStartOf(std::initializer_list<fs::path> markers) {
    std::this_thread::sleep_for(1s);
    for (const fs::path& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
  }
  // The old build installed and the new one back in the work folder, none
  // between them.
  void expectOldInstalled(const std::string& oldInfo, const std::string& newInfo) {
    EXPECT_EQ(buildAt(installed()), oldInfo);
    EXPECT_EQ(buildAt(staged()), newInfo);
    EXPECT_FALSE(fs::exists(work() / "previous.app"));
  }

  // Gives the bundle a program that notes each start (and its pid) beside
  // `marker`, then runs the shell line `then`.
  static void startsAs(const fs::path& app, const fs::path& marker, const std::string& then) {
    writeFile(app / "Contents" / "MacOS" / "Tidewick",
              "#!/bin/sh\necho started >> '" + marker.string() + "'\necho $$ >> '" + marker.string() + ".pid'\n" +
                  then + "\n",
              fs::perms(0755));
  }
  // Claims the single-instance socket and stays up for `seconds`.
  static std::string claims(int seconds = 10) {
    return "exec '" TIDEWICK_TEST_INSTANCE_STANDIN "' " + std::to_string(seconds);
  }
  // Whether `marker` shows a start within a few seconds (the script starts apps detached).
  static bool started(const fs::path& marker) {
    return testkit::eventually([&] { return fs::exists(marker); }, 5s);
  }
  // The pid of the first start noted beside `marker`.
  static pid_t firstStart(const fs::path& marker) {
    std::ifstream pids(marker.string() + ".pid");
    pid_t pid = 0;
    pids >> pid;
    return pid;
  }
  // A process that has not ended (an ended one that nobody reaped yet has).
  static bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") Z ") != 0;
  }
  // A process that ends on its own after `seconds`, reaped by someone else.
  static pid_t endingIn(int seconds) {
    const testkit::RunResult shell = testkit::run_program(
        "/bin/sh", {"-c", "sleep " + std::to_string(seconds) + " </dev/null >/dev/null 2>&1 & echo $!"}, {});
    return static_cast<pid_t>(std::stol(shell.out));
  }

  static pid_t endedPid() { return update_test::endedPid(); }

  // A socket file at the socket's path that nothing listens on, as another
  // program or an ended app leaves it.
  void placeSocket() {
    const std::string path = socket();
    const fs::path folder = fs::path(path).parent_path();
    if (fs::create_directories(folder)) fs::permissions(folder, fs::perms(0700));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    const int made = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(made);
  }

 private:
  testkit::TempDir root_;
};

TEST_F(ReplaceScript, AMoveBackThatFailsStillLeavesItsCodeAndDeletesNoBundle) {
  // The staged path named through its own bundle no longer resolves once
  // that bundle has moved, so the moves back fail after a failed start.
  fs::permissions(staged() / "Contents" / "MacOS" / "Tidewick", fs::perms(0644));
  const std::string oldInfo = buildAt(installed());
  const std::string newInfo = buildAt(staged());
  const testkit::RunResult result = testkit::run_program(
      "/bin/bash",
      {(work() / "replace.sh").string(), installed().string(), (staged() / ".." / "Tidewick.app").string(),
       work().string(), std::to_string(endedPid()), "2", "/nonexistent/socket", "1", "1"},
      {{"XDG_CONFIG_HOME", config().string()}});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(replacementError(), QStringLiteral("relaunch_failed"));
  EXPECT_EQ(buildAt(installed()), newInfo);
  EXPECT_EQ(buildAt(work() / "previous.app"), oldInfo);
}

// Every failure leaves its code, the old bundle in place and the new one in
// the work folder. Once the app has quit, the script never ends without a
// Tidewick running: a new build that does not come up (it ends at once, or
// never claims the socket) is moved back and the old one started again.
// The code is a note for the next start; the user's running app comes first.
TEST_F(ReplaceScript, AFailureItCannotRecordStillStartsTheOldBuild) {
  startsAs(installed(), oldStarts(), "exit 0");
  startsAs(staged(), newStarts(), "exit 1");
  writeFile(work() / "tidewick-defaults", "#!/bin/sh\nexit 1\n", fs::perms(0700));
  const testkit::RunResult result = runScript(endedPid(), 1, 2);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(replacementError(), std::nullopt);
  EXPECT_TRUE(started(oldStarts()));
}

TEST_F(ReplaceScript, EveryFailureLeavesItsCodeAndBothBundlesAndATidewickRunning) {
  struct Case {
    const char* name;
    std::function<void()> force;
    const char* code;
  };
  const Case cases[] = {
      {"the staged bundle is gone", [this] { fs::rename(staged(), work() / "archive" / "Moved.app"); },
       "replace_failed"},
      {"the new build is not executable",
       [this] { fs::permissions(staged() / "Contents" / "MacOS" / "Tidewick", fs::perms(0644)); }, "relaunch_failed"},
      {"the new build exits 1", [this] { startsAs(staged(), newStarts(), "exit 1"); }, "relaunch_failed"},
      {"the new build's interpreter does not exist",
       [this] {
         writeFile(staged() / "Contents" / "MacOS" / "Tidewick", "#!/nonexistent/interpreter\n", fs::perms(0755));
       },
       "relaunch_failed"},
      {"the new build never claims the socket", [this] { startsAs(staged(), newStarts(), "exec sleep 30"); },
       "relaunch_failed"},
  };
  const std::string oldInfo = buildAt(installed());
  const std::string newInfo = buildAt(staged());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(oldStarts());
    fs::remove(newStarts());
    startsAs(installed(), oldStarts(), "exit 0");
    startsAs(staged(), newStarts(), claims());
    c.force();
    const std::string oldProgram = readFile(installed() / "Contents" / "MacOS" / "Tidewick");
    QElapsedTimer took;
    took.start();
    const testkit::RunResult result = runScript(endedPid(), 1, 2);
    EXPECT_LT(took.elapsed(), 15000);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(replacementError(), QString::fromLatin1(c.code));
    EXPECT_TRUE(started(oldStarts()));
    // The old build is back in place, the new one in the work folder.
    EXPECT_EQ(buildAt(installed()), oldInfo);
    EXPECT_EQ(readFile(installed() / "Contents" / "MacOS" / "Tidewick"), oldProgram);
    EXPECT_FALSE(fs::exists(work() / "previous.app"));
    if (fs::exists(work() / "archive" / "Moved.app")) fs::rename(work() / "archive" / "Moved.app", staged());
    EXPECT_EQ(buildAt(staged()), newInfo);
    EXPECT_TRUE(fs::exists(work() / "replace.sh"));
  }
}

// The relaunch counts only once the build the script started holds the
// single-instance lock (its own pid in the lock file) and has stayed up with it
// for the settle time. Any other end moves the new build back and starts the
// old one. The lock file is never made, nor opened through a link.
TEST_F(ReplaceScript, ARelaunchCountsOnlyOnceTheStartedBuildHoldsTheLockAndStaysUp) {
  struct Case {
    const char* name;
    std::string newProgram;
    bool otherHolder;   // another program holds the lock, a socket in place
    bool danglingLock;  // the lock file is a link to nothing, a socket in place
    const char* code;   // none: installed
  };
  const Case cases[] = {
      {"claims then exits after 2 s", claims(2), false, false, "relaunch_failed"},
      {"claims then exits after the settle time", claims(15), false, false, nullptr},
      {"someone else holds the lock and a socket is in place while the new build exits 1", "exit 1", true, false,
       "relaunch_failed"},
      {"someone else holds the lock while the new build stays up without it", "exec sleep 30", true, false,
       "relaunch_failed"},
      {"the lock file is a dangling symbolic link", claims(15), false, true, "relaunch_failed"},
  };
  const fs::path linkTarget = home() / "lock-target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopStarted();
    stage();
    fs::remove(socket());
    fs::remove(lock());
    const std::string oldInfo = buildAt(installed());
    const std::string newInfo = buildAt(staged());
    startsAs(installed(), oldStarts(), "exit 0");
    startsAs(staged(), newStarts(), c.newProgram);
    int held = -1;
    if (c.otherHolder) {
      placeSocket();
      held = ::open(lock().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
      const std::string holder = std::to_string(::getpid()) + "\n";
      ASSERT_EQ(::write(held, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
    }
    if (c.danglingLock) {
      placeSocket();
      fs::create_symlink(linkTarget, lock());
    }
    const testkit::RunResult result = runScript(endedPid(), 1, 5, 4);
    if (held >= 0) ::close(held);
    if (c.code != nullptr) {
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_EQ(replacementError(), QString::fromLatin1(c.code));
      EXPECT_EQ(buildAt(installed()), oldInfo);
      EXPECT_EQ(buildAt(staged()), newInfo);
      EXPECT_TRUE(started(oldStarts()));
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(replacementError(), std::nullopt);
      EXPECT_EQ(buildAt(installed()), newInfo);
      EXPECT_FALSE(fs::exists(work()));
      EXPECT_TRUE(runs(firstStart(newStarts())));
      EXPECT_FALSE(fs::exists(oldStarts()));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(linkTarget)));
  }
}

// An app that quits only after the script has stopped waiting for it: the
// script leaves quit_timeout, goes on watching, and starts the installed
// (old) build once that app has ended.
TEST_F(ReplaceScript, AnAppThatQuitsAfterTheWaitIsFollowedByTheInstalledBuild) {
  for (const int late : {1, 8}) {
    SCOPED_TRACE(std::to_string(late) + " s past the wait");
    stopStarted();
    stage();
    startsAs(installed(), oldStarts(), "exit 0");
    const std::string oldInfo = buildAt(installed());
    const std::string newInfo = buildAt(staged());
    QElapsedTimer took;
    took.start();
    const testkit::RunResult result = runScript(endingIn(1 + late), 1);
    EXPECT_GE(took.elapsed(), (1 + late) * 1000);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(replacementError(), QStringLiteral("quit_timeout"));
    EXPECT_TRUE(started(oldStarts()));
    EXPECT_FALSE(fs::exists(newStarts()));
    EXPECT_EQ(buildAt(installed()), oldInfo);
    EXPECT_EQ(buildAt(staged()), newInfo);
  }
}

// An app that does not quit: the script leaves quit_timeout and starts
// nothing while it runs; its work folder stays, though not the newest, while
// the script still holds it. Once the app ends after all, the old build starts.
TEST_F(ReplaceScript, AnAppThatDoesNotQuitKeepsTheScriptWatchingAndItsWorkFolder) {
  startsAs(installed(), oldStarts(), "exit 0");
  testkit::Background app("/bin/sleep", {"60"});
  testkit::Background script("/bin/bash", scriptArguments(app.pid(), 1, 5, 1), scriptEnvironment());
  ASSERT_TRUE(testkit::eventually([&] { return replacementError() == QStringLiteral("quit_timeout"); }));
  const fs::path newer = applications() / ".tidewick-update-00000000-0000-4000-8000-000000000001";
  fs::create_directory(newer);
  fs::last_write_time(work(), fs::last_write_time(newer) - 1h);
  std::this_thread::sleep_for(2s);
  AutoUpdate::removeStaleWorkFolders(linuxFiles, q(applications()));
  EXPECT_TRUE(fs::exists(work() / "archive" / "Tidewick.app"));
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_FALSE(fs::exists(oldStarts()));
  EXPECT_FALSE(fs::exists(newStarts()));
  EXPECT_FALSE(script.wait(0ms));

  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(5s));
  EXPECT_TRUE(started(oldStarts()));
  const auto ended = script.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 1);
  EXPECT_FALSE(fs::exists(newStarts()));
}

// The settle time is measured by the clock: each probe of the single-instance
// lock costs more on a loaded machine, and fewer probes fit in it.
// Measured by the script's own clock from the moment it saw the claim, so a
// load on the machine that delays the test's view of either end counts for
// nothing; passes of 0.1 s counted would take at least twice as long.
TEST_F(ReplaceScript, TheSettleTimeHoldsWhateverEachProbeCosts) {
  const fs::path slow = home() / "slow-flock";
  writeFile(slow, "#!/bin/sh\n/bin/sleep 0.1\nexec /usr/bin/flock \"$@\"\n", fs::perms(0755));
  ASSERT_GE(rewriteScript("/usr/bin/flock", slow.string()),
            2);  // its own lock, and the probe of the single-instance lock
  const fs::path claimed = home() / "claimed-at";
  const fs::path settled = home() / "settled-at";
  ASSERT_EQ(rewriteScript("deadline_in \"$settle\"\n",
                          "deadline_in \"$settle\"\necho \"$clock\" >'" + claimed.string() + "'\n"),
            1);
  ASSERT_EQ(
      rewriteScript("/bin/rm -rf \"$work\"", "now\necho \"$clock\" >'" + settled.string() + "'\n/bin/rm -rf \"$work\""),
      1);
  startsAs(staged(), newStarts(), claims(15));
  const int settle = 3;
  const testkit::RunResult result =
      testkit::run_program("/bin/bash", scriptArguments(endedPid(), 1, 10, settle), scriptEnvironment());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_FALSE(fs::exists(work()));
  // Hundredths of a second.
  const long took = std::stol(readFile(settled)) - std::stol(readFile(claimed));
  EXPECT_GE(took, settle * 100);
  EXPECT_LE(took, settle * 100 + 200);
}

// A TERM while the bundles are as they were (the session ends, or the app
// gives the install up) ends the script at once, whatever it waits for: it
// moves nothing and starts nothing, then or once the app has gone.
TEST_F(ReplaceScript, ATermBeforeTheSwapEndsItAtOnceAndStartsNothing) {
  struct Case {
    const char* name;
    bool folderLooked;  // the app holds the work folder's lock for a look meanwhile
    int quitWait;
    const char* code;  // left before the signal came
  };
  const Case cases[] = {
      {"waiting for the app's look at the work folder", true, 30, nullptr},
      {"waiting for the app to quit", false, 30, nullptr},
      {"watching the app after quit_timeout", false, 1, "quit_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopStarted();
    stage();
    startsAs(installed(), oldStarts(), "exit 0");
    const std::string oldInfo = buildAt(installed());
    const std::string newInfo = buildAt(staged());
    testkit::Background app("/bin/sleep", {"60"});
    int look = -1;
    if (c.folderLooked) {
      look = ::open(work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(look, LOCK_EX), 0);
    }
    testkit::Background script("/bin/bash", scriptArguments(app.pid(), c.quitWait, 5, 1), scriptEnvironment());
    if (c.code != nullptr) {
      ASSERT_TRUE(testkit::eventually([&] { return replacementError() == QString::fromLatin1(c.code); }));
    } else {
      std::this_thread::sleep_for(1s);
    }
    script.signal(SIGTERM);
    // Well before the look (10 s) or the quit (30 s) could be waited out.
    const auto ended = script.wait(5s);
    if (look >= 0) ::close(look);
    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait(5s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_status, 143) << ended->err;
    EXPECT_EQ(replacementError(), c.code == nullptr ? std::nullopt : std::optional(QString::fromLatin1(c.code)));
    EXPECT_EQ(buildAt(installed()), oldInfo);
    EXPECT_EQ(buildAt(staged()), newInfo);
    expectNoStartOf({oldStarts(), newStarts()});
  }
}

// A TERM between the two moves of the swap: the pair is completed and undone
// before the script ends, also when the move under way is cut short by it
// (a session's end signals all its processes), so the installed path never
// lacks a bundle. Nothing starts and no code is left. The signal lands
// between the moves because each move pauses once it has moved.
TEST_F(ReplaceScript, ATermDuringTheSwapLeavesTheOldBundleInstalled) {
  const fs::path moves = home() / "moves";
  const fs::path slowMove = home() / "slow-mv";
  writeFile(slowMove, "#!/bin/sh\necho $$ >>'" + moves.string() + "'\n/bin/mv \"$@\" || exit\nexec /bin/sleep 1\n",
            fs::perms(0755));
  struct Case {
    const char* name;
    std::size_t afterMoves;
    bool moveToo;  // the paused move gets the signal too
  };
  const Case cases[] = {
      {"after the first move", 1, false},
      {"after the first move, which the signal ends too", 1, true},
      {"after the second move", 2, false},
      {"after the second move, which the signal ends too", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopStarted();
    stage();
    fs::remove(moves);
    ASSERT_EQ(rewriteScript("/bin/mv ", slowMove.string() + " "), 3);  // the swap's two, and the move back
    startsAs(installed(), oldStarts(), "exit 0");
    const std::string oldInfo = buildAt(installed());
    const std::string newInfo = buildAt(staged());
    testkit::Background script("/bin/bash", scriptArguments(endedPid(), 1, 5, 1), scriptEnvironment());
    std::vector<pid_t> movers;
    ASSERT_TRUE(testkit::eventually(
        [&] {
          movers.clear();
          std::ifstream noted(moves);
          for (pid_t mover = 0; noted >> mover;) movers.push_back(mover);
          const fs::path moved = c.afterMoves == 1 ? installed() : staged();
          return movers.size() == c.afterMoves && !fs::exists(moved);
        },
        10s));
    script.signal(SIGTERM);
    if (c.moveToo) ::kill(movers.back(), SIGTERM);
    const auto ended = script.wait(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_status, 143) << ended->err;
    expectOldInstalled(oldInfo, newInfo);
    EXPECT_EQ(replacementError(), std::nullopt);
    expectNoStartOf({oldStarts(), newStarts()});
  }
}

// A TERM while the new build proves itself ends the install as a failed
// proof does (the build stopped, the old bundle back, relaunch_failed), but
// starts nothing: the session is ending.
TEST_F(ReplaceScript, ATermDuringTheProofRestoresTheOldBundleAndStartsNothing) {
  struct Case {
    const char* name;
    std::string newProgram;
    bool claims;  // the signal comes once it has claimed the lock
  };
  const Case cases[] = {
      {"before the new build claims the lock", "exec sleep 30", false},
      {"in the settle time", claims(30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopStarted();
    stage();
    fs::remove(lock());
    startsAs(installed(), oldStarts(), "exit 0");
    startsAs(staged(), newStarts(), c.newProgram);
    const std::string oldInfo = buildAt(installed());
    const std::string newInfo = buildAt(staged());
    testkit::Background script("/bin/bash", scriptArguments(endedPid(), 1, 20, 20), scriptEnvironment());
    ASSERT_TRUE(testkit::eventually([&] { return c.claims ? newBuildClaimed() : fs::exists(newStarts()); }, 10s));
    script.signal(SIGTERM);
    const auto ended = script.wait(15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_status, 143) << ended->err;
    EXPECT_EQ(replacementError(), QStringLiteral("relaunch_failed"));
    expectOldInstalled(oldInfo, newInfo);
    EXPECT_TRUE(testkit::eventually([&] { return !runs(firstStart(newStarts())); }, 5s));
    expectNoStartOf({oldStarts()});
  }
}

// Time asleep is no waiting time: the clock moved on by a minute at once, as
// a lid closed and opened again moves it, neither ends the wait for the app's
// quit nor the new build's claim, nor the settle time (a build that ends in
// it still fails).
TEST_F(ReplaceScript, TimeAsleepCountsForNoWait) {
  struct Case {
    const char* name;
    int appEndsIn;  // seconds; 0: ended already
    int quitWait;
    std::string newProgram;
    int relaunchWait;
    int settle;
    // The clock moves on a second after this holds.
    std::function<bool()> inTheWait;
    const char* code;  // none: installed
  };
  const Case cases[] = {
      {"in the wait for the app's quit", 3, 6, claims(15), 5, 2, [] { return true; }, nullptr},
      {"in the wait for the claim", 0, 1, "sleep 3; " + claims(15), 6, 2, [this] { return fs::exists(newStarts()); },
       nullptr},
      {"in the settle time", 0, 1, claims(4), 5, 8, [this] { return newBuildClaimed(); }, "relaunch_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopStarted();
    stage();
    fs::remove(lock());
    MovableClock clock(home() / "uptime");
    ASSERT_EQ(rewriteScript("/proc/uptime", clock.file().string()), 1);
    startsAs(installed(), oldStarts(), "exit 0");
    startsAs(staged(), newStarts(), c.newProgram);
    const std::string oldInfo = buildAt(installed());
    const std::string newInfo = buildAt(staged());
    const pid_t app = c.appEndsIn > 0 ? endingIn(c.appEndsIn) : endedPid();
    testkit::Background script("/bin/bash", scriptArguments(app, c.quitWait, c.relaunchWait, c.settle),
                               scriptEnvironment());
    ASSERT_TRUE(testkit::eventually(c.inTheWait, 10s));
    std::this_thread::sleep_for(1s);
    clock.moveOn(60s);
    const auto ended = script.wait(30s);
    ASSERT_TRUE(ended);
    if (c.code == nullptr) {
      EXPECT_EQ(ended->exit_status, 0) << ended->err;
      EXPECT_EQ(replacementError(), std::nullopt);
      EXPECT_EQ(buildAt(installed()), newInfo);
    } else {
      EXPECT_EQ(ended->exit_status, 1) << ended->err;
      EXPECT_EQ(replacementError(), QString::fromLatin1(c.code));
      expectOldInstalled(oldInfo, newInfo);
    }
  }
}

// An app whose agent takes its time to stop (longer than the script waited
// before) is waited for: the update completes and the new build runs.
TEST_F(ReplaceScript, AnAppThatTakesAWhileToQuitIsWaitedFor) {
  const std::string newInfo = buildAt(staged());
  const testkit::RunResult result = runScript(endingIn(3), 8);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(buildAt(installed()), newInfo);
  EXPECT_TRUE(started(newStarts()));
  EXPECT_EQ(replacementError(), std::nullopt);
}

// The swap is done once the new build has claimed the socket: the work folder
// and the old bundle are gone and the new build runs.
TEST_F(ReplaceScript, ASwapRemovesTheWorkFolderAndTheOldBundle) {
  const std::string newInfo = buildAt(staged());
  const testkit::RunResult result = runScript(endedPid());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(buildAt(installed()), newInfo);
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_EQ(replacementError(), std::nullopt);
  std::ifstream pids(newStarts().string() + ".pid");
  pid_t pid = 0;
  ASSERT_TRUE(pids >> pid);
  EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace replace_script_test
