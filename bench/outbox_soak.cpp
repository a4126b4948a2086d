// Exactly once under crashes: `TidewickAgent run` drains an outbox of a few
// hundred jobs (single jobs and one-part text batches) through the stand-in
// send helper while it is killed over and over, at its named fault points
// (TIDEWICK_TEST_FAULT, drawn at random per start) and with SIGKILL from
// outside at random moments, and restarted until every job has a reported
// result. The cloud stand-in hands out every job whose result has not been
// posted yet, a page at a time, as the service does.
//
// Then it checks, per job: helper runs from the stand-in's argument log and
// rows in the Messages database (each job's text is unique), at most one of
// each; the last result posted for it, present, and saying "sent" only for a
// job that went out. Exit status 1 on any violation.
//   outbox_soak [JOBS [SEED]]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/sendhelm.hpp"
#include "testing/store_rows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Reply;
using tidewick::Json;

constexpr const char* kOutbox = "/v1/devices/outbox";
constexpr std::size_t kPage = 10;  // jobs per outbox reply
constexpr int kBatchEvery = 5;     // every fifth job is a batch
constexpr int kRecipients = 10;
constexpr double kFaultShare = 0.5;  // starts with a fault point set
constexpr int kShortestLifeMs = 30;  // range of the outside kill
constexpr int kLongestLifeMs = 1200;
constexpr auto kGiveUpAfter = 20min;
constexpr auto kSettle = 4s;  // the clean run at the end

const std::vector<std::string> kFaultPoints = {"before_claim", "after_claim", "helper_running", "after_helper",
                                               "before_result_post"};

struct Job {
  std::string id;
  bool batch = false;
  std::string to;
  std::string text;  // unique, so helper runs and rows can be told apart
};

std::string result_route(const std::string& id) { return fmt::format("{}/{}/result", kOutbox, id); }

Json job_json(const Job& job) {
  Json value = {{"outbox_id", job.id}, {"to", job.to}};
  if (job.batch) {
    value["receipt_version"] = 2;
    value["parts"] = Json::array({Json{{"kind", "text"}, {"body", job.text}}});
  } else {
    value["body"] = job.text;
  }
  return value;
}

// The service's side of the outbox: every job whose result has not been
// posted is handed out again, oldest first, a page at a time.
class Outbox {
 public:
  Outbox(testkit::CloudStandIn& cloud, const std::vector<Job>& jobs) : cloud_(cloud), jobs_(jobs) {
    for (const Job& job : jobs_) {
      cloud_.script("POST", result_route(job.id), Reply::json(R"({"ok":true})"));
      routes_[result_route(job.id)] = job.id;
      open_.insert(job.id);
    }
    std::lock_guard lock(mutex_);
    publish();
  }

  // Called for every request the stand-in receives.
  void observe(const testkit::ReceivedRequest& request) {
    if (request.method != "POST") return;
    const auto route = routes_.find(request.target);
    if (route == routes_.end()) return;
    std::lock_guard lock(mutex_);
    if (open_.erase(route->second) > 0) publish();
  }

  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  std::set<std::string> open_ids() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  void publish() {
    Json page = Json::array();
    for (const Job& job : jobs_) {
      if (page.size() == kPage) break;
      if (open_.count(job.id) > 0) page.push_back(job_json(job));
    }
    cloud_.script("GET", kOutbox, Reply::json(tidewick::compact(Json{{"jobs", page}})));
  }

  testkit::CloudStandIn& cloud_;
  const std::vector<Job>& jobs_;
  std::map<std::string, std::string> routes_;  // result route -> job id; fixed after construction
  mutable std::mutex mutex_;
  std::set<std::string> open_;
};

std::vector<Job> make_jobs(int count) {
  std::vector<Job> jobs;
  for (int i = 1; i <= count; ++i) {
    Job job;
    job.batch = i % kBatchEvery == 0;
    job.id = fmt::format("{}-{:04}", job.batch ? "batch" : "job", i);
    job.to = fmt::format("+1555020{}", 1000 + i % kRecipients);
    job.text = fmt::format("Soak message {} ({}): your order is ready", i, job.batch ? "batch" : "single");
    jobs.push_back(std::move(job));
  }
  return jobs;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How the starts of the agent ended.
struct Tally {
  int starts = 0;
  int outside_kills = 0;
  std::map<std::string, int> fault_deaths;  // by point
  int unexpected_exits = 0;
};

// Starts the agent again and again, each time with a fault point or none and
// an outside kill at a random moment, until every job has a reported result.
Tally crash_until_reported(testkit::AgentHarness& agent, const Outbox& outbox, std::mt19937& random) {
  Tally tally;
  std::bernoulli_distribution with_fault(kFaultShare);
  std::uniform_int_distribution<std::size_t> point(0, kFaultPoints.size() - 1);
  std::uniform_int_distribution<int> life_ms(kShortestLifeMs, kLongestLifeMs);
  const auto started = std::chrono::steady_clock::now();
  while (outbox.open() > 0 && std::chrono::steady_clock::now() - started < kGiveUpAfter) {
    std::optional<std::string> fault;
    if (with_fault(random)) fault = kFaultPoints[point(random)];
    const std::chrono::milliseconds life(life_ms(random));
    agent.env["TIDEWICK_TEST_FAULT"] = fault;
    ++tally.starts;
    auto running = agent.start({"run"});
    std::optional<testkit::RunResult> ended = running->wait(life);
    if (!ended) {
      running->signal(SIGKILL);
      ended = running->wait(30s);
      if (!ended) throw std::runtime_error("the agent outlived SIGKILL");
      ++tally.outside_kills;
    } else if (ended->exit_status == 128 + SIGKILL && fault) {
      ++tally.fault_deaths[*fault];
    } else {
      ++tally.unexpected_exits;
      std::fprintf(stderr, "start %d (fault %s) ended on its own with status %d:\n%s\n", tally.starts,
                   fault.value_or("none").c_str(), ended->exit_status, ended->err.c_str());
    }
  }
  agent.env.erase("TIDEWICK_TEST_FAULT");
  return tally;
}

// After everything is reported: one clean start must come up, find nothing
// to send, and end on SIGINT with status 0.
bool clean_run(testkit::AgentHarness& agent) {
  auto running = agent.start({"run"});
  if (auto early = running->wait(kSettle)) {
    std::fprintf(stderr, "the clean run ended on its own with status %d:\n%s\n", early->exit_status,
                 early->err.c_str());
    return false;
  }
  running->signal(SIGINT);
  const auto ended = running->wait(30s);
  if (!ended || ended->exit_status != 0) {
    std::fprintf(stderr, "the clean run did not end cleanly on SIGINT:\n%s\n", running->err().c_str());
    return false;
  }
  return true;
}

// The text a helper run was asked to send.
std::optional<std::string> sent_text(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--text") return args[i + 1];
  }
  return std::nullopt;
}

// The status a posted result gives the job: the single receipt's, or the batch's one part's.
std::string reported_status(const std::string& body) {
  const Json value = tidewick::parse_json(body);
  if (value.contains("parts")) return value.at("parts").at(0).at("status").get<std::string>();
  return value.at("status").get<std::string>();
}

int outgoing_rows(testkit::MessagesDb& messages, const std::string& text) {
  auto count = messages.db().prepare("SELECT count(*) FROM message WHERE is_from_me=1 AND text=?1");
  count.bind(1, text);
  if (!count.step()) return 0;
  return static_cast<int>(count.read_int64(0));
}

// Diagnostic codes the agent recorded, with how often each was raised.
std::map<std::string, std::int64_t> recorded_diagnostics(const fs::path& store) {
  std::map<std::string, std::int64_t> codes;
  if (!fs::exists(store)) return codes;
  sqlite::Database db = testkit::open_store_rows(store);
  auto rows = db.prepare("SELECT code, count FROM diagnostic_events ORDER BY code");
  while (rows.step()) codes[rows.read_text(0)] = rows.read_int64(1);
  return codes;
}

struct Findings {
  int violations = 0;
  std::map<std::string, int> outcomes;  // "kind status, N helper run(s)" -> jobs
  std::size_t helper_runs = 0;
  std::size_t result_posts = 0;
  std::size_t outbox_polls = 0;
};

void violation(Findings& findings, const std::string& what) {
  ++findings.violations;
  std::fprintf(stderr, "VIOLATION: %s\n", what.c_str());
}

Findings check(const std::vector<Job>& jobs, const testkit::CloudStandIn& cloud, testkit::MessagesDb& messages,
               const fs::path& helper_log) {
  Findings findings;
  std::map<std::string, int> runs;
  for (const auto& args : testkit::sendhelm_runs(helper_log)) {
    ++findings.helper_runs;
    const std::optional<std::string> text = sent_text(args);
    if (!text) {
      violation(findings, "a helper run without a text: " + tidewick::compact(Json(args)));
      continue;
    }
    ++runs[*text];
  }
  std::map<std::string, std::string> last_result;  // route -> body
  for (const auto& request : cloud.requests()) {
    if (request.method == "GET" && request.target == kOutbox) ++findings.outbox_polls;
    if (request.method != "POST" || !request.target.ends_with("/result")) continue;
    ++findings.result_posts;
    last_result[request.target] = request.body;
  }

  std::set<std::string> known;
  for (const Job& job : jobs) {
    known.insert(job.text);
    const int helper_runs = runs.count(job.text) > 0 ? runs.at(job.text) : 0;
    const int rows = outgoing_rows(messages, job.text);
    if (helper_runs > 1 || rows > 1) {
      violation(findings, fmt::format("{} SENT TWICE: {} helper runs, {} rows in Messages", job.id, helper_runs, rows));
    }
    const auto result = last_result.find(result_route(job.id));
    if (result == last_result.end()) {
      violation(findings, job.id + " has no reported result");
      continue;
    }
    std::string status;
    try {
      status = reported_status(result->second);
    } catch (const std::exception& error) {
      violation(findings,
                fmt::format("{}: its last result is unreadable ({}): {}", job.id, error.what(), result->second));
      continue;
    }
    const bool reported_sent = status == "sent" || status == "delivered" || status == "read";
    if (reported_sent && rows == 0) violation(findings, fmt::format("{} reported {} but never sent", job.id, status));
    if ((status == "not_sent" || status == "failed") && rows > 0) {
      violation(findings, fmt::format("{} reported {} but it went out", job.id, status));
    }
    ++findings.outcomes[fmt::format("{} {}, {} helper run{}", job.batch ? "batch" : "single", status, helper_runs,
                                    helper_runs == 1 ? "" : "s")];
  }
  for (const auto& [text, count] : runs) {
    if (known.count(text) == 0) violation(findings, fmt::format("{} helper run(s) for no job: {}", count, text));
  }
  return findings;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  if (count < 1) {
    std::fprintf(stderr, "usage: outbox_soak [JOBS [SEED]]\n");
    return 2;
  }
  std::mt19937 random(seed);
  const std::vector<Job> jobs = make_jobs(count);
  std::printf("%d jobs (%d batches), seed %u\n", count, count / kBatchEvery, seed);
  std::fflush(stdout);

  testkit::AgentHarness agent;
  testkit::CloudStandIn cloud;
  testkit::MessagesDb messages;
  for (int i = 0; i < kRecipients; ++i) messages.direct_chat(fmt::format("+1555020{}", 1000 + i));
  const fs::path helper_log = agent.root() / "helper.log";

  cloud.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"soak-location"})"));
  cloud.script("POST", "/v1/devices/heartbeat", Reply::json("{}"));
  cloud.script("GET", "/v1/devices/candidates", Reply::json(R"({"contacts":[]})"));
  cloud.script("GET", "/v1/devices/conversations/links", Reply::json(R"({"links":[]})"));
  cloud.script("POST", "/v1/devices/incidents", Reply::json(R"({"ok":true})"));
  Outbox outbox(cloud, jobs);
  // A request without a scripted reply means the run measured a failing agent.
  std::atomic<int> unrouted{0};
  cloud.on_request([&](const testkit::ReceivedRequest& request, const Reply& reply) {
    if (testkit::unrouted(reply)) ++unrouted;
    outbox.observe(request);
  });

  testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "soak-token");
  testkit::write_conversation_sync(agent.config_dir(), {"soak-location", "both", 0, std::nullopt});
  agent.env["IMESSAGE_CHAT_DB"] = messages.path().string();
  agent.env["TIDEWICK_AGENT_PARENT_PID"] = std::to_string(::getpid());
  agent.env["SENDHELM_BIN"] = testkit::sendhelm_binary().string();
  agent.env["SENDHELM_STANDIN_LOG"] = helper_log.string();

  const auto started = std::chrono::steady_clock::now();
  const Tally tally = crash_until_reported(agent, outbox, random);
  const double crashing = seconds_since(started);
  const bool clean = clean_run(agent);
  const Findings findings = check(jobs, cloud, messages, helper_log);

  std::printf("elapsed: %.1f s until every job was reported (%.1f s in all)\n", crashing, seconds_since(started));
  int fault_deaths = 0;
  for (const auto& [point, deaths] : tally.fault_deaths) fault_deaths += deaths;
  std::printf("agent starts: %d; killed from outside: %d; ended at a fault point: %d; ended on its own: %d\n",
              tally.starts, tally.outside_kills, fault_deaths, tally.unexpected_exits);
  for (const std::string& point : kFaultPoints) {
    const auto found = tally.fault_deaths.find(point);
    std::printf("  died at %-19s %d\n", point.c_str(), found == tally.fault_deaths.end() ? 0 : found->second);
  }
  std::printf("helper runs: %zu; result posts: %zu; outbox polls: %zu\n", findings.helper_runs, findings.result_posts,
              findings.outbox_polls);
  std::printf("jobs by last reported status and helper runs:\n");
  for (const auto& [outcome, jobs_with] : findings.outcomes) std::printf("  %-35s %d\n", outcome.c_str(), jobs_with);

  int violations = findings.violations;
  if (const std::set<std::string> open = outbox.open_ids(); !open.empty()) {
    violations += static_cast<int>(open.size());
    std::fprintf(stderr, "VIOLATION: %zu jobs never reported within %lld minutes, first %s\n", open.size(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(kGiveUpAfter).count()),
                 open.begin()->c_str());
  }
  if (tally.unexpected_exits > 0) {
    ++violations;
    std::fprintf(stderr, "VIOLATION: the agent ended on its own %d times (see above)\n", tally.unexpected_exits);
  }
  if (!clean) ++violations;
  if (unrouted > 0) {
    ++violations;
    std::fprintf(stderr, "INVALID: %d requests without a scripted route\n", unrouted.load());
  }
  // Kills cut passes short, but none of them is a fault the agent should
  // report: every diagnostic code is a failing agent.
  if (const auto codes = recorded_diagnostics(agent.config_dir() / "review.sqlite"); !codes.empty()) {
    ++violations;
    for (const auto& [code, raised] : codes) {
      std::fprintf(stderr, "INVALID: diagnostic code %s recorded (raised %lld times)\n", code.c_str(),
                   static_cast<long long>(raised));
    }
  }
  std::printf("%s\n", violations == 0 ? "exactly once held: no job sent twice, every job reported"
                                      : fmt::format("FAILED: {} violation(s), seed {}", violations, seed).c_str());
  return violations == 0 ? 0 : 1;
}
