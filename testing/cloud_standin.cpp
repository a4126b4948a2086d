#include "testing/cloud_standin.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

namespace {

const fs::path kCertificates = TIDEWICK_TEST_CERT_DIR;

// Closes the connection with a reset: zero linger, then the socket is replaced
// by one whose peer is gone, so the server's own later reads end at once and
// its writes and close stay harmless.
void reset_connection(const httplib::Request& request) {
  const int fd = SSL_get_fd(request.ssl);
  if (fd < 0) return;
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  int placeholder[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, placeholder) != 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ::close(placeholder[1]);
  ::dup2(placeholder[0], fd);
  ::close(placeholder[0]);
}

}  // namespace

Reply Reply::json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::sized(std::size_t size) {
  const std::string frame = R"({"pad":""})";
  if (size < frame.size()) throw std::invalid_argument("sized reply too small");
  return json(R"({"pad":")" + std::string(size - frame.size(), 'x') + R"("})");
}

Reply Reply::dropped() {
  Reply reply;
  reply.drop = true;
  return reply;
}

Reply Reply::delayed(std::chrono::milliseconds delay, Reply reply) {
  reply.delay = delay;
  return reply;
}

Reply Reply::trickled(std::chrono::milliseconds pause, Reply reply) {
  reply.trickle = pause;
  return reply;
}

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(const std::string& name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) count += ::strcasecmp(entry.first.c_str(), name.c_str()) == 0;
  return count;
}

ServerIdentity trusted_identity() { return {kCertificates / "server.pem", kCertificates / "server.key"}; }
ServerIdentity untrusted_identity() { return {kCertificates / "other-server.pem", kCertificates / "other-server.key"}; }
fs::path trusted_authority() { return kCertificates / "ca.pem"; }
fs::path untrusted_authority() { return kCertificates / "other-ca.pem"; }

CloudStandIn::CloudStandIn(ServerIdentity identity, int port)
    : server_(std::make_unique<httplib::SSLServer>(identity.certificate.c_str(), identity.key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("stand-in: certificate or key unusable");
  // Writes to a connection the client has reset must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(10);
  server_->set_tcp_nodelay(true);
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  // A stop before the server runs would be lost, leaving it to accept forever.
  while (!server_->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudStandIn::~CloudStandIn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_signal_.notify_all();
  server_->stop();
  close_idle_connections();
  thread_.join();
}

// The server's workers wait out the keep-alive time of an idle connection
// before they notice the stop; shutting the connections down ends that wait.
void CloudStandIn::close_idle_connections() {
  std::lock_guard lock(mutex_);
  for (const auto& [fd, client_port] : connections_) {
    // The number may since belong to another socket of this process: only a
    // socket that is still our end of that connection is shut down.
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port_ || ntohs(peer.sin_port) != client_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
}

std::string CloudStandIn::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void CloudStandIn::script(const std::string& method, const std::string& target, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("stand-in: a script needs a reply");
  std::lock_guard lock(mutex_);
  scripts_[{method, target}] = std::move(replies);
  served_[{method, target}] = 0;
  responders_.erase({method, target});
}

void CloudStandIn::respond(const std::string& method, const std::string& target,
                           std::function<Reply(const ReceivedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responders_[{method, target}] = std::move(responder);
}

std::vector<ReceivedRequest> CloudStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ReceivedRequest> CloudStandIn::requests(const std::string& method, const std::string& target) const {
  std::vector<ReceivedRequest> found;
  for (auto& request : requests()) {
    if (request.method == method && request.target == target) found.push_back(std::move(request));
  }
  return found;
}

void CloudStandIn::on_request(std::function<void(const ReceivedRequest&, const Reply&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

Reply CloudStandIn::next_reply(const ReceivedRequest& request) {
  const std::pair<std::string, std::string> route{request.method, request.target};
  if (const auto responder = responders_.find(route); responder != responders_.end()) return responder->second(request);
  const auto script = scripts_.find(route);
  if (script == scripts_.end()) return Reply::json(R"({"error":")" + std::string(kNoRouteError) + R"("})", 404);
  std::size_t& served = served_[route];
  const std::size_t index = std::min(served, script->second.size() - 1);
  ++served;
  return script->second[index];
}

bool CloudStandIn::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopping_signal_.wait_for(lock, delay, [this] { return stopping_; });
}

void CloudStandIn::handle(const httplib::Request& request, httplib::Response& response) {
  ReceivedRequest record{request.method, request.target, {}, request.body, request.remote_port};
  for (const auto& header : request.headers) {
    // The server adds these for its own bookkeeping; they never came over the wire.
    static const std::set<std::string> kBookkeeping = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    if (kBookkeeping.count(header.first) == 0) record.headers.push_back(header);
  }
  Reply reply;
  std::function<void(const ReceivedRequest&, const Reply&)> observer;
  {
    std::lock_guard lock(mutex_);
    connections_[SSL_get_fd(request.ssl)] = request.remote_port;
    reply = next_reply(record);
    received_.push_back(record);
    observer = observer_;
  }
  if (observer) observer(record, reply);
  if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) {
    reset_connection(request);
    return;
  }
  if (reply.drop) {
    reset_connection(request);
    return;
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.trickle.count() > 0) {
    // Never idle for long, yet slow as a whole: what only a total time limit
    // stops. Served as a type the server does not compress, which would hold
    // every byte back until the end.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    response.set_chunked_content_provider(
        "application/octet-stream", [this, body, pause = reply.trickle](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          if (offset > 0 && !wait_or_stop(pause)) return false;
          return sink.write(body->data() + offset, 1);
        });
    return;
  }
  response.set_content(reply.body, "application/json");
}

}  // namespace testkit
