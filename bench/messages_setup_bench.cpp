// The Messages readiness probe as the app's 3 s permission check runs it on
// the main thread: a realistic signed-in home (preference domains, ByHost SMS
// account files, a binary account file), with the 16-byte read of chat.db the
// check makes beside it. Reports the median of one check (target under 20
// ms), the first probe of a fresh reader, and the first probe after an
// account file near its 16 MiB limit changed (plain and gzip-wrapped).
//
//   messages_setup_bench [CHECKS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QFile>

#include "app/model/messages_setup/messages_setup.hpp"
#include "app/platform/disk_read_probe.hpp"
#include "app/platform/file_system.hpp"
#include "app/tests/helpers/messages_files.hpp"
#include "testing/process.hpp"

namespace {

// The probes read real files, as the app does.
platform::LinuxFileSystem linuxFiles;

using Clock = std::chrono::steady_clock;

double milliseconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
  double median = 0;
  double p90 = 0;
  double worst = 0;
};

Summary summarize(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 9 / 10], times.back()};
}

void print(const char* name, const Summary& s, const char* target = nullptr, double limit = 0) {
  std::printf("%-58s median %8.2f ms  p90 %8.2f ms  worst %8.2f ms", name, s.median, s.p90, s.worst);
  if (target != nullptr) std::printf("  (target %s) %s", target, s.median < limit ? "ok" : "MISSED");
  std::printf("\n");
}

bool sendsFromTheAccount(const MessagesSetupStatus& status) {
  if (status.defaultSender == QStringLiteral("+14155550123") && status.signedIn == true) return true;
  std::fprintf(stderr, "unexpected probe result: %s\n",
               status.defaultSenderDiagnosticCode.value_or(QStringLiteral("no sender")).toStdString().c_str());
  return false;
}

// Marks the account file as changed without changing its bytes: a new
// modification time (in the past, so the reader may keep the new result).
void touch(const std::filesystem::path& file, int step) {
  const timespec times[2] = {{1'700'000'000, step}, {1'700'000'000, step}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

double peakResidentMb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The first probe after each change of the account file, then a probe of the unchanged file.
bool changedFileProbes(const char* label, const std::filesystem::path& home, int changes) {
  const std::filesystem::path file = home / "Library/IdentityServices/Persistence/accounts.data";
  MessagesSetup setup(linuxFiles, home);
  if (!sendsFromTheAccount(setup.probe())) return false;
  std::vector<double> first, kept;
  for (int i = 1; i <= changes; ++i) {
    touch(file, i);
    MessagesSetupStatus status;
    first.push_back(milliseconds([&] { status = setup.probe(); }));
    if (!sendsFromTheAccount(status)) return false;
    kept.push_back(milliseconds([&] { status = setup.probe(); }));
  }
  const std::string changed = std::string("first probe after the change, ") + label;
  const std::string unchanged = std::string("next probe, unchanged, ") + label;
  print(changed.c_str(), summarize(first));
  print(unchanged.c_str(), summarize(kept), "< 20 ms", 20);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 301;
  testkit::TempDir root;

  // A realistic Mac: 60 identity services besides Messages, 2 KB of certificate each.
  const std::filesystem::path home = root.path() / "realistic";
  const std::uintmax_t size = messages_files::writeSignedInHome(home, 60, 2048);
  messages_files::write(home / "Library/Messages/chat.db", QByteArray("SQLite format 3\0", 16) + QByteArray(4096, 0));
  std::printf("realistic home: account file %.1f KB, %d checks\n", static_cast<double>(size) / 1024.0, checks);

  const platform::FileDiskReadProbe disk;
  const QString chatDb = QString::fromStdString((home / "Library/Messages/chat.db").string());
  MessagesSetup setup(linuxFiles, home);
  std::vector<double> times;
  for (int i = 0; i < checks; ++i) {
    MessagesSetupStatus status;
    times.push_back(milliseconds([&] {
      disk.readStart(chatDb, 16);
      status = setup.probe();
    }));
    if (!sendsFromTheAccount(status)) return 1;
  }
  print("one check: chat.db read and probe", summarize(times), "< 20 ms", 20);

  std::vector<double> fresh;
  for (int i = 0; i < 41; ++i) {
    fresh.push_back(milliseconds([&] { MessagesSetup(linuxFiles, home).probe(); }));
  }
  print("probe with a fresh reader (account file parsed)", summarize(fresh));

  // Near the limit: the same services with 8 KB of certificate data each.
  const std::filesystem::path large = root.path() / "large";
  const std::uintmax_t largeSize = messages_files::writeSignedInHome(large, 1900, 8192);
  std::printf("large account file: %.2f MiB of %.0f MiB\n", static_cast<double>(largeSize) / (1 << 20), 16.0);
  if (!changedFileProbes("binary", large, 11)) return 1;

  const std::filesystem::path file = large / "Library/IdentityServices/Persistence/accounts.data";
  QFile plain(QString::fromStdString(file.string()));
  if (!plain.open(QIODevice::ReadOnly)) return 1;
  const QByteArray wrapped = messages_files::gzip(plain.readAll());
  plain.close();
  messages_files::write(file, wrapped);
  std::printf("gzip-wrapped: %.2f MiB, inflating to %.2f MiB\n", static_cast<double>(wrapped.size()) / (1 << 20),
              static_cast<double>(largeSize) / (1 << 20));
  if (!changedFileProbes("gzip", large, 11)) return 1;

  std::printf("peak resident memory: %.0f MB\n", peakResidentMb());
  return 0;
}
