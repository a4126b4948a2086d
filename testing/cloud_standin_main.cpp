// The cloud stand-in as a program, for the local end-to-end run.
//   tidewick-cloud-standin [--port N] [SCRIPT.json]
// SCRIPT.json maps "METHOD /target" to a reply, {"status": 200, "body": <JSON value>},
// optionally with "delay_ms" (waited before answering), or to an array of
// replies given in turn (the last one repeats).
// Prints the base URL as its first line, logs one line per request (with a
// short body) on standard error, and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud_standin.hpp"

namespace {

void load_script(testkit::CloudStandIn& server, const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  const nlohmann::json routes = nlohmann::json::parse(file);
  for (const auto& [route, given] : routes.items()) {
    const auto space = route.find(' ');
    if (space == std::string::npos) throw std::runtime_error("route must be \"METHOD /target\": " + route);
    std::vector<testkit::Reply> replies;
    for (const nlohmann::json& reply : given.is_array() ? given : nlohmann::json::array({given})) {
      const nlohmann::json& body = reply.at("body");
      testkit::Reply answer =
          testkit::Reply::json(body.is_string() ? body.get<std::string>() : body.dump(), reply.value("status", 200));
      answer.delay = std::chrono::milliseconds(reply.value("delay_ms", 0));
      replies.push_back(std::move(answer));
    }
    server.script(route.substr(0, space), route.substr(space + 1), std::move(replies));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int port = 0;
    std::string script;
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "--port" && i + 1 < argc) {
        port = std::stoi(argv[++i]);
      } else {
        script = word;
      }
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the server's threads start, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    testkit::CloudStandIn server(testkit::trusted_identity(), port);
    if (!script.empty()) load_script(server, script);
    server.on_request([](const testkit::ReceivedRequest& request, const testkit::Reply& reply) {
      std::ostringstream line;
      line << "stand-in: " << request.method << ' ' << request.target << " -> "
           << (reply.drop ? std::string("dropped") : std::to_string(reply.status));
      if (testkit::unrouted(reply)) line << "  (no route)";
      if (!request.body.empty() && request.body.size() <= 200 && request.method == "POST") line << "  " << request.body;
      line << '\n';
      std::cerr << line.str() << std::flush;
    });
    std::cout << server.base() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tidewick-cloud-standin: " << error.what() << '\n';
    return 1;
  }
}
