// One app per user and home: a later start hands its link over and exits.
#include "app/platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using Claim = platform::SingleInstance::Claim;

// A later start runs in its own process; a thread of its own stands for it
// here, so the running instance's event loop can answer meanwhile.
std::future<Claim> start_later(const QString& home, const QUrl& url, QString* failure = nullptr) {
  // home and url are copied into the lambda because the thread may run after the caller's
  // arguments are gone. `failure`, if given, must outlive the future. It is written before the
  // claim is returned, so it is complete once get() returns.
  return std::async(std::launch::async, [home, url, failure] {
    platform::SingleInstance later(home);
    const Claim claim = later.claim(url);
    if (failure) *failure = later.failure();
    return claim;
  });
}

// Polls instead of calling get() because qWaitFor keeps running this thread's event loop, and that
// is what lets a SingleInstance living here accept and answer the later start. A blocking get()
// would leave it unanswered. The timeout exceeds the later start's own patience, so even a busy
// result arrives in time.
Claim wait_for(std::future<Claim>& claim) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              platform::SingleInstance::kPatienceMs + 5000));
  return claim.get();
}

sockaddr_un address_of(const QString& path) {
  // Zero-initialised, so the copied path stays NUL-terminated as long as it is shorter than
  // sun_path. memcpy copies name.size() bytes, without a terminator of its own.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  std::memcpy(address.sun_path, name.constData(), name.size());
  return address;
}

// A socket bound at `path` by this process: listening (connections queue
// up, nobody answers), or closed at once (the file an ended program leaves).
int bind_socket(const QString& path, bool listening) {
  // bind creates the socket file. close does not remove it, so the non-listening variant leaves a
  // file that refuses connections. The backlog of 4 lets connections queue while nothing accepts
  // them.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  EXPECT_EQ(bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  if (listening) {
    EXPECT_EQ(listen(socket, 4), 0);
    return socket;
  }
  close(socket);
  // The return value is -1 when the socket was closed. Callers that asked for that ignore it.
  return -1;
}

// A connection of this process to `path`, -1 when it cannot be made.
int connect_to(const QString& path) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  // A refused or failed connect closes the descriptor, so the caller only ever owns a connected
  // socket.
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(socket);
    return -1;
  }
  return socket;
}

// Whether the other end has closed `socket` (what it sent is read and dropped).
bool closed_by_peer(int socket) {
  char buffer[256];
  for (;;) {
    // MSG_DONTWAIT keeps the check from blocking. Data is read and dropped until recv reports an
    // orderly close (0) or a reset, which mean closed, or any other error such as "would block",
    // which means still open.
    const ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

QByteArray contents_of(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

void write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

mode_t mode_of(const QString& path) {
  struct stat status {};
  EXPECT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type bits
  // so the result compares against plain modes like 0700.
  return status.st_mode & 07777;
}

// The home's own folder, as the app makes it.
void make_run_folder(const QString& home) {
  const QString folder = home + QStringLiteral("/.tidewick-run");
  // The assertion fails if the folder already exists. The umask can only remove bits from 0700,
  // never add any.
  ASSERT_EQ(mkdir(QFile::encodeName(folder).constData(), 0700), 0) << folder.toStdString() << ": " << strerror(errno);
}

// The processes the system's table of locks shows holding the flock of the
// file at `path`: "1: FLOCK ADVISORY WRITE 1234 fe:00:5678 0 EOF", a waiter
// with "->" after the number.
std::vector<qint64> flock_holders(const QString& path) {
  // Matches by device and inode because /proc/locks identifies files that way, not by path. This
  // is why the file is stat'ed first and must exist.
  struct stat file {};
  EXPECT_EQ(stat(QFile::encodeName(path).constData(), &file), 0) << path.toStdString();
  std::vector<qint64> holders;
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access;
    qint64 pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    char colon = 0;
    // Device numbers are read in hex and the inode in decimal. `colon` swallows each ':'
    // separator. On a waiter line, "->" lands in `kind`, so the FLOCK check skips it and only
    // holders are returned.
    fields >> number >> kind >> advisory >> access >> pid >> std::hex >> major_number >> colon >> minor_number >>
        colon >> std::dec >> inode;
    if (fields && kind == "FLOCK" && makedev(major_number, minor_number) == file.st_dev && inode == file.st_ino)
      holders.push_back(pid);
  }
  return holders;
}

// The instance stand-in started as the app of `home`, with the runtime folder
// given (none: unset) and its log's lines alone on standard error.
void start_standin(QProcess& standin, const QString& home, const std::optional<QString>& runtime,
                   const QStringList& arguments) {
  // Starts from this process's whole environment so the program finds everything else it needs.
  // Only HOME and the runtime folder are changed. The message pattern strips Qt's decoration, so
  // standard error carries bare messages that can be compared line by line.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HOME"), home);
  if (runtime)
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), *runtime);
  else
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{message}"));
  standin.setProcessEnvironment(environment);
  standin.start(QStringLiteral(TIDEWICK_TEST_INSTANCE_STANDIN), arguments);
}

// The instance's log lines while one lives.
class InstanceLog {
 public:
  // Qt's message handler is process-wide and takes a plain function pointer, so the kept lines
  // must be static, not members. The previous handler is saved so the destructor can put it back.
  InstanceLog() { previous_ = qInstallMessageHandler(&InstanceLog::keep); }
  ~InstanceLog() {
    qInstallMessageHandler(previous_);
    const std::lock_guard guard(mutex());
    // Cleared so the next InstanceLog starts empty. Two living at once would share one list.
    kept().clear();
  }
  InstanceLog(const InstanceLog&) = delete;
  InstanceLog& operator=(const InstanceLog&) = delete;

  QStringList lines() const {
    const std::lock_guard guard(mutex());
    return kept();
  }

 private:
  // Locked because messages may come from threads started by start_later while the test thread
  // reads lines().
  static std::mutex& mutex() {
    static std::mutex shared;
    return shared;
  }
  static QStringList& kept() {
    static QStringList shared;
    return shared;
  }
  static void keep(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Only warnings from the instance's logging category are kept. Every other message is dropped,
    // not passed on, while an InstanceLog lives.
    if (type != QtWarningMsg || qstrcmp(context.category, "com.corviworks.tidewick.instance") != 0) return;
    const std::lock_guard guard(mutex());
    kept().push_back(message);
  }
  QtMessageHandler previous_ = nullptr;
};

// Each test has a runtime folder of its own (or none) and restores the caller's.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves unset apart from set-but-empty, so TearDown restores exactly what the caller had.
    saved_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") ? std::optional(qgetenv("XDG_RUNTIME_DIR")) : std::nullopt;
    ASSERT_TRUE(runtime_.isValid());
    // Every test starts with a private runtime folder of its own. Tests that change the variable
    // rely on TearDown to undo it.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
  }
  void TearDown() override {
    if (saved_)
      qputenv("XDG_RUNTIME_DIR", *saved_);
    else
      qunsetenv("XDG_RUNTIME_DIR");
  }

  // A home folder of its own, made in a temporary folder.
  QString home(const QString& name) {
    EXPECT_TRUE(homes_.isValid());
    const QString path = homes_.filePath(name);
    // mkpath also succeeds if the folder already exists, so calling twice with the same name
    // returns the same home.
    EXPECT_TRUE(QDir().mkpath(path)) << path.toStdString();
    return path;
  }

  QTemporaryDir runtime_;  // mode 0700
  // Kept separate from runtime_, so no home lies inside the runtime folder.
  QTemporaryDir homes_;
  std::optional<QByteArray> saved_;
};

}  // namespace

TEST_F(SingleInstance, ALaterStartHandsItsLinkOrItsPlainStartToTheRunningOne) {
  const QString home = this->home(QStringLiteral("someone"));
  // The running instance lives on this thread. Only wait_for's event loop lets it answer the later
  // starts.
  platform::SingleInstance running(home);
  ASSERT_EQ(running.claim(QUrl()), Claim::first);
  QSignalSpy spy(&running, &platform::SingleInstance::startedAgain);

  const QUrl link(QStringLiteral("tidewick://pair?code=AB12-CD34&cloud=https://127.0.0.1:8443"));
  auto with_link = start_later(home, link);
  EXPECT_EQ(wait_for(with_link), Claim::handedOver);
  auto plain = start_later(home, QUrl());
  EXPECT_EQ(wait_for(plain), Claim::handedOver);

  // One startedAgain per hand-over, in order: the link as sent, then an empty URL for the plain
  // start.
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[0][0].toUrl(), link);
  EXPECT_TRUE(spy[1][0].toUrl().isEmpty());
}

// Each start of the same user and home may see another runtime folder (su
// leaves root's, cron none, another session its own); whichever came first,
// a later one finds the running app and hands its link over.
TEST_F(SingleInstance, ALaterStartHandsOverWhateverRuntimeFolderEachStartSees) {
  QTemporaryDir other;
  QTemporaryDir open;
  ASSERT_TRUE(other.isValid() && open.isValid());
  // Open to others, so the socket must not be placed there and falls back to the home's folder.
  ASSERT_EQ(chmod(QFile::encodeName(open.path()).constData(), 0755), 0);
  const struct Kind {
    const char* name;
    std::optional<QString> runtime;  // none: unset
    bool holds_socket;               // else the socket is in the home's folder
  } kinds[] = {
      {"private", runtime_.path(), true},
      {"open to others", open.path(), false},
      {"unset", std::nullopt, false},
      {"another private one", other.path(), true},
  };
  int pair = 0;
  // Every ordered pair of distinct kinds, 4 × 3 = 12. Each pair gets a home of its own, pair-1 to
  // pair-12, so no pair meets another's lock.
  for (const Kind& first : kinds) {
    for (const Kind& then : kinds) {
      if (&first == &then) continue;
      SCOPED_TRACE(testing::Message() << first.name << ", then " << then.name);
      const QString home = this->home(QStringLiteral("pair-%1").arg(++pair));
      const QString lock = platform::singleInstanceLock(home);
      QProcess running;
      start_standin(running, home, first.runtime, {QStringLiteral("60")});
      ASSERT_TRUE(running.waitForStarted());
      // The lock file holds the pid line, then the socket path line. Two newlines after this pid
      // means both lines are complete.
      const QByteArray pid = QByteArray::number(running.processId()) + '\n';
      // Up once its lock file names it and its socket.
      QByteArray written;
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            // The file may be read mid-write, so it is polled until both lines are there.
            written = QFileInfo::exists(lock) ? contents_of(lock) : QByteArray();
            return written.startsWith(pid) && written.count('\n') == 2;
          },
          5000))
          << running.readAllStandardError().toStdString();
      // Drops the pid line and the trailing newline, leaving the socket path: "1234\n/x/s\n" gives
      // "/x/s".
      const QString socket = QFile::decodeName(written.mid(pid.size()).chopped(1));
      EXPECT_EQ(QFileInfo(socket).path(),
                first.holds_socket ? *first.runtime : home + QStringLiteral("/.tidewick-run"));

      const QByteArray link = "tidewick://pair?code=PAIR-" + QByteArray::number(pair);
      QProcess later;
      start_standin(later, home, then.runtime, {QStringLiteral("60"), QString::fromLatin1(link)});
      // The later start is given the link as its second argument. It must end on its own, within
      // its patience plus slack, with exit code 0 for a hand-over.
      ASSERT_TRUE(later.waitForFinished(platform::SingleInstance::kPatienceMs + 5000));
      EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
      QByteArray received;
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            // The running program prints what it receives on standard output. Output is
            // accumulated because the line may arrive across several reads.
            received += running.readAllStandardOutput();
            return received.contains(link + '\n');
          },
          5000))
          << received.toStdString();
      EXPECT_EQ(running.state(), QProcess::Running);
      // The later start must not still hold, or leave behind, a flock on the lock file: only the
      // running program does.
      EXPECT_EQ(flock_holders(lock), std::vector<qint64>{running.processId()});
      running.kill();
      running.waitForFinished();
    }
  }
}

TEST_F(SingleInstance, InstancesWithDifferentHomesNeverMeet) {
  platform::SingleInstance first(home(QStringLiteral("one")));
  platform::SingleInstance second(home(QStringLiteral("two")));
  EXPECT_NE(first.socketPath(), second.socketPath());
  EXPECT_EQ(first.claim(QUrl()), Claim::first);
  EXPECT_EQ(second.claim(QUrl()), Claim::first);
}

TEST_F(SingleInstance, TheRunningOneAnswersALinkOverTheLimitWithARefusal) {
  const QString home = this->home(QStringLiteral("long-links"));
  platform::SingleInstance running(home);
  ASSERT_EQ(running.claim(QUrl()), Claim::first);
  QSignalSpy spy(&running, &platform::SingleInstance::startedAgain);

  const QByteArray prefix = "tidewick://pair?code=";
  const struct {
    qsizetype length;
    Claim claim;
  } cases[] = {
      {platform::SingleInstance::kLongestLink, Claim::handedOver},
      {platform::SingleInstance::kLongestLink + 1, Claim::refused},
      {70'000, Claim::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The length counts the whole encoded URL. The 21-byte prefix is followed by c.length − 21
    // 'A's, so 70,000 gives 69,979. 'A' needs no escaping, which the next line checks.
    const QUrl link = QUrl::fromEncoded(prefix + QByteArray(c.length - prefix.size(), 'A'));
    ASSERT_EQ(link.toEncoded().size(), c.length);
    QString failure;
    auto later = start_later(home, link, &failure);
    EXPECT_EQ(wait_for(later), c.claim);
    // The refusal text names 8192 bytes.
    if (c.claim == Claim::refused) {
      EXPECT_EQ(failure,
                QStringLiteral("Tidewick is already running and refused the link: it is longer than 8192 bytes."));
    } else {
      EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
  }
  // Only the link within the limit arrived, and the running one still listens.
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].toUrl().toEncoded().size(), platform::SingleInstance::kLongestLink);
  auto plain = start_later(home, QUrl());
  EXPECT_EQ(wait_for(plain), Claim::handedOver);
}

TEST_F(SingleInstance, ASocketFileNobodyListensOnIsTakenOver) {
  // false leaves an ordinary file at the socket's path; true leaves a bound and closed socket that
  // refuses connections. Either way, claim must take the path over and listen, so a later start
  // hands over.
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "a socket left by an ended instance" : "a plain file");
    const QString home = this->home(socket ? QStringLiteral("ended") : QStringLiteral("crashed"));
    platform::SingleInstance instance(home);
    if (socket) {
      bind_socket(instance.socketPath(), false);
    } else {
      QFile left(instance.socketPath());
      ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(instance.claim(QUrl()), Claim::first);
    auto later = start_later(home, QUrl());
    EXPECT_EQ(wait_for(later), Claim::handedOver);
  }
}

TEST_F(SingleInstance, ASocketThatTakesConnectionsIsNeverTakenOverThoughNobodyAnswers) {
  const QString home = this->home(QStringLiteral("silent"));
  platform::SingleInstance later(home);
  // Connections queue on this listener but are never read or answered.
  const int listener = bind_socket(later.socketPath(), true);

  QElapsedTimer waited;
  waited.start();
  EXPECT_EQ(later.claim(QUrl(QStringLiteral("tidewick://review"))), Claim::busy);
  // The claim must wait out its full patience before giving up on a socket that accepts
  // connections. The 100 ms tolerance absorbs timer granularity.
  EXPECT_GE(waited.elapsed(), platform::SingleInstance::kPatienceMs - 100);
  EXPECT_EQ(later.failure(), QStringLiteral("Tidewick is already running but did not answer within 10 s."));

  // Still the listener's socket: a connection reaches it.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(later.socketPath());
  EXPECT_EQ(connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  close(probe);
  close(listener);
}

TEST_F(SingleInstance, ABusyRunningInstanceKeepsItsSocketAndTheLaterStartEndsWithoutStarting) {
  const QString home = this->home(QStringLiteral("busy"));
  platform::SingleInstance running(home);
  ASSERT_EQ(running.claim(QUrl()), Claim::first);
  QSignalSpy spy(&running, &platform::SingleInstance::startedAgain);

  // The running one handles no events while the later start waits for it.
  QString failure;
  // get() blocks this thread without running its event loop, so the running instance cannot
  // answer. The pid in the message is this process's, because the running instance here wrote it
  // into the lock file.
  EXPECT_EQ(start_later(home, QUrl(QStringLiteral("tidewick://review")), &failure).get(), Claim::busy);
  EXPECT_EQ(failure, QStringLiteral("Tidewick cannot start: the program with pid %1 holds its lock file %2 and "
                                    "does not answer.")
                         .arg(getpid())
                         .arg(running.lockPath()));
  EXPECT_TRUE(QFile::exists(running.socketPath()));

  // Back at work, it answers the next start.
  const QUrl link(QStringLiteral("tidewick://pair?code=LATER"));
  // Once wait_for runs the loop again, the running instance answers. The last emission is checked
  // because the earlier timed-out start's connection may also be read by then.
  auto again = start_later(home, link);
  EXPECT_EQ(wait_for(again), Claim::handedOver);
  ASSERT_FALSE(spy.isEmpty());
  EXPECT_EQ(spy.last()[0].toUrl(), link);
}

TEST_F(SingleInstance, AStartWaitsWhileAnotherInstanceHoldsTheLockAndNothingListensYet) {
  // Another instance between taking its lock and listening (with what it has
  // written so far), or an earlier build between taking the lock beside the
  // socket and listening; it ends after a second.
  const QByteArray pid = QByteArray::number(getpid()) + '\n';
  const QString elsewhere = runtime_.filePath(QStringLiteral("elsewhere"));
  const struct {
    const char* name;
    bool beside_socket;
    QByteArray written;
  } cases[] = {
      {"nothing written yet", false, ""},
      {"its pid only", false, pid},
      {"a socket nobody listens on yet", false, pid + QFile::encodeName(elsewhere) + '\n'},
      {"an earlier build, beside the socket", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString home = this->home(QStringLiteral("starting-%1").arg(++n));
    platform::SingleInstance later(home);
    // The "earlier build" case locks the file beside the socket instead of the home's lock file.
    // Only the latter needs the home's folder made first.
    const QString path = c.beside_socket ? later.socketPath() + QStringLiteral(".lock") : later.lockPath();
    if (!c.beside_socket) make_run_folder(home);
    write_file(path, c.written);
    // flock belongs to the open file description. SingleInstance's own open of the same file in
    // this same process therefore conflicts and must wait until this descriptor is closed.
    const int lock = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    auto released = std::async(std::launch::async, [lock] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Closing the only descriptor releases the flock after about a second.
      close(lock);
    });

    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(later.claim(QUrl()), Claim::first) << later.failure().toStdString();
    // At least 900 ms shows the claim waited for the lock rather than taking over a file whose
    // holder was not listening.
    EXPECT_GE(waited.elapsed(), 900);
    // Joined before the next case, so this case's descriptor is closed first.
    released.get();
  }
}

TEST_F(SingleInstance, TheSocketLivesOnlyInAFolderOfThisUserAlone) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString socket = platform::singleInstanceSocket(home.path());
  ASSERT_EQ(QFileInfo(socket).path(), runtime_.path());
  const QString fallback = home.path() + QStringLiteral("/.tidewick-run");
  const QByteArray runtime = QFile::encodeName(runtime_.path());

  // The runtime folder open to others, or another user's (only root can
  // make one here): the home's folder instead, and a file in it stays.
  write_file(socket, {});
  struct Case {
    const char* name;
    mode_t mode;
    bool others;
    QString why;
  };
  std::vector<Case> cases = {{"open to others", 0755, false, QStringLiteral("may be used by others (mode 0755)")}};
  if (getuid() == 0) cases.push_back({"another user's", 0700, true, QStringLiteral("is not this user's")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(runtime.constData(), c.mode), 0);
    if (c.others) {
      // Root-only: gives the folder to an id that is not root's, making it another user's.
      ASSERT_EQ(chown(runtime.constData(), 65534, 65534), 0);
    }
    std::unique_ptr<platform::SingleInstance> running;
    {
      // Scoped around construction alone: the passed-over folder is reported once, by the
      // constructor, as a single warning.
      const InstanceLog log;
      running = std::make_unique<platform::SingleInstance>(home.path());
      EXPECT_EQ(log.lines(), QStringList{QStringLiteral("The runtime folder %1 %2; the socket is %3 instead.")
                                             .arg(runtime_.path(), c.why, running->socketPath())});
    }
    EXPECT_EQ(QFileInfo(running->socketPath()).path(), fallback);
    EXPECT_EQ(running->claim(QUrl()), Claim::first);
    // The home's folder is made private even though the runtime folder was not.
    EXPECT_EQ(mode_of(fallback), 0700u);
    auto later = start_later(home.path(), QUrl());
    EXPECT_EQ(wait_for(later), Claim::handedOver);
    EXPECT_TRUE(QFile::exists(socket));
    if (c.others) {
      // Gives the folder back to root, so the next step sees it as this user's again.
      ASSERT_EQ(chown(runtime.constData(), 0, 0), 0);
    }
  }

  // The home's folder open to others as well: refused.
  ASSERT_EQ(chmod(runtime.constData(), 0755), 0);
  // With both folders open to others there is nowhere left for the socket. The claim fails, and
  // the failure names the home's folder.
  ASSERT_EQ(chmod(QFile::encodeName(fallback).constData(), 0755), 0);
  platform::SingleInstance open_folder(home.path());
  EXPECT_EQ(open_folder.claim(QUrl()), Claim::failed);
  EXPECT_EQ(open_folder.failure(),
            QStringLiteral("Tidewick cannot start: the folder %1 must be a folder of this user that no one else may "
                           "use (mode 0700). It may be used by others (mode 0755).")
                .arg(fallback));
  EXPECT_TRUE(QFile::exists(socket));

  // Another user's file under the socket's name, in a folder of this user's
  // (the home's folder, which holds the lock file, is private again).
  ASSERT_EQ(chmod(runtime.constData(), 0700), 0);
  ASSERT_EQ(chmod(QFile::encodeName(fallback).constData(), 0700), 0);
  if (getuid() == 0) {
    // A socket-named file owned by another user in a private folder is neither replaced nor
    // removed. The claim fails instead.
    ASSERT_EQ(chown(QFile::encodeName(socket).constData(), 65534, 65534), 0);
    platform::SingleInstance beside(home.path());
    EXPECT_EQ(beside.claim(QUrl()), Claim::failed);
    EXPECT_EQ(beside.failure(), QStringLiteral("Tidewick cannot start: %1 is another user's socket.").arg(socket));
    EXPECT_TRUE(QFile::exists(socket));
  }
}

TEST_F(SingleInstance, WithoutARuntimeFolderTheAppMakesAPrivateFolderInTheHome) {
  const QString missing = runtime_.path() + QStringLiteral("/gone");
  // Unset, then set to a folder that does not exist. Both fall back to the home's folder.
  for (const std::optional<QString>& runtime : {std::optional<QString>(), std::optional(missing)}) {
    SCOPED_TRACE(runtime.value_or(QStringLiteral("(unset)")).toStdString());
    if (runtime)
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*runtime));
    else
      qunsetenv("XDG_RUNTIME_DIR");
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString folder = home.path() + QStringLiteral("/.tidewick-run");

    platform::SingleInstance running(home.path());
    EXPECT_EQ(QFileInfo(running.socketPath()).path(), folder);
    ASSERT_EQ(running.claim(QUrl()), Claim::first);
    EXPECT_EQ(mode_of(folder), 0700u);
    auto later = start_later(home.path(), QUrl());
    EXPECT_EQ(wait_for(later), Claim::handedOver);
    // The runtime folder the session should have made is not made here.
    EXPECT_FALSE(QFileInfo::exists(missing));
  }

  // One made open to others is not used.
  qunsetenv("XDG_RUNTIME_DIR");
  QTemporaryDir other;
  // A pre-made run folder that is open to others is refused, not repaired by changing its mode.
  ASSERT_TRUE(QDir(other.path()).mkdir(QStringLiteral(".tidewick-run")));
  ASSERT_EQ(chmod(QFile::encodeName(other.path() + QStringLiteral("/.tidewick-run")).constData(), 0755), 0);
  platform::SingleInstance open_folder(other.path());
  EXPECT_EQ(open_folder.claim(QUrl()), Claim::failed);
}

TEST_F(SingleInstance, TheSocketsPathNamesTheUserAndTheHomeAndFitsASocketAddress) {
  const QString home = QStringLiteral("/home/someone");
  const QString fallback = home + QStringLiteral("/.tidewick-run");
  const QString name = QStringLiteral("tidewick-%1-").arg(getuid());
  // "/tmp/" plus 100 characters is already 105 bytes, so with the file name added it cannot fit in
  // a socket address.
  const QString long_folder = QStringLiteral("/tmp/") + QString(100, QLatin1Char('r'));
  const QString missing = runtime_.path() + QStringLiteral("/missing");
  const QString open = runtime_.path() + QStringLiteral("/open");
  const QString others = runtime_.path() + QStringLiteral("/others");
  const QString file = runtime_.path() + QStringLiteral("/file");
  ASSERT_TRUE(QDir(runtime_.path()).mkdir(QStringLiteral("open")));
  ASSERT_EQ(chmod(QFile::encodeName(open).constData(), 0755), 0);
  write_file(file, {});
  struct Case {
    std::optional<QString> runtime;
    QString folder;
    QString passed_over;  // empty: nothing to tell
  };
  std::vector<Case> cases = {
      {runtime_.path(), runtime_.path(), {}},
      {std::nullopt, fallback, {}},
      {QString(), fallback, {}},
      {QStringLiteral("relative/run"), fallback, QStringLiteral("relative/run is not an absolute path")},
      {missing, fallback, missing + QStringLiteral(" does not exist")},
      {long_folder, fallback, long_folder + QStringLiteral(" is too long for a socket address")},
      {open, fallback, open + QStringLiteral(" may be used by others (mode 0755)")},
      {file, fallback, file + QStringLiteral(" is not a folder")},
  };
  // Another user's folder (only root can make one here).
  if (getuid() == 0) {
    ASSERT_TRUE(QDir(runtime_.path()).mkdir(QStringLiteral("others")));
    ASSERT_EQ(chmod(QFile::encodeName(others).constData(), 0700), 0);
    ASSERT_EQ(chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
    cases.push_back({others, fallback, others + QStringLiteral(" is not this user's")});
  }
  // The lock file is the home's whatever the runtime folder, and never the
  // file beside a socket in the home's folder.
  const QString lock = platform::singleInstanceLock(home);
  EXPECT_EQ(QFileInfo(lock).path(), fallback);
  EXPECT_TRUE(QFileInfo(lock).fileName().startsWith(name)) << lock.toStdString();
  // A trailing slash on the home gives the same lock, and a different home gives a different one.
  EXPECT_EQ(lock, platform::singleInstanceLock(home + QStringLiteral("/")));
  EXPECT_NE(lock, platform::singleInstanceLock(QStringLiteral("/home/someone-else")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or(QStringLiteral("(none)")).toStdString());
    if (c.runtime)
      qputenv("XDG_RUNTIME_DIR", c.runtime->toUtf8());
    else
      qunsetenv("XDG_RUNTIME_DIR");
    QString passed_over;
    const QString path = platform::singleInstanceSocket(home, &passed_over);
    EXPECT_EQ(QFileInfo(path).path(), c.folder);
    EXPECT_EQ(passed_over, c.passed_over);
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(name)) << path.toStdString();
    // sun_path holds 108 bytes on Linux. Staying below that leaves room for the terminating NUL.
    EXPECT_LT(path.toUtf8().size(), 108);
    EXPECT_EQ(path, platform::singleInstanceSocket(home + QStringLiteral("/")));
    EXPECT_NE(path, platform::singleInstanceSocket(QStringLiteral("/home/someone-else")));
    EXPECT_EQ(platform::singleInstanceLock(home), lock);
    // The lock file is never the socket's ".lock" neighbour, which the lock-beside-socket files
    // use.
    EXPECT_NE(path + QStringLiteral(".lock"), lock);
  }
  EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(SingleInstance, TheRunningOneWritesItsPidIntoTheLockFileAndLaterStartsLeaveIt) {
  const QByteArray pid = QByteArray::number(getpid()) + '\n';
  // None yet, or one an ended instance with a longer pid left.
  for (const std::optional<QByteArray>& left : {std::optional<QByteArray>(), std::optional<QByteArray>("4194303\nx")}) {
    SCOPED_TRACE(left ? "left by an ended instance" : "none yet");
    const QString home = this->home(left ? QStringLiteral("pid-left") : QStringLiteral("pid-new"));
    platform::SingleInstance running(home);
    // The lock file, and the one beside the socket that earlier builds' updates read.
    const struct {
      QString path;
      QByteArray written;
    } files[] = {
        {running.lockPath(), pid + QFile::encodeName(running.socketPath()) + '\n'},
        {running.socketPath() + QStringLiteral(".lock"), pid},
    };
    if (left) {
      make_run_folder(home);
      for (const auto& file : files) {
        write_file(file.path, *left);
        ASSERT_EQ(chmod(QFile::encodeName(file.path).constData(), 0600), 0);
      }
    }
    ASSERT_EQ(running.claim(QUrl()), Claim::first);
    for (const auto& file : files) {
      SCOPED_TRACE(file.path.toStdString());
      EXPECT_EQ(contents_of(file.path), file.written);
      // A left file's mode is checked too, since it was set to 0600 before the claim.
      EXPECT_EQ(mode_of(file.path), 0600u);
      EXPECT_EQ(flock_holders(file.path), std::vector<qint64>{getpid()});
    }

    auto later = start_later(home, QUrl());
    EXPECT_EQ(wait_for(later), Claim::handedOver);
    // A start that hands over rewrites neither file.
    for (const auto& file : files) EXPECT_EQ(contents_of(file.path), file.written);
  }
}

TEST_F(SingleInstance, TheAppStartsThoughItsPidCannotBeWrittenIntoTheLockFile) {
  const QByteArray pid = QByteArray::number(getpid()) + '\n';
  // More than 2 bytes guarantees that the 2-byte limit cuts the pid short: "12345\n" is 6 bytes.
  ASSERT_GT(pid.size(), 2);
  // A file size limit stands for a full disk: nothing, or only part of the
  // pid, fits; an ended instance's pid was there before. The limit is set
  // around the claim in this process, or on a whole start of the app, which
  // the refused write must not end.
  const struct {
    rlim_t limit;
    int error;
    bool whole_process;
  } cases[] = {{0, EFBIG, false}, {2, ENOSPC, false}, {0, EFBIG, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << (c.whole_process ? ", a whole process" : ""));
    const QString home = this->home(QStringLiteral("pid-unwritten-%1-%2").arg(c.limit).arg(c.whole_process));
    const QString lock = platform::singleInstanceLock(home);
    const QString beside = platform::singleInstanceSocket(home) + QStringLiteral(".lock");
    make_run_folder(home);
    QStringList logged;
    for (const QString& path : {lock, beside}) {
      write_file(path, "4194303\n");
      logged.push_back(QStringLiteral("The pid is not written into the lock file %1: %2")
                           .arg(path, QString::fromLocal8Bit(strerror(c.error))));
    }
    std::unique_ptr<platform::SingleInstance> running;
    QProcess standin;
    qint64 holder = getpid();
    if (c.whole_process) {
      const rlim_t most = c.limit;
      // Runs in the child before exec. It lowers only the soft limit and restores SIGXFSZ's
      // default action, which would end the process on a write past the limit unless the program
      // itself avoids that. The check that it is still running catches this.
      standin.setChildProcessModifier([most] {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = most;
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_DFL);
      });
      start_standin(standin, home, runtime_.path(), {QStringLiteral("60")});
      QByteArray told;
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            told += standin.readAllStandardError();
            // Waits for as many lines as are expected, or for the process to end, whichever comes
            // first.
            return told.count('\n') >= logged.size() || standin.state() == QProcess::NotRunning;
          },
          5000));
      ASSERT_EQ(standin.state(), QProcess::Running)
          << "ended with " << standin.exitCode() << (standin.exitStatus() == QProcess::CrashExit ? " (a signal)" : "")
          << ": " << told.toStdString();
      EXPECT_EQ(QString::fromLocal8Bit(told).split(QLatin1Char('\n'), Qt::SkipEmptyParts), logged);
      holder = standin.processId();
    } else {
      running = std::make_unique<platform::SingleInstance>(home);
      rlimit limit{};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
      // Only the soft limit is lowered. The hard limit is kept, so the old limit can be set again
      // afterwards.
      const rlimit unwritable{c.limit, limit.rlim_max};
      const InstanceLog log;
      // SIGXFSZ is ignored during the in-process claim, so a write past the limit fails with an
      // error instead of ending the test process.
      const auto signal_was = std::signal(SIGXFSZ, SIG_IGN);
      const bool limited = setrlimit(RLIMIT_FSIZE, &unwritable) == 0;
      const Claim claim = running->claim(QUrl());
      const bool restored = setrlimit(RLIMIT_FSIZE, &limit) == 0;
      std::signal(SIGXFSZ, signal_was);
      // Asserted only after both the limit and the signal are restored, so a failure never leaves
      // them changed.
      ASSERT_TRUE(limited && restored);
      ASSERT_EQ(claim, Claim::first) << running->failure().toStdString();
      EXPECT_EQ(log.lines(), logged);
    }

    for (const QString& path : {lock, beside}) {
      SCOPED_TRACE(path.toStdString());
      // Both files end empty: neither the old pid nor part of the new one remains, yet the flock
      // is still taken.
      EXPECT_EQ(contents_of(path), QByteArray());
      EXPECT_EQ(flock_holders(path), std::vector<qint64>{holder});
    }
    auto later = start_later(home, QUrl());
    EXPECT_EQ(wait_for(later), Claim::handedOver);
    EXPECT_EQ(contents_of(lock), QByteArray());
    if (c.whole_process) {
      standin.kill();
      standin.waitForFinished();
    }
  }
}

TEST_F(SingleInstance, AStoppedInstanceIsNamedByThePidItWroteIntoItsLockFile) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcess standin;
  start_standin(standin, home.path(), runtime_.path(), {QStringLiteral("60")});
  ASSERT_TRUE(standin.waitForStarted());
  const QString socket = platform::singleInstanceSocket(home.path());
  const QString lock = platform::singleInstanceLock(home.path());
  const QByteArray pid = QByteArray::number(standin.processId()) + '\n' + QFile::encodeName(socket) + '\n';
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(lock) && contents_of(lock) == pid; }, 5000));

  // A stopped process keeps its lock and its socket. Connections queue but are never answered, so
  // the later start ends busy and names the pid found in the lock file.
  ASSERT_EQ(::kill(static_cast<pid_t>(standin.processId()), SIGSTOP), 0);
  platform::SingleInstance later(home.path());
  EXPECT_EQ(later.claim(QUrl()), Claim::busy);
  EXPECT_EQ(later.failure(),
            QStringLiteral("Tidewick cannot start: the program with pid %1 holds its lock file %2 and does not answer.")
                .arg(standin.processId())
                .arg(lock));
  // A busy start leaves the lock file exactly as the running program wrote it.
  EXPECT_EQ(contents_of(lock), pid);
  ::kill(static_cast<pid_t>(standin.processId()), SIGCONT);
  standin.kill();
  standin.waitForFinished();
}

TEST_F(SingleInstance, AProgramThatHoldsTheLockAndNeverListensIsNamedByPidOnlyWhenTheFileShowsTheHolder) {
  const QByteArray own = QByteArray::number(getpid()) + '\n';
  const QByteArray nobody_listens = QFile::encodeName(runtime_.filePath(QStringLiteral("nobody"))) + '\n';
  const struct {
    QString home;
    QByteArray written;
    // A pid is named only when the file's first line is complete and its number is the holder's.
    // "1\n" names a live process that is not the holder, and an unterminated pid counts as
    // unfinished.
    bool named;
  } cases[] = {
      {home(QStringLiteral("held-empty")), "", false},
      {home(QStringLiteral("held-other")), "1\n", false},  // a running process, but not the holder
      {home(QStringLiteral("held-own")), own, true},
      {home(QStringLiteral("held-own-socket")), own + nobody_listens, true},
      {home(QStringLiteral("held-unfinished")), own.chopped(1), false},
  };
  // The holder is this process, through a descriptor of its own; the starts
  // run side by side.
  std::vector<int> locks;
  std::vector<QString> failures(std::size(cases));
  std::vector<std::future<Claim>> claims;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const QString lock = platform::singleInstanceLock(cases[i].home);
    make_run_folder(cases[i].home);
    write_file(lock, cases[i].written);
    // O_RDONLY is enough for flock. The descriptors stay open until each case is checked, so every
    // start runs while its lock is held.
    locks.push_back(open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    // All starts begin before any is awaited, so the cases wait side by side, taking about one
    // patience period in total rather than five.
    claims.push_back(start_later(cases[i].home, QUrl(), &failures[i]));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].home.toStdString());
    const QString lock = platform::singleInstanceLock(cases[i].home);
    EXPECT_EQ(wait_for(claims[i]), Claim::busy);
    EXPECT_EQ(failures[i], cases[i].named
                               ? QStringLiteral("Tidewick cannot start: the program with pid %1 holds its lock file %2 "
                                                "and does not answer.")
                                     .arg(getpid())
                                     .arg(lock)
                               : QStringLiteral("Tidewick cannot start: a program that does not answer holds its lock "
                                                "file %1.")
                                     .arg(lock));
    // A busy start does not rewrite a lock file held by another program.
    EXPECT_EQ(contents_of(lock), cases[i].written);
    close(locks[i]);
  }
}

TEST_F(SingleInstance, AConnectionWithoutALineIsClosedAtTheHandOversLimitAndAtMost16Wait) {
  const QString home = this->home(QStringLiteral("crowded"));
  platform::SingleInstance running(home);
  ASSERT_EQ(running.claim(QUrl()), Claim::first);
  QSignalSpy spy(&running, &platform::SingleInstance::startedAgain);

  QElapsedTimer since;
  since.start();
  std::vector<int> waiting;
  for (int i = 0; i < platform::SingleInstance::kMostWaiting; ++i) {
    waiting.push_back(connect_to(running.socketPath()));
    ASSERT_GE(waiting.back(), 0);
    // Half send nothing, half the start of a line.
    if (i % 2) {
      ASSERT_EQ(send(waiting.back(), "tidewick://rev", 14, MSG_NOSIGNAL), 14);
    }
  }
  const int extra = connect_to(running.socketPath());
  ASSERT_GE(extra, 0);
  // One connection beyond the limit is closed promptly rather than left waiting.
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed_by_peer(extra); }, 2000));
  close(extra);
  // Runs the event loop for two seconds. The connections within the limit must stay open that long
  // even though none sends a full line.
  QTest::qWait(2000);
  for (const int socket : waiting) EXPECT_FALSE(closed_by_peer(socket));

  // A start meanwhile gets through once the waiting ones are closed.
  auto later = start_later(home, QUrl(QStringLiteral("tidewick://review")));
  EXPECT_EQ(wait_for(later), Claim::handedOver);
  // At least the patience, measured from before the first connection, shows the waiting
  // connections were held until their limit before the later start got through.
  EXPECT_GE(since.elapsed(), platform::SingleInstance::kPatienceMs - 50);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return std::all_of(waiting.begin(), waiting.end(), [](int socket) { return closed_by_peer(socket); }); },
      1000));
  for (const int socket : waiting) close(socket);
  // Only the later start's link is emitted: a partial line is never delivered.
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].toUrl(), QUrl(QStringLiteral("tidewick://review")));
}

namespace {

struct Told {
  // Empty when claimAtStart lets the start go on. Otherwise it holds the exit status it returns.
  std::optional<int> status;
  std::string standard_error;
  std::vector<platform::AlertRequest> alerts;
};

// A start of the app in a process of its own (a thread here).
std::future<Told> start_told(const QString& home, const QUrl& url) {
  return std::async(std::launch::async, [home, url] {
    platform::SingleInstance instance(home);
    platform::FakeModalAlert alert;
    // Captures the process's standard error for the duration of the claim. Other threads' output
    // would land in it too, so starts using this run one at a time.
    testing::internal::CaptureStderr();
    Told told;
    told.status = platform::claimAtStart(instance, url, alert);
    told.standard_error = testing::internal::GetCapturedStderr();
    told.alerts = alert.requests;
    return told;
  });
}

// The same polling as for a plain claim, so a running instance on this thread keeps answering.
Told wait_for(std::future<Told>& told) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return told.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              platform::SingleInstance::kPatienceMs + 5000));
  return told.get();
}

}  // namespace

TEST_F(SingleInstance, ARefusedStartTellsWhyOnStandardErrorAndInAnAlertThenEndsWith1) {
  const QString home = this->home(QStringLiteral("told"));
  platform::SingleInstance running(home);
  platform::FakeModalAlert quiet;
  // A first claim lets the start go on and shows no alert.
  EXPECT_EQ(platform::claimAtStart(running, QUrl(), quiet), std::nullopt);
  EXPECT_TRUE(quiet.requests.empty());

  const QString tooLong =
      QStringLiteral("Tidewick is already running and refused the link: it is longer than 8192 bytes.");
  // Homes whose own folder cannot be used safely, each for a reason of its
  // own (another user's only root can make here), and one whose folder is a
  // link to a private folder of this user, which serves.
  const bool root = getuid() == 0;
  const auto run_folder = [](const QString& of) { return of + QStringLiteral("/.tidewick-run"); };
  const auto folder_of = [](const QString& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
    // chmod after mkdir because mkdir's mode is reduced by the umask, and 0755 must be exact.
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0);
    if (owner != getuid()) {
      ASSERT_EQ(chown(QFile::encodeName(path).constData(), owner, owner), 0);
    }
  };
  const auto link_to = [&](const QString& of, const QString& target) {
    // Makes the home's run-folder name a symlink to `target`.
    ASSERT_TRUE(QFile::link(target, run_folder(of))) << of.toStdString();
  };
  const QString open = this->home(QStringLiteral("open"));
  folder_of(run_folder(open), 0755, getuid());
  const QString others = this->home(QStringLiteral("others"));
  const QString to_others = this->home(QStringLiteral("to-others"));
  const QString others_folder = homes_.filePath(QStringLiteral("others-folder"));
  if (root) {
    folder_of(run_folder(others), 0700, 65534);
    folder_of(others_folder, 0700, 65534);
    link_to(to_others, others_folder);
  }
  const QString dangling = this->home(QStringLiteral("dangling"));
  const QString gone = homes_.filePath(QStringLiteral("gone"));
  link_to(dangling, gone);
  // This home is never made, so its run folder cannot be made either, failing with ENOENT.
  const QString missing = homes_.filePath(QStringLiteral("missing"));
  const QString to_mine = this->home(QStringLiteral("to-mine"));
  folder_of(homes_.filePath(QStringLiteral("mine")), 0700, getuid());
  link_to(to_mine, homes_.filePath(QStringLiteral("mine")));
  const auto unusable = [&](const QString& of, const QString& cause) {
    return QStringLiteral(
               "Tidewick cannot start: the folder %1 must be a folder of this user that no one else may use "
               "(mode 0700). It %2.")
        .arg(run_folder(of), cause);
  };
  const struct {
    const char* name;
    QString home;
    QUrl url;
    // When true, the socket also falls back to the home's folder. The second "open to others"
    // case, with a private runtime folder, shows that the lock file still needs the home's folder.
    bool runtime_open_to_others;
    bool root_only;
    std::optional<int> status;
    QString message;  // empty: nothing told
  } cases[] = {
      {"handed over", home, QUrl(QStringLiteral("tidewick://review")), false, false, 0, {}},
      {"refused", home, QUrl::fromEncoded("tidewick://pair?code=" + QByteArray(70'000, 'A')), false, false, 1, tooLong},
      {"open to others", open, QUrl(), true, false, 1,
       unusable(open, QStringLiteral("may be used by others (mode 0755)"))},
      // The runtime folder serves the socket, but the lock file lives in the home's folder.
      {"open to others, the runtime folder private", open, QUrl(), false, false, 1,
       unusable(open, QStringLiteral("may be used by others (mode 0755)"))},
      {"another user's", others, QUrl(), false, true, 1, unusable(others, QStringLiteral("is not this user's"))},
      {"a link to another user's folder", to_others, QUrl(), false, true, 1,
       unusable(to_others, QStringLiteral("is a link to %1, which is not this user's").arg(others_folder))},
      {"a link that leads nowhere", dangling, QUrl(), false, false, 1,
       unusable(dangling, QStringLiteral("is a link to %1, which does not exist").arg(gone))},
      {"cannot be made", missing, QUrl(), false, false, 1,
       unusable(missing, QStringLiteral("cannot be made: ") + QString::fromLocal8Bit(strerror(ENOENT)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !root) continue;
    // Set in every case, so one case's mode never carries into the next.
    ASSERT_EQ(chmod(QFile::encodeName(runtime_.path()).constData(), c.runtime_open_to_others ? 0755 : 0700), 0);
    auto started = start_told(c.home, c.url);
    const Told told = wait_for(started);
    EXPECT_EQ(told.status, c.status);
    if (c.message.isEmpty()) {
      EXPECT_EQ(told.standard_error, "");
      EXPECT_TRUE(told.alerts.empty());
    } else {
      // A refusal is written to standard error with a trailing newline and shown once as an alert
      // with a single OK button, and the status is 1. A hand-over gives status 0 and tells
      // nothing.
      EXPECT_EQ(told.standard_error, c.message.toStdString() + "\n");
      ASSERT_EQ(told.alerts.size(), 1u);
      EXPECT_EQ(told.alerts[0].message, c.message);
      EXPECT_EQ(told.alerts[0].buttons, QStringList{QStringLiteral("OK")});
    }
  }
  // A link to a private folder of this user serves.
  platform::SingleInstance linked(to_mine);
  EXPECT_EQ(platform::claimAtStart(linked, QUrl(), quiet), std::nullopt) << linked.failure().toStdString();
  EXPECT_TRUE(quiet.requests.empty());
  // Leaves the runtime folder private again, whichever case ran last.
  ASSERT_EQ(chmod(QFile::encodeName(runtime_.path()).constData(), 0700), 0);
}
