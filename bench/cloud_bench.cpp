// Requests per second of the cloud client against the local HTTPS stand-in,
// over one kept-alive connection: the stand-in must stay well above the rate
// the agent's own work needs, so that benchmarks measure the agent.
//   cloud_bench [REQUESTS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent/src/api.hpp"
#include "testing/cloud_standin.hpp"

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  testkit::CloudStandIn cloud;
  cloud.script("POST", "/v1/devices/heartbeat", testkit::Reply::json(R"({"ok":true})"));
  config::Config settings;
  settings.cloud_base = cloud.base();
  settings.device_token = "bench-token";
  api::Api client(settings);
  const tidewick::Json body{{"messages_access", true}, {"computer_name", "bench"}};
  client.json("POST", "/v1/devices/heartbeat", body);  // connect and handshake outside the timing

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) client.json("POST", "/v1/devices/heartbeat", body);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  std::printf("%d requests in %.3f s: %.0f requests/s\n", requests, elapsed.count(), requests / elapsed.count());
  return 0;
}
