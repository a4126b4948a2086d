/*
 * Serves HTTPS on one thread that accepts connections one at a time, reads a request head and
 * writes back the RawReply routed for its target. The constructor loads the certificate, binds the
 * listener (learning the port when 0 was asked) and starts the thread. The destructor wakes the
 * thread through a pipe, joins it and closes everything. Routes and the record of received heads
 * are shared with the test thread under one mutex.
 */
#include "testing/media_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

const std::string kCertificates = TIDEWICK_TEST_CERT_DIR;

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " Scripted"; }

}  // namespace

RawReply RawReply::ok(const std::string& type, std::string body) {
  return {status_line(200) + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()),
          std::move(body)};
}

RawReply RawReply::chunked(const std::string& type, const std::string& body) {
  // Each piece is the hex length, CRLF, the bytes, CRLF, and a zero-length chunk ends the body.
  // For example, 70000 bytes give "10000" with 65536 bytes, then "1170" with 4464 bytes, then "0".
  // An empty body gives only the terminator.
  RawReply reply{status_line(200) + "\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked", {}};
  constexpr std::size_t kChunk = 64 * 1024;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", length);
    reply.body += size;
    reply.body.append(body, at, length);
    reply.body += "\r\n";
  }
  reply.body += "0\r\n\r\n";
  return reply;
}

RawReply RawReply::redirect(int status, const std::string& location) {
  return {status_line(status) + "\r\nLocation: " + location + "\r\nContent-Length: 0", {}};
}

RawReply RawReply::status(int status) { return {status_line(status) + "\r\nContent-Length: 0", {}}; }

MediaServer::MediaServer(const std::string& address, int port, const std::string& identity) : address_(address) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that stops reading must not end the test
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, (kCertificates + "/" + identity + ".pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (kCertificates + "/" + identity + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("media server: certificate or key unusable");
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Any colon marks the text as IPv6, the same test origin() uses to add brackets.
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) throw std::invalid_argument(address);
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw std::invalid_argument(address);
    length = sizeof in;
  }
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("media server: cannot listen on ") + address + ": " + std::strerror(errno));
  }
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  thread_ = std::thread([this] { serve(); });
}

MediaServer::~MediaServer() {
  if (thread_.joinable()) {
    // One byte on the pipe makes the poll in serve() return, so the thread ends before its
    // descriptors are closed.
    const char stop = 0;
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (const int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string MediaServer::origin() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void MediaServer::route(const std::string& target, RawReply reply) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(reply);
}

std::vector<ReceivedHead> MediaServer::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void MediaServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Waits with no timeout on both the listener and the stop pipe. A failed poll just retries.
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked before accepting, so a pending connection is not served once the destructor
    // has signalled.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const timeval limit{5, 0};  // a client that stalls cannot hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Served inline, so a second client waits until this one is closed. The five-second timeouts
    // bound that wait.
    answer(fd);
    ::close(fd);
  }
}

void MediaServer::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // A client that fails the handshake is dropped with nothing recorded.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buffer[4096];
  // Reads until the blank line arrives or 64 KiB have been read. Body bytes that arrive with the
  // head are not kept, because the recorded head is cut at the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  // The target lies between the first two spaces of the request line. A head without them records
  // and looks up an empty target.
  const std::string target = first_space == std::string::npos || second_space == std::string::npos
                                 ? std::string()
                                 : head.substr(first_space + 1, second_space - first_space - 1);
  RawReply reply = RawReply::status(404);
  {
    std::lock_guard lock(mutex_);
    received_.push_back({target, head.substr(0, head.find("\r\n\r\n"))});
    // The reply is copied under the lock, so route() may change it while this one is being
    // written.
    if (const auto found = routes_.find(target); found != routes_.end()) reply = found->second;
  }
  // The head ends without a line break, so this adds the last header and the blank line.
  const std::string out = reply.head + "\r\nConnection: close\r\n\r\n" + reply.body;
  for (std::size_t at = 0; at < out.size();) {
    // At most 1 MiB per call keeps the length within SSL_write's int. A failed write abandons the
    // rest.
    const int n = SSL_write(ssl, out.data() + at, static_cast<int>(std::min<std::size_t>(out.size() - at, 1 << 20)));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace testkit
