/*
 * Runs HTTPS requests over libcurl with only the built-in trust roots and a stop that can cut any
 * transfer short. A Handle owns one easy handle plus a State that libcurl's callbacks reach
 * through their user pointer: take_body feeds a caller's Body, which stores bytes in memory or a
 * descriptor under a byte limit, and take_header and open_socket call hooks the caller set.
 * perform runs the easy handle through a private multi handle so the platform's stop descriptor is
 * polled beside the sockets, and rethrows the first exception a callback caught. A Pool lets
 * handles share connections, DNS and TLS sessions, with one mutex per shared kind. error turns a
 * Result into an Error with a system cause where one can be found.
 */
#include "agent/src/transport.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "agent/src/curl_library.hpp"
#include "agent/src/platform.hpp"
#include "common/file.hpp"
#include "common/root_certificates.hpp"

namespace transport {

using tidewick::Error;

namespace {

// libcurl's process-wide set-up, done once.
void global_init() {
  // The static makes libcurl's global set-up run once per process. Its result is kept, so after a
  // failure every later call throws the same error.
  static const CURLcode rc = curl_library::get().global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw Error(curl_library::get().easy_strerror(rc), CurlFailure{static_cast<int>(rc)});
}

// Any option libcurl refuses becomes an Error carrying its message and a CurlFailure with the
// code.
template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
  const CURLcode rc = curl_library::get().easy_setopt(easy, option, value);
  if (rc != CURLE_OK) throw Error(curl_library::get().easy_strerror(rc), CurlFailure{static_cast<int>(rc)});
}

// Trust only the built-in roots: no CA file or directory of the system, for
// the server and, when `via_proxy`, for an https proxy alike.
void set_trust(CURL* easy, bool via_proxy) {
  // Setting CAINFO and CAPATH to null, for both the server and the proxy, removes any default file
  // or directory, so the blob is the only trust source. Peer and host checks are forced on, and
  // TLS is limited to versions 1.2 through 1.3.
  curl_blob roots{const_cast<char*>(tidewick::kRootCertificates.data()), tidewick::kRootCertificates.size(),
                  CURL_BLOB_NOCOPY};
  set(easy, CURLOPT_CAINFO_BLOB, &roots);
  // libcurl copies and compares every blob it is given for each request, so
  // the proxy's copy is only handed over when a proxy may be in use.
  if (via_proxy) set(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  set(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(easy, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
}

// The system error behind a broken connection. libcurl saves the errno of its
// latest socket call, which after a reset is that of the TLS close it attempts
// afterwards (EPIPE); its first failure text names the error that broke the
// transfer, so that one is preferred for send and receive failures.
long system_error_of(CURL* handle, CURLcode code, std::string_view detail) {
  // Example: a detail of "Recv failure: Connection reset by peer" contains ECONNRESET's message,
  // so ECONNRESET is returned instead of the saved EPIPE. When nothing matches, the saved errno is
  // returned, where 0 means none.
  if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
    for (const int number : {ECONNRESET, ETIMEDOUT, ECONNABORTED, ENETRESET, ENETUNREACH, EHOSTUNREACH, EPIPE}) {
      if (detail.find(tidewick::system_error(number).message()) != std::string_view::npos) return number;
    }
  }
  long saved = 0;
  curl_library::get().easy_getinfo(handle, CURLINFO_OS_ERRNO, &saved);
  return saved;
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_library::get().easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_library::get().multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_library::get().slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A failed append leaves the old list intact and still owned. On success, release comes first
// because reset would otherwise free the old head, which usually is `grown` itself.
void append(List& list, const std::string& line) {
  curl_slist* grown = curl_library::get().slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw Error("Out of memory");
  list.release();
  list.reset(grown);
}

// The error perform raises when a callback threw std::bad_alloc, unless out_of_memory() replaced
// it.
Error default_out_of_memory() { return Error("Out of memory"); }

constexpr const char* kInterrupted = "Request interrupted by a stop";
// The longest poll wait, so even without a stop descriptor the stop flag is checked again at least
// once a second.
constexpr int kLongestWaitMs = 1000;

CURLcode from_multi(CURLMcode code) {
  // Only out-of-memory keeps its meaning; every other multi error is reported as a bad function
  // argument.
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// The result libcurl recorded for `easy` once its transfer is over.
CURLcode finished(CURLM* multi, CURL* easy) {
  // Messages are read until one reports `easy` done. Messages for other handles are dropped, and
  // if none reports `easy`, the result is success.
  int left = 0;
  while (const CURLMsg* message = curl_library::get().multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_OK;
}

}  // namespace

// Maps a libcurl code to a kind: a timeout; failures to resolve, connect or verify TLS as no
// connection; bad content encoding as undecodable; everything else as other.
FailureKind kind(const CurlFailure& failure) {
  switch (failure.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return FailureKind::no_connection;
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::undecodable;
    default:
      return FailureKind::other;
  }
}

// libcurl takes its proxy from these variables only (we never set one).
bool proxy_in_environment() {
  // Both lower- and upper-case names are checked, and a variable set to an empty string counts as
  // unset.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

// ---- Body ----

Body::Body(std::uint64_t limit) : limit_(limit), in_memory_(true) {}

Body::Body(std::uint64_t limit, int fd) : limit_(limit), in_memory_(false), fd_(fd) {}

// In memory, a chunk is always kept. For a descriptor, a negative fd refuses the chunk, which
// take_body turns into a write error that ends the transfer.
bool Body::keep(std::string_view chunk) {
  if (in_memory_) {
    text_.append(chunk);
    return true;
  }
  if (fd_ < 0) return false;
  tidewick::write_all(fd_, chunk);
  return true;
}

// ---- Pool ----

struct Pool::Shared {
  // One mutex per kind of data libcurl may share, indexed by the curl_lock_data it passes to lock
  // and unlock.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_library::get().share_init();
    if (share == nullptr) throw Error("Failed to build the HTTPS client");
  }
  ~Shared() { curl_library::get().share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The access mode is ignored, so shared and exclusive requests take the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// Shared lives on the heap because its address is handed to libcurl as user data and must stay
// fixed even if the Pool moves.
Pool::Pool() {
  global_init();
  shared_ = std::make_unique<Shared>();
  CURLSH* share = shared_->share;
  const auto check = [](CURLSHcode rc) {
    if (rc != CURLSHE_OK) throw Error(curl_library::get().share_strerror(rc));
  };
  check(curl_library::get().share_setopt(share, CURLSHOPT_LOCKFUNC, Shared::lock));
  check(curl_library::get().share_setopt(share, CURLSHOPT_UNLOCKFUNC, Shared::unlock));
  check(curl_library::get().share_setopt(share, CURLSHOPT_USERDATA, shared_.get()));
  check(curl_library::get().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT));
  check(curl_library::get().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
  check(curl_library::get().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
}

Pool::~Pool() = default;

// ---- Handle ----

struct Handle::State {
  std::unique_ptr<CURL, EasyDeleter> easy;
  // Members are destroyed in reverse order, so declaring multi after easy cleans it up first.
  std::unique_ptr<CURLM, MultiDeleter> multi;  // made by the first perform, goes before the easy handle
  // libcurl writes its first failure text here as the error buffer. perform clears it before each
  // transfer.
  char detail[CURL_ERROR_SIZE] = {};
  List headers;
  List resolve;
  HeaderHook on_header;
  SocketFilter allow_socket;
  Error (*out_of_memory)() = default_out_of_memory;
  // Set only while perform runs; take_body dereferences it without checking.
  Body* body = nullptr;        // during perform
  std::exception_ptr failure;  // the first thing a callback threw

  // Runs a callback's work. No exception may cross libcurl's C frames: what
  // it throws is kept for perform to raise, and the callback reports failure.
  template <class Work>
  bool guarded(Work&& work) noexcept {
    // Only the first exception is kept, and any thrown by later callbacks in the same transfer are
    // dropped.
    try {
      return work();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      return false;
    }
  }

  static std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<State*>(user);
    const std::size_t length = size * count;
    // Returning a count other than `length` makes libcurl abort the transfer with a write error.
    return state.guarded([&] { return state.on_header(std::string_view(data, length)); }) ? length : 0;
  }

  static std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<State*>(user);
    Body& body = *state.body;
    const std::size_t length = size * count;
    // The status is checked on every chunk, so a non-2xx reply is marked refused before any of its
    // body is kept.
    if (body.success_only_) {
      long status = 0;
      curl_library::get().easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) {
        body.refused_ = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    // Example: with limit 100, size 90 and a chunk of 20, 20 > 10 marks the body over limit. The
    // subtraction cannot wrap because size_ grows only after this check passes.
    if (length > body.limit_ - body.size_) {
      body.over_limit_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!state.guarded([&] { return body.keep(std::string_view(data, length)); })) return CURL_WRITEFUNC_ERROR;
    body.size_ += length;
    return length;
  }

  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept {
    auto& state = *static_cast<State*>(user);
    // Only sockets for the main connection are allowed, and the filter decides on each address.
    // SOCK_CLOEXEC keeps them from being inherited by child processes.
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!state.guarded([&] { return state.allow_socket(address->family, address->addr, address->addrlen); })) {
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // curl_easy_perform's loop, with the stop among the things waited for: a
  // stop asked for before or during the transfer ends it at once, whatever
  // it waits on (a name lookup, a connection, the reply).
  CURLcode transfer() {
    // A stop that came before the transfer returns before the multi handle is made or the easy
    // handle added.
    if (platform::stop_requested()) return interrupted();
    if (!multi) {
      multi.reset(curl_library::get().multi_init());
      if (!multi) return CURLE_OUT_OF_MEMORY;
    }
    // The easy handle is added for each perform and removed at its end, so the same handle can be
    // performed again.
    if (const CURLMcode rc = curl_library::get().multi_add_handle(multi.get(), easy.get()); rc != CURLM_OK)
      return from_multi(rc);
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (const CURLMcode rc = curl_library::get().multi_perform(multi.get(), &running); rc != CURLM_OK) {
        result = from_multi(rc);
        break;
      }
      if (running == 0) {
        result = finished(multi.get(), easy.get());
        break;
      }
      if (platform::stop_requested()) {
        result = interrupted();
        break;
      }
      // The stop descriptor is waited on only when it is valid; otherwise zero extra descriptors
      // are passed.
      curl_waitfd stop{platform::stop_descriptor(), CURL_WAIT_POLLIN, 0};
      const unsigned extra = stop.fd >= 0 ? 1 : 0;
      if (const CURLMcode rc = curl_library::get().multi_poll(multi.get(), &stop, extra, kLongestWaitMs, nullptr);
          rc != CURLM_OK) {
        result = from_multi(rc);
        break;
      }
    }
    // Taking the handle out ends an unfinished transfer and closes its connection.
    curl_library::get().multi_remove_handle(multi.get(), easy.get());
    return result;
  }

  CURLcode interrupted() {
    // The fixed message replaces libcurl's own text, so error() reports that the stop interrupted
    // the request.
    std::snprintf(detail, sizeof detail, "%s", kInterrupted);
    return CURLE_ABORTED_BY_CALLBACK;
  }
};

// `roots` decides whether the built-in roots are also given for an HTTPS proxy. Every handle gets
// the body callback, while the Body itself is bound in perform.
Handle::Handle(Roots roots) : state_(std::make_unique<State>()) {
  global_init();
  state_->easy.reset(curl_library::get().easy_init());
  if (!state_->easy) throw Error("Failed to start an HTTP request");
  CURL* easy = state_->easy.get();
  set(easy, CURLOPT_ERRORBUFFER, state_->detail);
  set(easy, CURLOPT_PROTOCOLS_STR, "https");
  set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  // A lookup cut short by a stop or the time limit is left to its thread
  // rather than waited for.
  set(easy, CURLOPT_QUICK_EXIT, 1L);
  set_trust(easy, roots == Roots::server_and_proxy);
  set(easy, CURLOPT_WRITEFUNCTION, State::take_body);
  set(easy, CURLOPT_WRITEDATA, state_.get());
}

Handle::~Handle() = default;

void Handle::url(const std::string& url) { set(state_->easy.get(), CURLOPT_URL, url.c_str()); }

void Handle::url(Curl_URL* target) { set(state_->easy.get(), CURLOPT_CURLU, target); }

void Handle::share(Pool& pool) { set(state_->easy.get(), CURLOPT_SHARE, pool.shared_->share); }

void Handle::follow_redirects(bool follow) { set(state_->easy.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L); }

void Handle::most_redirects(long count) { set(state_->easy.get(), CURLOPT_MAXREDIRS, count); }

void Handle::http_1_1() { set(state_->easy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)); }

void Handle::time_limit(long milliseconds) { set(state_->easy.get(), CURLOPT_TIMEOUT_MS, milliseconds); }

// A body is used in place, since libcurl does not copy POSTFIELDS, so it must outlive perform. A
// method other than POST that has a body is sent as a custom request. A POST without a body sends
// an empty one, and HEAD also asks for no body.
void Handle::method(std::string_view name, std::optional<std::string_view> body) {
  CURL* easy = state_->easy.get();
  const std::string method(name);  // libcurl copies CURLOPT_CUSTOMREQUEST
  if (body) {
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(easy, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(easy, CURLOPT_POSTFIELDS, "");
  } else {
    if (method == "HEAD") set(easy, CURLOPT_NOBODY, 1L);
    set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The list is kept in State because libcurl uses it in place. Each call replaces the earlier
// headers.
void Handle::headers(const std::vector<std::string>& lines) {
  List list;
  for (const std::string& line : lines) append(list, line);
  state_->headers = std::move(list);
  set(state_->easy.get(), CURLOPT_HTTPHEADER, state_->headers.get());
}

void Handle::suppress_connect_headers() { set(state_->easy.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); }

// An empty proxy string turns proxies off, including any proxy taken from the environment.
void Handle::no_proxy() { set(state_->easy.get(), CURLOPT_PROXY, ""); }

// A single entry replaces any earlier resolve list, and it is kept in State for the same reason as
// the headers.
void Handle::resolve(const std::string& entry) {
  List list;
  append(list, entry);
  state_->resolve = std::move(list);
  set(state_->easy.get(), CURLOPT_RESOLVE, state_->resolve.get());
}

void Handle::open_sockets(SocketFilter allowed) {
  state_->allow_socket = std::move(allowed);
  set(state_->easy.get(), CURLOPT_OPENSOCKETFUNCTION, State::open_socket);
  set(state_->easy.get(), CURLOPT_OPENSOCKETDATA, state_.get());
}

void Handle::on_header(HeaderHook hook) {
  state_->on_header = std::move(hook);
  set(state_->easy.get(), CURLOPT_HEADERFUNCTION, State::take_header);
  set(state_->easy.get(), CURLOPT_HEADERDATA, state_.get());
}

void Handle::out_of_memory(Error (*make)()) { state_->out_of_memory = make; }

// Callback state is reset before each transfer. A callback's std::bad_alloc becomes
// out_of_memory()'s error and anything else is rethrown as it was. A failing libcurl code is still
// returned as a Result for the caller to judge.
Result Handle::perform(Body& body) {
  State& state = *state_;
  state.detail[0] = '\0';
  state.failure = nullptr;
  state.body = &body;
  const CURLcode rc = state.transfer();
  state.body = nullptr;
  if (state.failure) {
    try {
      std::rethrow_exception(std::exchange(state.failure, nullptr));
    } catch (const std::bad_alloc&) {
      throw state.out_of_memory();
    }
  }
  return Result{static_cast<int>(rc)};
}

// Returns 0 when no response has been received.
long Handle::status() const {
  long status = 0;
  curl_library::get().easy_getinfo(state_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Returns -1 when the reply declared no length.
std::int64_t Handle::declared_length() const {
  curl_off_t declared = -1;
  curl_library::get().easy_getinfo(state_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  return declared;
}

// libcurl's recorded detail is preferred over the generic text for the code, and a system cause is
// attached only when system_error_of finds a nonzero number.
Error Handle::error(Result result) const {
  const auto code = static_cast<CURLcode>(result.code);
  const char* detail = state_->detail;
  Error error(*detail != '\0' ? detail : curl_library::get().easy_strerror(code), CurlFailure{result.code});
  if (const long number = system_error_of(state_->easy.get(), code, detail); number != 0) {
    error.cause(tidewick::SystemError{static_cast<int>(number)});
  }
  return error;
}

}  // namespace transport
