// The local stand-in for the cloud service: a real HTTPS server on 127.0.0.1
// with replies scripted per route and a record of every request it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace testkit {

// The error text of the reply to a request no script answers.
inline constexpr std::string_view kNoRouteError = "no reply scripted for this route";

// One scripted reply.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};    // waited before answering
  std::chrono::milliseconds trickle{0};  // when set: the body goes out chunked, one byte each this far apart
  bool drop = false;                     // reset the connection instead of answering

  static Reply json(std::string body, int status = 200);
  // A JSON object of exactly `size` bytes (at least 10).
  static Reply sized(std::size_t size);
  static Reply dropped();
  static Reply delayed(std::chrono::milliseconds delay, Reply reply);
  static Reply trickled(std::chrono::milliseconds pause, Reply reply);
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int client_port = 0;  // the same for requests over one connection

  // The value of a header, names compared without case; none when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::size_t header_count(const std::string& name) const;
};

// Certificate and key the server presents.
struct ServerIdentity {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
// Signed by the authority the test build trusts.
ServerIdentity trusted_identity();
// Signed by a second authority that nothing trusts.
ServerIdentity untrusted_identity();
// The PEM files of the two authorities.
std::filesystem::path trusted_authority();
std::filesystem::path untrusted_authority();

// True for the reply to a request no script answers.
inline bool unrouted(const Reply& reply) {
  return reply.status == 404 && reply.body.find(kNoRouteError) != std::string::npos;
}

class CloudStandIn {
 public:
  // Starts serving on 127.0.0.1 at `port` (0: a free port chosen by the system).
  explicit CloudStandIn(ServerIdentity identity = trusted_identity(), int port = 0);
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT", no trailing slash.
  std::string base() const;

  // Replies for `method` and `target` in turn; the last one repeats.
  // Unscripted routes answer 404.
  void script(const std::string& method, const std::string& target, std::vector<Reply> replies);
  void script(const std::string& method, const std::string& target, Reply reply) {
    script(method, target, std::vector<Reply>{std::move(reply)});
  }

  // Replies for `method` and `target` made from each request (a reply that
  // must echo what the request carried); takes the place of a script. The
  // responder runs on a server thread under the stand-in's lock, so it must
  // not call the stand-in.
  void respond(const std::string& method, const std::string& target,
               std::function<Reply(const ReceivedRequest&)> responder);

  // Every request received so far, in order of arrival.
  std::vector<ReceivedRequest> requests() const;
  // Those of one route.
  std::vector<ReceivedRequest> requests(const std::string& method, const std::string& target) const;

  // Called once per request after it is recorded (for logging by the program).
  void on_request(std::function<void(const ReceivedRequest&, const Reply&)> observer);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  Reply next_reply(const ReceivedRequest& request);
  bool wait_or_stop(std::chrono::milliseconds delay);
  void close_idle_connections();

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_ended_ = false;

  mutable std::mutex mutex_;
  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts_;
  std::map<std::pair<std::string, std::string>, std::size_t> served_;
  std::map<std::pair<std::string, std::string>, std::function<Reply(const ReceivedRequest&)>> responders_;
  std::vector<ReceivedRequest> received_;
  std::map<int, int> connections_;  // server-side socket -> client port
  std::function<void(const ReceivedRequest&, const Reply&)> observer_;
};

}  // namespace testkit
