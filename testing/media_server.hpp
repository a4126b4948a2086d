// An HTTPS server for the media download tests. Replies are raw bytes, so a
// test can send any head at all (no type, several types, bytes that are not
// text, a declared length the body never reaches). One request per
// connection. Its certificate, from the authority the test build trusts,
// names media.test, *.media.test and the addresses of the private network.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct RawReply {
  std::string head;  // status line and header lines, without the blank line
  std::string body;  // sent as it stands after the blank line

  // 200 with Content-Type and Content-Length.
  static RawReply ok(const std::string& type, std::string body);
  // 200 with Content-Type and the body in chunks, so no length is declared.
  static RawReply chunked(const std::string& type, const std::string& body);
  // `status` with a Location header.
  static RawReply redirect(int status, const std::string& location);
  // `status` with no headers but Content-Length: 0.
  static RawReply status(int status);
};

struct ReceivedHead {
  std::string target;
  std::string head;  // the request line and headers as received
};

class MediaServer {
 public:
  // Listens on `address` (IPv4 or IPv6 text) at `port` (0: any free port),
  // presenting the test certificate `identity` ("server" names 127.0.0.1).
  explicit MediaServer(const std::string& address, int port = 0, const std::string& identity = "media-server");
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  int port() const { return port_; }
  // "https://ADDRESS:PORT", an IPv6 address in brackets.
  std::string origin() const;

  // The reply to requests for `target` (path and query); others get 404.
  void route(const std::string& target, RawReply reply);
  std::vector<ReceivedHead> requests() const;

 private:
  void serve();
  void answer(int fd);

  std::string address_;
  int port_ = 0;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  void* context_ = nullptr;  // SSL_CTX
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, RawReply> routes_;
  std::vector<ReceivedHead> received_;
};

}  // namespace testkit
