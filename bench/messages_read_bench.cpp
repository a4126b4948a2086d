// Reading a whole Messages database in batches of 500 through the reader,
// against SQLite stepping the reader's own batch statement over the same rows
// with no per-row work; the cost of one batch near the start and near the end;
// the decoded texts against the generator's truth file; and the text scan on
// bodies of repeated string markers (200 KB and 10 MB).
//
//   messages_read_bench CHAT_DB TRUTH_JSON
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using messages::Filter;

constexpr std::int64_t kBatch = 500;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This thread's processor time in seconds: steadier than the wall clock when
// other work shares the machine.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The wall-clock and processor time of one pass.
struct Cost {
  double wall = 1e9;
  double cpu = 1e9;
};

template <class Work>
Cost cost_of(Work&& work) {
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  work();
  return {seconds_since(start), cpu_seconds() - cpu_start};
}

Cost best(Cost a, Cost b) { return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)}; }

// The inclusive top row of every batch, as the inbox sync bounds them.
std::vector<std::pair<std::int64_t, std::int64_t>> batch_bounds(sqlite::Database& db) {
  auto upper = db.prepare(
      "SELECT COALESCE(MAX(id),?1) FROM (SELECT ROWID AS id FROM message WHERE ROWID>?1 ORDER BY ROWID LIMIT 500)");
  std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
  for (std::int64_t cursor = 0;;) {
    sqlite::Use use(upper);
    upper.bind(1, cursor);
    upper.step();
    const std::int64_t top = upper.int64(0);
    if (top == cursor) break;
    bounds.emplace_back(cursor, top);
    cursor = top;
  }
  return bounds;
}

Cost raw_pass(sqlite::Statement& batch, const std::vector<std::pair<std::int64_t, std::int64_t>>& bounds,
              std::int64_t& rows) {
  rows = 0;
  return cost_of([&] {
    for (const auto& [first, upto] : bounds) {
      sqlite::Use use(batch);
      batch.bind(1, first).bind(2, kBatch).bind(3, upto);
      while (batch.step()) ++rows;
    }
  });
}

Cost reader_pass(messages::Messages& reader, const std::vector<std::pair<std::int64_t, std::int64_t>>& bounds,
                 std::map<std::int64_t, std::string>* texts, std::map<std::string, int>& failures, std::int64_t& rows) {
  rows = 0;
  failures.clear();
  return cost_of([&] {
    for (const auto& [first, upto] : bounds) {
      for (auto& row : reader.read_rows(Filter::after_row, first, kBatch, upto)) {
        ++rows;
        if (const auto* failure = std::get_if<messages::ReadFailure>(&row)) {
          ++failures[std::string(failure->code)];
        } else if (texts != nullptr) {
          auto& message = std::get<messages::Message>(row);
          (*texts)[message.rowid] = std::move(message.text);
        }
      }
    }
  });
}

// The inbox sync's upper bound for a batch above `first`.
std::int64_t upper_bound(sqlite::Database& db, std::int64_t first) {
  auto upper = db.prepare(
      "SELECT COALESCE(MAX(id),?1) FROM (SELECT ROWID AS id FROM message WHERE ROWID>?1 ORDER BY ROWID LIMIT 500)");
  upper.bind(1, first);
  upper.step();
  return upper.int64(0);
}

template <class Work>
double median_time(Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < 41; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(seconds_since(start));
  }
  std::nth_element(times.begin(), times.begin() + 20, times.end());
  return times[20];
}

// Median time of one batch above `first`, bounded as the inbox sync bounds it.
double batch_cost(messages::Messages& reader, sqlite::Database& db, std::int64_t first) {
  const std::int64_t upto = upper_bound(db, first);
  return median_time([&] { reader.read_rows(Filter::after_row, first, kBatch, upto); });
}

// The same batch stepped with the upper bound written as "?3 IS NULL OR m.ROWID<=?3".
double or_bound_cost(sqlite::Database& db, std::int64_t first) {
  std::string sql = messages::batch_sql(Filter::after_row);
  const std::string bound = "m.ROWID<=COALESCE(?3,9223372036854775807)";
  sql.replace(sql.find(bound), bound.size(), "(?3 IS NULL OR m.ROWID<=?3)");
  auto statement = db.prepare(sql);
  const std::int64_t upto = upper_bound(db, first);
  return median_time([&] {
    sqlite::Use use(statement);
    statement.bind(1, first).bind(2, kBatch).bind(3, upto);
    while (statement.step()) {
    }
  });
}

// How long the text of an archived body of repeated string markers takes to
// decode or fail (each marker's length byte is the next marker's 0x01).
double repeated_markers_cost(std::size_t bytes) {
  std::string body;
  body.reserve(bytes + 2);
  while (body.size() < bytes) body += "\x01\x2B";
  const auto start = Clock::now();
  try {
    messages::text(std::nullopt, body);
  } catch (const tidewick::Error&) {
    // No string in it: the failure is the expected outcome.
  }
  return seconds_since(start);
}

// The first batch start from row 1,000 on whose batch holds a row in no chat, if any.
std::optional<std::int64_t> short_batch(sqlite::Database& db) {
  auto find = db.prepare(
      "SELECT ROWID FROM message m WHERE ROWID>1000 AND NOT EXISTS "
      "(SELECT 1 FROM chat_message_join j WHERE j.message_id=m.ROWID) ORDER BY ROWID LIMIT 1");
  if (!find.step()) return std::nullopt;
  return find.int64(0) - 1;
}

// The text the reader shows for a generated row: attachment placeholders
// removed and white space trimmed. Reactions are named by the reader itself.
std::optional<std::string> expected_text(const tidewick::Json& entry) {
  const std::string kind = entry.at("kind").get<std::string>();
  if (kind == "reaction") return std::nullopt;
  std::string text = entry.at("text").get<std::string>();
  tidewick::erase_all(text, messages::kObjectReplacement);
  return std::string(unicode::trim(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CHAT_DB TRUTH_JSON\n", argv[0]);
    return 2;
  }
  try {
    const std::string path = argv[1];
    const tidewick::Json truth = tidewick::parse_json(tidewick::read_file(argv[2]));

    auto raw_db = sqlite::Database::open(path, SQLITE_OPEN_READONLY, std::chrono::milliseconds(1500));
    auto bounds = batch_bounds(raw_db);
    auto raw_batch = raw_db.prepare(messages::batch_sql(Filter::after_row));
    auto reader = messages::Messages::open_file(path);

    // Warm both connections and the file cache, then alternate and keep the
    // best of each. The texts are kept in a last pass: a million of them in
    // memory would slow the allocator the reader relies on.
    std::int64_t raw_rows = 0, read_rows = 0;
    std::map<std::string, int> failures;
    raw_pass(raw_batch, bounds, raw_rows);
    reader_pass(reader, bounds, nullptr, failures, read_rows);
    Cost raw_best, reader_best;
    for (int round = 0; round < 3; ++round) {
      raw_best = best(raw_best, raw_pass(raw_batch, bounds, raw_rows));
      reader_best = best(reader_best, reader_pass(reader, bounds, nullptr, failures, read_rows));
    }
    const double ratio = reader_best.wall / raw_best.wall;
    std::map<std::int64_t, std::string> texts;
    reader_pass(reader, bounds, &texts, failures, read_rows);

    const std::int64_t tip = reader.tip();
    const std::int64_t early_row = std::min<std::int64_t>(1'000, tip);
    const std::int64_t late_row = std::max<std::int64_t>(tip - 1'000, 0);
    const double early = batch_cost(reader, raw_db, early_row);
    const double late = batch_cost(reader, raw_db, late_row);
    const std::optional<std::int64_t> short_row = short_batch(raw_db);

    int checked = 0, absent = 0, mismatched = 0;
    for (const auto& entry : truth.at("truth")) {
      const auto expected = expected_text(entry);
      if (!expected) continue;
      const auto found = texts.find(entry.at("rowid").get<std::int64_t>());
      if (found == texts.end()) {
        ++absent;  // outside direct chats, or in no chat at all
        continue;
      }
      ++checked;
      if (found->second != *expected) {
        ++mismatched;
        if (mismatched <= 5)
          std::fprintf(stderr, "row %s: got \"%s\"\n", entry.at("rowid").dump().c_str(), found->second.c_str());
      }
    }

    std::printf("messages in database    %lld (tip %lld), %zu batches of %lld\n",
                static_cast<long long>(truth.at("counts").at("messages").get<std::int64_t>()),
                static_cast<long long>(tip), bounds.size(), static_cast<long long>(kBatch));
    std::printf("raw statement steps     %.3f s for %lld rows (processor %.3f s)\n", raw_best.wall,
                static_cast<long long>(raw_rows), raw_best.cpu);
    std::printf("reader                  %.3f s for %lld entries (processor %.3f s)\n", reader_best.wall,
                static_cast<long long>(read_rows), reader_best.cpu);
    for (const auto& [code, count] : failures) std::printf("  unreadable %-28s %d\n", code.c_str(), count);
    std::printf("reader / raw            %.2f (target at most 3); processor time %.2f\n", ratio,
                reader_best.cpu / raw_best.cpu);
    std::printf("one batch above row %-8lld %.3f ms\n", static_cast<long long>(early_row), early * 1e3);
    const double spread = std::max(late, early) / std::min(late, early);
    std::printf("one batch above row %-8lld %.3f ms (late / early %.2f, target within 1.2 either way)\n",
                static_cast<long long>(late_row), late * 1e3, late / early);
    if (short_row) {
      std::printf("batch above row %-8lld %.3f ms; its statement with the bound as an OR: %.3f ms\n",
                  static_cast<long long>(*short_row), batch_cost(reader, raw_db, *short_row) * 1e3,
                  or_bound_cost(raw_db, *short_row) * 1e3);
    }
    std::printf("truth texts             %d checked, %d mismatched, %d outside direct chats\n", checked, mismatched,
                absent);
    const double markers = repeated_markers_cost(200'000);
    const double ten_mb = repeated_markers_cost(10'000'000);
    std::printf("body of 100,000 markers %.3f ms; of 10 MB %.3f ms (target well under a second)\n", markers * 1e3,
                ten_mb * 1e3);
    const bool ok = ratio <= 3.0 && mismatched == 0 && checked > 0 && spread <= 1.2 && markers < 0.1 && ten_mb < 0.5;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  } catch (const tidewick::Error& error) {
    std::fprintf(stderr, "messages_read_bench: %s\n", error.message().c_str());
    return 1;
  }
}
