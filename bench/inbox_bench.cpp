// The inbox sync's rate on a backlog: new text messages in mode "both"
// against the local HTTPS stand-in answering at once, end to end (batch
// read, settings, contact lookup, delivery, cursor). Reports messages per
// second, the agent thread's own CPU time per message, and how long the same
// number of bare requests take (client and stand-in, no sync work), to show
// the stand-in is not the bottleneck. Target: at least 200 messages per second.
//   inbox_bench [MESSAGES]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/src/api.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/run/inbox.hpp"
#include "agent/src/store.hpp"
#include "common/sqlite.hpp"
#include "testing/app_files.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"

namespace {

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
  testkit::TempDir dir;
  ::setenv("TIDEWICK_CONFIG_DIR", (dir.path() / "config").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);

  testkit::CloudStandIn cloud;
  cloud.script("POST", "/v1/devices/contacts/lookup", testkit::Reply::json(R"({"contacts":[{"id":"c1"}]})"));
  cloud.script("POST", "/v1/devices/conversation-sync", testkit::Reply::json(R"({"ok":true})"));
  testkit::write_conversation_sync(dir.path() / "config", {"bench-location", "both", 0, std::nullopt});
  // A request without a scripted reply means the figures measure a failing agent.
  std::atomic<int> unrouted{0};
  cloud.on_request([&](const testkit::ReceivedRequest&, const testkit::Reply& reply) {
    if (testkit::unrouted(reply)) ++unrouted;
  });

  testkit::MessagesDb chat;
  {
    sqlite::Transaction together(chat.db());
    std::vector<testkit::Chat> chats;
    for (int i = 0; i < 100; ++i) chats.push_back(chat.direct_chat("+1555010" + std::to_string(1000 + i)));
    for (int i = 0; i < count; ++i) {
      chat.message(chats[i % chats.size()], {{"text", "Backlog message number " + std::to_string(i)}});
    }
    together.commit();
  }

  config::Config settings;
  settings.cloud_base = cloud.base();
  settings.device_token = "bench-token";
  settings.location_id = "bench-location";
  api::Api client(settings);
  store::Store state = store::Store::open(dir.path() / "config/review.sqlite");
  messages::Messages reader = messages::Messages::open_file(chat.path());
  std::int64_t cursor = state.cursor("bench-location", 0);
  const std::int64_t tip = reader.tip();

  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = thread_cpu_seconds();
  while (cursor < tip) inbox::scan_once(client, state, reader, settings, cursor);
  const double elapsed = seconds_since(started);
  const double cpu = thread_cpu_seconds() - cpu_started;

  const std::size_t requests = cloud.requests().size();
  const std::size_t diagnostics = state.diagnostic_events("bench-location").size();
  if (unrouted > 0 || diagnostics > 0) {
    std::fprintf(stderr, "INVALID: %d requests without a scripted route, %zu diagnostic codes recorded\n",
                 unrouted.load(), diagnostics);
    return 1;
  }

  const std::size_t delivered = cloud.requests("POST", "/v1/devices/conversation-sync").size();
  if (delivered != static_cast<std::size_t>(count) || !state.pending("bench-location").empty()) {
    std::fprintf(stderr, "%zu deliveries posted for %d messages, %zu still held\n", delivered, count,
                 state.pending("bench-location").size());
    return 1;
  }

  // The same number of requests with nothing but the client and the stand-in.
  const tidewick::Json body{{"handle", "+15550101000"}};
  const auto bare_started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < requests; ++i) client.json("POST", "/v1/devices/contacts/lookup", body);
  const double bare = seconds_since(bare_started);

  std::printf("%d messages in %.3f s: %.0f messages/s (target at least 200)\n", count, elapsed, count / elapsed);
  std::printf("agent thread CPU: %.3f s, %.1f us per message\n", cpu, cpu / count * 1e6);
  std::printf("%zu requests made; as bare requests they take %.3f s (%.0f requests/s), %.0f%% of the run\n", requests,
              bare, requests / bare, bare / elapsed * 100);
  return count / elapsed >= 200 ? 0 : 1;
}
