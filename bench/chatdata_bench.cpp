// TidewickChatData on a generated Messages database, as a caller runs it:
//  - max-rowid and messages-after --limit 100, process start included, against 20 ms;
//  - find-outbound and whois scans over all recent rows of a handle, side by
//    side with the sqlite3 shell running the same statement over the same
//    columns, against twice the shell's time;
//  - the tool's peak resident memory over every run, against 30 MB.
//
//   chatdata_bench TOOL CHAT_DB [SQLITE3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "redavu/src/rows.hpp"
#include "redavu/src/search.hpp"

// Times the tool under test and the sqlite3 shell as child processes, measuring each from spawn to
// reap and reading its peak resident set from wait4's rusage. Startup checks take the median of 31
// runs. Scan checks make one unmeasured run, then alternate five tool runs with five shell runs
// and compare their medians. Every tool run passes through tool(), which adds its memory to
// g_peak_kb, and every missed target sets g_missed, which main turns into exit status 1 once all
// checks have printed. A child that cannot start or exits badly throws, which ends the benchmark.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ms;
  long max_rss_kb;
};

long g_peak_kb = 0;  // the tool's largest resident set over every run
// Set by verdict on any missed target and read only at the end of main, so one miss fails the
// whole run without stopping later checks.
bool g_missed = false;

// Runs the program to its end with standard output on /dev/null.
Run run(const std::vector<std::string>& argv) {
  // The pointers point into argv's strings, so argv must outlive the spawn; the const_cast only
  // fits posix_spawnp's char* const[] signature, and the trailing nullptr ends the list.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, so stderr from a failing child still reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the time includes process start, which the 20 ms startup
  // target counts.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  rusage usage{};
  // Blocks until this child exits and fills usage for that child alone, so ru_maxrss is its own
  // peak.
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  // A nonzero exit or a death by signal throws; the message names the program and its first
  // argument.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed: " + argv[1]);
  return {ms, usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Takes the element at size/2, which is the exact middle for odd counts: index 15 of 31 runs,
  // index 2 of 5.
  return values[values.size() / 2];
}

// args is taken by value so the tool path can be put in front without changing the caller's
// vector.
Run tool(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  const Run result = run(args);
  g_peak_kb = std::max(g_peak_kb, result.max_rss_kb);
  return result;
}

void verdict(bool met) {
  std::printf("  %s\n", met ? "ok" : "MISSED");
  if (!met) g_missed = true;
}

void startup(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
  constexpr int kRuns = 31;
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(tool(path, args).ms);
  std::printf("%-44s median %7.2f ms  best %7.2f ms  (target < 20 ms)", name.c_str(), median(times),
              *std::min_element(times.begin(), times.end()));
  verdict(median(times) < 20.0);
}

void side_by_side(const std::string& path, const std::string& shell, const std::string& db, const std::string& name,
                  const std::vector<std::string>& args, const std::string& sql) {
  constexpr int kRuns = 5;
  std::vector<double> ours, theirs;
  tool(path, args);  // warms the page cache for both
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(tool(path, args).ms);
    // Tool and shell runs alternate, so any drift in cache or load touches both medians alike; the
    // shell's output also goes to /dev/null.
    theirs.push_back(run({shell, "-readonly", db, sql}).ms);
  }
  // For example, medians of 30 ms and 20 ms give 1.5, which meets the target.
  const double ratio = median(ours) / median(theirs);
  std::printf("%-44s tool %8.1f ms  sqlite3 %8.1f ms  ratio %.2f  (target <= 2)", name.c_str(), median(ours),
              median(theirs), ratio);
  verdict(ratio <= 2.0);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Doubles each single quote for an SQL literal: O'Neil becomes 'O''Neil'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string outbound_sql(const std::string& to) {
  // Matches handles the same three ways the statement below spells out: exact id, LIKE pattern,
  // and id with plus signs removed.
  const std::string pattern = quoted(chatdata::address_pattern(to).value_or(""));
  return std::string(chatdata::MESSAGE_SELECT) +
         " WHERE m.is_from_me = 1 AND CAST(m.date AS TEXT) >= '0' AND (h.id = " + quoted(to) + " OR h.id LIKE " +
         pattern + " OR replace(h.id, '+', '') LIKE " + pattern + ") ORDER BY m.ROWID DESC LIMIT 1000000000";
}

std::string whois_sql(const std::string& address) {
  const std::string pattern = quoted(chatdata::address_pattern(address).value_or(""));
  return "SELECT m.service, m.error, m.is_sent FROM message m JOIN handle h ON m.handle_id = h.ROWID "
         "WHERE m.is_from_me = 1 AND (h.id = " +
         quoted(address) + " OR h.id LIKE " + pattern + " OR replace(h.id, '+', '') LIKE " + pattern +
         ") ORDER BY m.ROWID DESC LIMIT -1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: chatdata_bench TOOL CHAT_DB [SQLITE3]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string db_path = argv[2];
  const std::string shell = argc > 3 ? argv[3] : "sqlite3";
  // Set before any spawn, so every child inherits it through environ.
  setenv("IMESSAGE_CHAT_DB", db_path.c_str(), 1);

  std::int64_t max_rowid = 0;
  std::string busiest;
  {
    // Opened read-only with a 2 s busy timeout; the enclosing braces close it before any timing
    // starts.
    sqlite::Database db = sqlite::Database::open(db_path, SQLITE_OPEN_READONLY, std::chrono::seconds(2));
    auto top = db.prepare("SELECT MAX(ROWID) FROM message");
    top.step();
    max_rowid = top.int64(0);
    // Picks the handle with the most outgoing rows, so the busiest-handle scans cover the largest
    // single set.
    auto handle = db.prepare(
        "SELECT h.id FROM message m JOIN handle h ON m.handle_id = h.ROWID WHERE m.is_from_me = 1 "
        "GROUP BY h.id ORDER BY COUNT(*) DESC LIMIT 1");
    handle.step();
    busiest = handle.text(0);
  }
  std::printf("database: %s, %lld messages, busiest outgoing handle %s\n", db_path.c_str(),
              static_cast<long long>(max_rowid), busiest.c_str());

  std::vector<double> baseline;
  // Timing an empty program shows how much of the 20 ms goes to process start alone.
  for (int i = 0; i < 31; ++i) baseline.push_back(run({"/bin/true"}).ms);
  std::printf("%-44s median %7.2f ms (for scale: process start alone)\n", "/bin/true", median(baseline));

  startup(path, "max-rowid", {"max-rowid"});
  startup(path, "messages-after --limit 100 (oldest rows)", {"messages-after", "--limit", "100"});
  // Starts 100 rows below the top, so with a max ROWID of 5000 it asks for rows after 4900.
  startup(path, "messages-after --limit 100 (newest rows)",
          {"messages-after", "--after", std::to_string(max_rowid - 100), "--limit", "100"});

  const std::string never = "a text that no generated message holds";
  side_by_side(path, shell, db_path, "find-outbound, busiest handle, no hit",
               {"find-outbound", "--to", busiest, "--text", never, "--since-ns", "0", "--limit", "1000000000"},
               outbound_sql(busiest));
  side_by_side(path, shell, db_path, "find-outbound, every handle ending in 1",
               {"find-outbound", "--to", "1", "--text", never, "--since-ns", "0", "--limit", "1000000000"},
               outbound_sql("1"));
  side_by_side(path, shell, db_path, "whois, busiest handle, no row limit",
               {"whois", "--address", busiest, "--lookback", "-1"}, whois_sql(busiest));
  side_by_side(path, shell, db_path, "whois, every handle ending in 1", {"whois", "--address", "1", "--lookback", "-1"},
               whois_sql("1"));

  std::printf("%-44s %7.1f MB  (target < 30 MB)", "peak resident memory of the tool", g_peak_kb / 1024.0);
  // The peak is in kilobytes, so the target is 30 × 1024 = 30720.
  verdict(g_peak_kb < 30 * 1024);
  return g_missed ? 1 : 0;
}
