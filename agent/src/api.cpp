/*
 * Sends the agent's HTTP requests to the cloud service through the transport layer over libcurl.
 * Api::json and Api::file build an Exchange with a bearer token and checked headers. perform runs
 * it on the process-wide pool, and decode turns the reply into a JSON object or throws. Two
 * specific requests get one retry after a transient connection failure. post_json_once uses the
 * same perform without the pool, the token or the status cut-off, and returns the raw Reply.
 */
#include "agent/src/api.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/src/transport.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"

namespace api {

using tidewick::Error;
using tidewick::Json;

namespace {

// Passed to every handle as its time limit in milliseconds, that is 30 seconds.
constexpr long kTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;

// One request as libcurl is to make it.
struct Exchange {
  // The method and the body are views into the caller's text, which must outlive perform.
  std::string_view method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" drops a header libcurl would add
  std::optional<std::string_view> body;
  bool follow_redirects = false;
  bool stop_unless_success = false;  // abort once the headers show a status outside 2xx
};

// Makes the request and reads the reply. A reply that was cut short (status
// refused, over the cap) comes back as a Reply; every other failure throws.
Reply perform(transport::Pool* pool, const Exchange& exchange) {
  // The server_and_proxy roots are used only when the environment names a proxy.
  transport::Handle handle(transport::proxy_in_environment() ? transport::Roots::server_and_proxy
                                                             : transport::Roots::server);
  if (pool != nullptr) handle.share(*pool);
  handle.url(exchange.url);
  handle.follow_redirects(exchange.follow_redirects);
  handle.most_redirects(kMaxRedirects);
  handle.http_1_1();
  handle.time_limit(kTimeoutMs);
  handle.method(exchange.method, exchange.body);
  handle.headers(exchange.headers);
  handle.suppress_connect_headers();  // a proxy's CONNECT reply is not the service's
  Reply reply;
  bool status_refused = false;
  handle.on_header([&](std::string_view line) {
    // Only the blank line that ends a header block is acted on; by then the status line has been
    // read.
    if (!exchange.stop_unless_success || (line != "\r\n" && line != "\n")) return true;
    const long status = handle.status();
    if (status >= 200 && status <= 299) return true;
    if (status <= 199) return true;  // an interim reply; the real one follows
    // Returning false aborts the transfer. The status is kept so decode can report it; for
    // example, a 401 comes back as a Reply with status 401 and an empty body.
    reply.status = status;
    status_refused = true;
    return false;
  });
  transport::Body body(kReplyLimit);

  const transport::Result result = handle.perform(body);
  // A refused status wins over whatever result the abort produced.
  if (status_refused) return reply;
  // A transfer stopped by the reply cap is not thrown here; it returns with over_limit set and
  // decode rejects it.
  if (!result.ok() && !body.over_limit()) throw handle.error(result);
  reply.status = handle.status();
  reply.body = std::move(body.text());
  reply.over_limit = body.over_limit();
  return reply;
}

// Header names are HTTP tokens; values hold no control characters but tab, so
// nothing the caller or the service supplied can add or split a header.
bool token_char(unsigned char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

// Builds one "Name: value" line. For example, a value with a line break throws, while a tab or a
// byte above 0x7F passes.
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

// Only these two method and path pairs may be sent twice; every other request gets a single
// attempt.
bool retryable(std::string_view method, std::string_view path) {
  return (method == "GET" && path == "/v1/devices/candidates") || (method == "POST" && path == "/v1/devices/heartbeat");
}

// Built at most once per process; a failed build leaves the cell empty for the next try.
std::shared_ptr<transport::Pool> shared_pool() {
  static std::mutex guard;
  static std::shared_ptr<transport::Pool> cell;
  std::lock_guard lock(guard);
  if (!cell) cell = std::make_shared<transport::Pool>();
  return cell;
}

}  // namespace

// ---- Api ----

Api::Api(config::Config settings) : settings_(std::move(settings)), pool_(shared_pool()) {}

Json Api::json(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  if (!retryable(method, path)) return request_json(method, path, body);
  try {
    return request_json(method, path, body);
  } catch (const Error& error) {
    // Any other error is rethrown at once; only a time-out or a reset connection falls through to
    // the retry.
    if (!transient_connection_error(error)) throw;
  }
  // The second attempt runs outside the try, so its failure reaches the caller unchanged after a
  // 300 ms pause.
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
  return decode(perform(pool_.get(), exchange));
}

Json Api::file(std::string_view path, std::string_view bytes, std::string_view header_name, const Json& metadata) {
  // Accepts from 1 byte up to kUploadLimit (5 MiB); an empty attachment is refused before any
  // connection is made.
  if (bytes.empty() || bytes.size() > kUploadLimit) throw Error("Attachment size is invalid");
  Exchange exchange{"POST", service_url(settings_.cloud_base, path), {}, bytes};
  exchange.stop_unless_success = true;
  exchange.headers.push_back(header("Authorization", "Bearer " + settings_.token()));
  exchange.headers.push_back("Content-Type: application/octet-stream");
  exchange.headers.push_back("Accept:");
  exchange.headers.push_back("Expect:");
  exchange.headers.push_back(header(header_name, crypto::base64url(tidewick::compact(metadata))));
  Json reply = decode(perform(pool_.get(), exchange));
  // A reply that passed decode but carries a "skipped" key still counts as a refusal.
  if (reply.contains("skipped")) throw Error("Attachment upload was rejected");
  return reply;
}

// The checks run in a fixed order, so a 500 with an oversized body reports the status, not the
// size.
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
  // Only a boolean false rejects. A missing "ok", or a non-boolean one such as the string "false",
  // passes.
  if (const auto ok = document.find("ok"); ok != document.end() && ok->is_boolean() && !ok->get<bool>()) {
    throw Error("Tidewick service rejected the request");
  }
  return document;
}

// ---- free functions ----

std::string required(const Json& value, const std::string& key) {
  if (value.is_object()) {
    // An empty string is treated as missing; for example, {"id":""} throws "Missing id".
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
  // find looks through the error's causes, so a time-out wrapped in context still counts.
  if (const auto* failure = error.find<transport::CurlFailure>();
      failure && transport::kind(*failure) == transport::FailureKind::timed_out) {
    return true;
  }
  if (const auto* system = error.find<tidewick::SystemError>()) {
    return system->number == ECONNRESET || system->number == ETIMEDOUT;
  }
  return false;
}

std::string segment(std::string_view value) {
  // Only the whole values "." and ".." get their dots encoded: ".." becomes "%2E%2E", while "a.b"
  // and "..." stay as they are.
  const bool dots_only = value == "." || value == "..";
  std::string out;
  for (const unsigned char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '_' || c == '~' || (c == '.' && !dots_only);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // Every other byte, UTF-8 bytes included, becomes two upper-case hex digits; for example, a
      // space becomes %20.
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
  const std::string text = tidewick::compact(body);
  // stop_unless_success stays off, so a non-2xx reply comes back with its body for the caller to
  // judge.
  Exchange exchange{"POST", url, {"Content-Type: application/json"}, text};
  exchange.follow_redirects = true;
  return perform(nullptr, exchange);
}

}  // namespace api
