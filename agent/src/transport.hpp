// The agent's one HTTPS transport on libcurl: handles, their options, the
// built-in roots, error texts and the one size-capped body sink. Callers set
// what their request needs through typed setters; libcurl stays behind this
// header.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct Curl_URL;  // libcurl's parsed URL, as url::Handle holds it

namespace transport {

// Error cause: libcurl's result code (a CURLcode) of a failed transfer. The
// system error number, when libcurl saw one, is a tidewick::SystemError cause
// beside it.
struct CurlFailure {
  int code;
};

// What a failed transfer's result code says.
enum class FailureKind {
  timed_out,
  no_connection,  // no name, no connection or no trusted TLS session
  undecodable,    // the reply's content encoding could not be undone
  other,
};
FailureKind kind(const CurlFailure& failure);

// libcurl's result of a transfer: a CURLcode, 0 on success.
struct Result {
  int code = 0;
  bool ok() const { return code == 0; }
};

// Where a reply's body goes: at most `limit` bytes, kept in memory or
// written to a file. A chunk that would pass the limit stops the transfer
// and marks the body over its limit; nothing of that chunk is kept.
class Body {
 public:
  // Kept in memory, see text().
  explicit Body(std::uint64_t limit);
  // Written to the file `fd`; while it is -1, every byte is refused.
  Body(std::uint64_t limit, int fd);
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Names the file once it exists (a type known only from the head, say).
  void write_to(int fd) { fd_ = fd; }
  // Every byte of a reply whose status lies outside 200..=299 is refused, so
  // an error page never reaches the file.
  void refuse_unless_success() { success_only_ = true; }

  std::uint64_t size() const { return size_; }
  bool over_limit() const { return over_limit_; }
  bool refused() const { return refused_; }  // by refuse_unless_success
  std::string& text() { return text_; }

 private:
  friend class Handle;
  // Keeps one chunk; false when there is nowhere to keep it.
  bool keep(std::string_view chunk);

  std::uint64_t limit_;
  bool in_memory_;
  int fd_ = -1;
  bool success_only_ = false;
  std::uint64_t size_ = 0;
  bool over_limit_ = false;
  bool refused_ = false;
  std::string text_;
};

// Connections, name lookups and TLS sessions shared by the handles that join
// it, from any thread.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend class Handle;
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Who is checked against the built-in roots besides the server.
enum class Roots {
  server,
  server_and_proxy,  // an https proxy as well
};

// True when the environment names a proxy for libcurl to use.
bool proxy_in_environment();

// A header line as libcurl read it (with its line end); false stops the transfer.
using HeaderHook = std::function<bool(std::string_view line)>;
// Whether a connection may be opened to `address` (of `length` bytes).
using SocketFilter = std::function<bool(int family, const sockaddr& address, std::size_t length)>;

// One libcurl handle: https only (redirects too), no signals, trust in the
// built-in roots alone. May make several requests in turn, reusing its
// connections. Whatever a callback throws (a hook, the filter, the body's
// file) stops the transfer and is raised by perform once libcurl has
// returned; nothing crosses libcurl's C frames. A stop of the run
// (platform::Interrupt) ends a transfer at once, and none starts after it:
// the result is then libcurl's "aborted" code with the detail "Request
// interrupted by a stop".
class Handle {
 public:
  explicit Handle(Roots roots);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The setters throw the client's error when libcurl refuses an option.
  void url(const std::string& url);
  void url(Curl_URL* target);  // must outlive perform
  void share(Pool& pool);      // must outlive the handle
  void follow_redirects(bool follow);
  void most_redirects(long count);
  void http_1_1();
  void time_limit(long milliseconds);
  // The method, with `body` as the request's body (must outlive perform).
  void method(std::string_view name, std::optional<std::string_view> body = std::nullopt);
  // "Name: value" lines; "Name:" drops a header libcurl would add.
  void headers(const std::vector<std::string>& lines);
  void suppress_connect_headers();
  void no_proxy();
  // A "host:port:address,address" entry put before any lookup of that host.
  void resolve(const std::string& entry);
  void open_sockets(SocketFilter allowed);
  void on_header(HeaderHook hook);
  // The error a callback's std::bad_alloc is raised as; "Out of memory" unless set.
  void out_of_memory(tidewick::Error (*make)());

  // Makes the request, the body going into `body`. A failure of libcurl
  // comes back as the result, to be weighed with what the body recorded.
  Result perform(Body& body);

  // The status of the latest reply, 0 before one.
  long status() const;
  // The length the reply declares for its body, -1 when it declares none.
  std::int64_t declared_length() const;
  // The error of a failed transfer: libcurl's detail text, its code and the
  // system error behind it.
  tidewick::Error error(Result result) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace transport
