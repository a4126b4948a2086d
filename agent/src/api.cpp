#include "api.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto.hpp"
#include "log.hpp"
#include "root_certificates.hpp"

namespace api {

using tidewick::Error;
using tidewick::Json;

namespace {

constexpr long kTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw Error("Out of memory");
    list = grown;
  }
};

// One request as libcurl is to make it.
struct Exchange {
  std::string_view method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" drops a header libcurl would add
  std::optional<std::string_view> body;
  bool follow_redirects = false;
  bool stop_unless_success = false;  // abort once the headers show a status outside 2xx
};

// What the callbacks collect. They never throw: they record and return libcurl's error value.
struct Transfer {
  CURL* easy = nullptr;
  bool stop_unless_success = false;
  bool status_refused = false;
  bool out_of_memory = false;
  Reply reply;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const bool end_of_headers = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (transfer.stop_unless_success && end_of_headers) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return length;
    if (status <= 199) return length;  // an interim reply; the real one follows
    transfer.reply.status = status;
    transfer.status_refused = true;
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.reply.body.size() + length > kReplyLimit) {
    transfer.reply.over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    transfer.reply.body.append(data, length);
  } catch (...) {
    transfer.out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// The system error behind a broken connection. libcurl saves the errno of its
// latest socket call, which after a reset is that of the TLS close it attempts
// afterwards (EPIPE); its first failure text names the error that broke the
// transfer, so that one is preferred for send and receive failures.
long system_error_of(CURL* handle, CURLcode code, std::string_view detail) {
  if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
    for (const int number : {ECONNRESET, ETIMEDOUT, ECONNABORTED, ENETRESET, ENETUNREACH, EHOSTUNREACH, EPIPE}) {
      if (detail.find(tidewick::system_error(number).message()) != std::string_view::npos) return number;
    }
  }
  long saved = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &saved);
  return saved;
}

// libcurl takes its proxy from these variables only (we never set one).
bool proxy_in_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

// ---- shared with the media download client ----

Error curl_error(CURL* handle, CURLcode code, const char* detail) {
  Error error(*detail != '\0' ? detail : curl_easy_strerror(code), CurlFailure{code});
  if (const long number = system_error_of(handle, code, detail); number != 0) {
    error.cause(tidewick::SystemError{static_cast<int>(number)});
  }
  return error;
}

void global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc), CurlFailure{rc});
}

void set_trust(CURL* easy, bool via_proxy) {
  curl_blob roots{const_cast<char*>(transport::kRootCertificates.data()), transport::kRootCertificates.size(),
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

namespace {

void set_method(CURL* easy, std::string_view method, const std::optional<std::string_view>& body) {
  const std::string name(method);
  if (body) {
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(easy, CURLOPT_POSTFIELDS, body->data());
    if (name != "POST") set(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
  } else if (name == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else if (name == "POST") {
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(easy, CURLOPT_POSTFIELDS, "");
  } else {
    if (name == "HEAD") set(easy, CURLOPT_NOBODY, 1L);
    set(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
  }
}

// Makes the request and reads the reply. A reply that the callbacks cut short
// (status refused, over the cap) comes back as a Reply; every other failure throws.
Reply perform(CURLSH* share, const Exchange& exchange) {
  Easy easy(curl_easy_init());
  if (!easy) throw Error("Failed to start an HTTP request");
  CURL* handle = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.easy = handle;
  transfer.stop_unless_success = exchange.stop_unless_success;
  HeaderList headers;
  for (const std::string& line : exchange.headers) headers.add(line);

  // The copy of the method must outlive curl_easy_perform for CURLOPT_CUSTOMREQUEST.
  const std::string method(exchange.method);
  set(handle, CURLOPT_ERRORBUFFER, detail);
  if (share != nullptr) set(handle, CURLOPT_SHARE, share);
  set(handle, CURLOPT_URL, exchange.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "https");
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(handle, CURLOPT_FOLLOWLOCATION, exchange.follow_redirects ? 1L : 0L);
  set(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(handle, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set_trust(handle, proxy_in_environment());
  set_method(handle, method, exchange.body);
  set(handle, CURLOPT_HTTPHEADER, headers.list);
  set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT reply is not the service's
  set(handle, CURLOPT_HEADERFUNCTION, on_header);
  set(handle, CURLOPT_HEADERDATA, &transfer);
  set(handle, CURLOPT_WRITEFUNCTION, on_body);
  set(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(handle);
  if (transfer.out_of_memory) throw Error("Out of memory");
  if (transfer.status_refused) return std::move(transfer.reply);
  if (rc != CURLE_OK && !transfer.reply.over_limit) throw curl_error(handle, rc, detail);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  return std::move(transfer.reply);
}

// Header names are HTTP tokens; values hold no control characters but tab, so
// nothing the caller or the service supplied can add or split a header.
bool token_char(unsigned char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string header(std::string_view name, std::string_view value) {
  if (name.empty()) throw Error("Invalid HTTP header name");
  for (const unsigned char c : name) {
    if (!token_char(c)) throw Error("Invalid HTTP header name");
  }
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw Error("Invalid HTTP header value");
  }
  return fmt::format("{}: {}", name, value);
}

bool retryable(std::string_view method, std::string_view path) {
  return (method == "GET" && path == "/v1/devices/candidates") || (method == "POST" && path == "/v1/devices/heartbeat");
}

}  // namespace

// ---- the process-wide client ----

class Client {
 public:
  Client() {
    global_init();
    share_ = curl_share_init();
    if (share_ == nullptr) throw Error("Failed to build the HTTPS client");
    const auto check = [this](CURLSHcode rc) {
      if (rc != CURLSHE_OK) {
        curl_share_cleanup(share_);
        throw Error(curl_share_strerror(rc));
      }
    };
    check(curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock));
    check(curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock));
    check(curl_share_setopt(share_, CURLSHOPT_USERDATA, this));
    check(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT));
    check(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
  }
  ~Client() { curl_share_cleanup(share_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply perform(const Exchange& exchange) { return api::perform(share_, exchange); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Client*>(user)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Client*>(user)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

namespace {

// Built at most once per process; a failed build leaves the cell empty for the next try.
std::shared_ptr<Client> shared_client() {
  static std::mutex guard;
  static std::shared_ptr<Client> cell;
  std::lock_guard lock(guard);
  if (!cell) cell = std::make_shared<Client>();
  return cell;
}

}  // namespace

// ---- Api ----

Api::Api(config::Config settings) : settings_(std::move(settings)), client_(shared_client()) {}

Json Api::json(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  if (!retryable(method, path)) return request_json(method, path, body);
  try {
    return request_json(method, path, body);
  } catch (const Error& error) {
    if (!transient_connection_error(error)) throw;
  }
  tidewick::write_stderr_line(fmt::format("Tidewick connection interrupted; retrying {} once", path));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return request_json(method, path, body);
}

Json Api::request_json(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  Exchange exchange{method, service_url(settings_.cloud_base, path), {}, std::nullopt};
  exchange.stop_unless_success = true;
  exchange.headers.push_back(header("Authorization", "Bearer " + settings_.token()));
  exchange.headers.push_back("Accept: application/json");
  exchange.headers.push_back("Expect:");
  std::string text;
  if (body) {
    text = tidewick::compact(*body);
    exchange.body = text;
    exchange.headers.push_back("Content-Type: application/json");
  } else {
    exchange.headers.push_back("Content-Type:");
  }
  return decode(client_->perform(exchange));
}

Json Api::file(std::string_view path, std::string_view bytes, std::string_view header_name, const Json& metadata) {
  if (bytes.empty() || bytes.size() > kUploadLimit) throw Error("Attachment size is invalid");
  Exchange exchange{"POST", service_url(settings_.cloud_base, path), {}, bytes};
  exchange.stop_unless_success = true;
  exchange.headers.push_back(header("Authorization", "Bearer " + settings_.token()));
  exchange.headers.push_back("Content-Type: application/octet-stream");
  exchange.headers.push_back("Accept:");
  exchange.headers.push_back("Expect:");
  exchange.headers.push_back(header(header_name, crypto::base64url(tidewick::compact(metadata))));
  Json reply = decode(client_->perform(exchange));
  if (reply.contains("skipped")) throw Error("Attachment upload was rejected");
  return reply;
}

Json Api::decode(const Reply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    throw Error(fmt::format("Tidewick service returned HTTP {}", reply.status),
                ServiceStatus{static_cast<std::uint16_t>(reply.status)});
  }
  if (reply.over_limit) throw Error("Tidewick service response exceeds limit");
  Json document;
  try {
    document = tidewick::parse_json(reply.body);
  } catch (Error& error) {
    throw std::move(error).context("Tidewick service returned malformed JSON");
  }
  if (!document.is_object()) throw Error("Tidewick service rejected the request");
  if (const auto ok = document.find("ok"); ok != document.end() && ok->is_boolean() && !ok->get<bool>()) {
    throw Error("Tidewick service rejected the request");
  }
  return document;
}

// ---- free functions ----

std::string required(const Json& value, const std::string& key) {
  if (value.is_object()) {
    if (const auto found = value.find(key); found != value.end() && found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      if (!text.empty()) return text;
    }
  }
  throw Error("Missing " + key);
}

const Json::array_t& array(const Json& value, const std::string& key) {
  if (value.is_object()) {
    if (const auto found = value.find(key); found != value.end() && found->is_array()) {
      return found->get_ref<const Json::array_t&>();
    }
  }
  throw Error("Missing " + key + " list");
}

bool transient_connection_error(const Error& error) {
  if (const auto* failure = error.find<CurlFailure>(); failure && failure->code == CURLE_OPERATION_TIMEDOUT) {
    return true;
  }
  if (const auto* system = error.find<tidewick::SystemError>()) {
    return system->number == ECONNRESET || system->number == ETIMEDOUT;
  }
  return false;
}

std::string segment(std::string_view value) {
  const bool dots_only = value == "." || value == "..";
  std::string out;
  for (const unsigned char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '_' || c == '~' || (c == '.' && !dots_only);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string service_url(std::string_view cloud_base, std::string_view path) {
  while (!cloud_base.empty() && cloud_base.back() == '/') cloud_base.remove_suffix(1);
  return std::string(cloud_base) + std::string(path);
}

Reply post_json_once(const std::string& url, const Json& body) {
  global_init();
  const std::string text = tidewick::compact(body);
  Exchange exchange{"POST", url, {"Content-Type: application/json"}, text};
  exchange.follow_redirects = true;
  return perform(nullptr, exchange);
}

}  // namespace api
