// The cloud service client: JSON requests with the device token as bearer,
// raw file uploads with a metadata header, the checks every reply must pass,
// and one narrow retry for the two requests the run loop repeats anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace transport {
class Pool;
}

namespace api {

// Error cause: the service answered with a status outside 200..=299.
struct ServiceStatus {
  std::uint16_t status;
};

inline constexpr std::size_t kReplyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kUploadLimit = 5 * 1024 * 1024;

// A reply as read off the wire.
struct Reply {
  long status = 0;
  std::string body;
  bool over_limit = false;  // reading stopped at kReplyLimit
};

class Api {
 public:
  // Takes the settings over; builds the process-wide client on first use.
  explicit Api(config::Config settings);

  config::Config& settings() { return settings_; }
  const config::Config& settings() const { return settings_; }

  // A JSON request to `path` (beginning with "/"); GET /v1/devices/candidates
  // and POST /v1/devices/heartbeat are tried a second time after a transient failure.
  tidewick::Json json(std::string_view method, std::string_view path,
                      const std::optional<tidewick::Json>& body = std::nullopt);
  // Exactly one attempt of `json`.
  tidewick::Json request_json(std::string_view method, std::string_view path,
                              const std::optional<tidewick::Json>& body = std::nullopt);
  // POSTs `bytes` raw, with `metadata` as compact JSON in URL-safe Base64 in
  // the header `header_name`. Never retried.
  tidewick::Json file(std::string_view path, std::string_view bytes, std::string_view header_name,
                      const tidewick::Json& metadata);

  // The checks every reply passes: status, size, a JSON object, "ok" not false.
  static tidewick::Json decode(const Reply& reply);

 private:
  config::Config settings_;
  std::shared_ptr<transport::Pool> pool_;  // the process-wide one
};

// The non-empty string under `key` of an object, else "Missing {key}".
std::string required(const tidewick::Json& value, const std::string& key);

// The list under `key` of an object, else "Missing {key} list".
const tidewick::Json::array_t& array(const tidewick::Json& value, const std::string& key);

// True when a time-out of the HTTP client, or a connection reset or time-out
// of the system, lies anywhere in the error.
bool transient_connection_error(const tidewick::Error& error);

// A value the service supplied, percent-encoded as one path segment; letters,
// digits, "-", "_", "." and "~" stay as they are ("." and ".." are encoded too).
std::string segment(std::string_view value);

// The cloud base without its trailing "/" characters, followed by `path`.
std::string service_url(std::string_view cloud_base, std::string_view path);

// One JSON POST on a client of its own, for pairing: no bearer token, up to 10
// redirects followed (https only), the same time limit and reply cap as the
// cloud client. Throws the HTTP client's error on a transport failure.
Reply post_json_once(const std::string& url, const tidewick::Json& body);

}  // namespace api
