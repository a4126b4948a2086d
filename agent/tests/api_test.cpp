// The cloud client against the HTTPS stand-in, in process.
#include "agent/src/api.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "agent/src/transport.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"

using namespace std::chrono_literals;
using testkit::CloudStandIn;
using testkit::Reply;
using tidewick::Error;
using tidewick::Json;

namespace {

// Sets only the cloud base and the device token. The default "tok" is what the tests expect back
// as "Bearer tok"; a nullopt token stands for an unpaired device.
config::Config settings_for(const std::string& base, std::optional<std::string> token = "tok") {
  config::Config settings;
  settings.cloud_base = base;
  settings.device_token = std::move(token);
  return settings;
}

// Runs `work` and returns the tidewick::Error it throws, or none when it returns normally. Any
// other exception type propagates and fails the test.
template <class Work>
std::optional<Error> error_of(Work&& work) {
  try {
    work();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// Lower-cases and sorts the received header names, so the comparisons ignore case and order. A
// header sent twice shows up twice, which keeps duplicates visible to the exact-set checks.
std::vector<std::string> header_names(const testkit::ReceivedRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) {
    std::string name = header.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback port with nothing listening.
int closed_port() {
  // Binding to loopback with port 0 (left zero by the value-initialised address) lets the kernel
  // pick a free port. getsockname reads that port back, and closing the socket leaves nothing
  // listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order, so it is converted before being returned.
  return ntohs(address.sin_port);
}

class ApiTest : public ::testing::Test {
 protected:
  api::Api client(std::optional<std::string> token = "tok") {
    return api::Api(settings_for(cloud.base(), std::move(token)));
  }
  CloudStandIn cloud;
};

// Checks the exact header set for each kind of JSON request, not just that the expected headers
// are present.
TEST_F(ApiTest, JsonRequestsCarryExactlyTheirOwnHeaders) {
  cloud.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc"})"));
  cloud.script("POST", "/v1/devices/heartbeat", Reply::json("{}"));
  cloud.script("DELETE", "/v1/devices/links/7", Reply::json("{}"));
  // Even with trailing slashes on the base, the first request must arrive at "/v1/devices/me"
  // exactly.
  api::Api api(settings_for(cloud.base() + "///"));

  EXPECT_EQ(api.json("GET", "/v1/devices/me"), Json::parse(R"({"location_id":"loc"})"));
  api.json("POST", "/v1/devices/heartbeat", Json{{"b", 1}, {"a", "x y"}});
  api.json("POST", "/v1/devices/heartbeat");
  api.json("DELETE", "/v1/devices/links/7");

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/devices/me");
  // A bodyless GET carries only these three headers. Any other header, including any libcurl would
  // add on its own, fails this check.
  EXPECT_EQ(header_names(requests[0]), (std::vector<std::string>{"accept", "authorization", "host"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  // The body is compact JSON with its keys sorted: {"b",1},{"a","x y"} goes out as {"a":"x
  // y","b":1}.
  EXPECT_EQ(requests[1].body, R"({"a":"x y","b":1})");
  EXPECT_EQ(header_names(requests[1]),
            (std::vector<std::string>{"accept", "authorization", "content-length", "content-type", "host"}));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

  // A POST with no JSON argument sends an empty body and no Content-Type. The DELETE below is
  // checked the same way.
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].header_count("Content-Type"), 0u);

  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].header_count("Content-Type"), 0u);
}

// "/tenant", "/tenant/" and "/tenant///" must all yield "/tenant/v1/devices/me": only the trailing
// slashes of the base are dropped.
TEST_F(ApiTest, BaseKeepsItsOwnPathAndLosesOnlyTrailingSlashes) {
  cloud.script("GET", "/tenant/v1/devices/me", Reply::json("{}"));
  for (const std::string suffix : {"/tenant", "/tenant/", "/tenant///"}) {
    api::Api(settings_for(cloud.base() + suffix)).json("GET", "/v1/devices/me");
  }
  // All three requests hit the one scripted target, and the next line shows none went anywhere
  // else.
  EXPECT_EQ(cloud.requests("GET", "/tenant/v1/devices/me").size(), 3u);
  EXPECT_EQ(cloud.requests().size(), 3u);
}

// Each case scripts one reply for the same target. It then checks either acceptance with the
// parsed body or the exact message plus the ServiceStatus code.
TEST_F(ApiTest, RepliesMustPassEveryCheck) {
  const std::string rejected = "Tidewick service rejected the request";
  const std::string malformed = "Tidewick service returned malformed JSON";
  struct Case {
    Reply reply;
    std::string error;  // empty: accepted
    int status = 0;     // an api::ServiceStatus cause with this code
  };
  // Only an "ok" that is exactly false rejects; "false", null and 0 pass. Any top-level value
  // other than an object rejects, and empty, truncated, trailing or duplicate-key text is
  // malformed. kReplyLimit bytes pass and one more fails. Statuses 200 through 299 pass and 300
  // fails.
  const Case cases[] = {
      {Reply::json("{}"), ""},
      {Reply::json(R"({"ok":true,"n":1})", 201), ""},
      {Reply::json(R"({"ok":"false"})"), ""},
      {Reply::json(R"({"ok":null})"), ""},
      {Reply::json(R"({"ok":0})"), ""},
      {Reply::json(R"({"ok":false})"), rejected},
      {Reply::json("[]"), rejected},
      {Reply::json(R"("text")"), rejected},
      {Reply::json("42"), rejected},
      {Reply::json("null"), rejected},
      {Reply::json("true"), rejected},
      {Reply::json(""), malformed},
      {Reply::json("{"), malformed},
      {Reply::json("{}{}"), malformed},
      {Reply::json(R"({"a":1,"a":2})"), malformed},
      {Reply::sized(api::kReplyLimit), ""},
      {Reply::sized(api::kReplyLimit + 1), "Tidewick service response exceeds limit"},
      {Reply::json("{}", 299), ""},
      {Reply::json("{}", 300), "Tidewick service returned HTTP 300", 300},
      {Reply::json("{}", 404), "Tidewick service returned HTTP 404", 404},
      {Reply::json(R"({"ok":true})", 503), "Tidewick service returned HTTP 503", 503},
      // The status decides before the body is read, whatever its size.
      {[] {
         // This body is over the limit, yet with status 500 the expected error names the status,
         // not the size.
         Reply big = Reply::sized(api::kReplyLimit + 100);
         big.status = 500;
         return big;
       }(),
       "Tidewick service returned HTTP 500", 500},
  };
  api::Api api = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body.substr(0, 40));
    cloud.script("GET", "/v1/devices/outbox", c.reply);
    std::optional<Json> reply;
    const auto error = error_of([&] { reply = api.json("GET", "/v1/devices/outbox"); });
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, that is when `error` is
      // set, so the dereference is fine.
      ASSERT_FALSE(error) << error->message();
      EXPECT_EQ(*reply, Json::parse(c.reply.body));
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.error);
    // find gives null when the chain has no ServiceStatus. That case maps to 0, matching Case's
    // default for errors without a status.
    const auto* status = error->find<api::ServiceStatus>();
    EXPECT_EQ(status ? status->status : 0, c.status);
    // A malformed reply wraps the parser's own error, giving a chain of exactly two.
    if (c.error == malformed) {
      EXPECT_EQ(error->chain().size(), 2u) << "the parser's error is kept";
    }
  }
}

// The 301 points at another scripted target. The call must fail with status 301, and that target
// must never be asked.
TEST_F(ApiTest, RedirectsAreNotFollowed) {
  Reply moved = Reply::json("{}", 301);
  moved.headers = {{"Location", cloud.base() + "/v1/devices/elsewhere"}};
  cloud.script("GET", "/v1/devices/me", moved);
  cloud.script("GET", "/v1/devices/elsewhere", Reply::json("{}"));
  const auto error = error_of([&] { client().json("GET", "/v1/devices/me"); });
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->has<api::ServiceStatus>());
  EXPECT_EQ(error->find<api::ServiceStatus>()->status, 301);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(ApiTest, WithoutAUsableTokenNothingIsSent) {
  cloud.script("GET", "/v1/devices/me", Reply::json("{}"));
  // The check runs with both an absent and an empty token, and for both the JSON call and the file
  // upload.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    api::Api api = client(token);
    for (const auto& error : {error_of([&] { api.json("GET", "/v1/devices/me"); }),
                              error_of([&] { api.file("/v1/devices/conversation-sync/file", "x", "X-F", {}); })}) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), "Tidewick is not paired");
    }
  }
  // A token that would end its header line and start another is refused too.
  EXPECT_TRUE(error_of([&] { client("tok\r\nX-Injected: 1").json("GET", "/v1/devices/me"); }));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ApiTest, BaseThatIsNoUrlFailsWithTheClientsError) {
  // The space makes the base an invalid URL, and the failure surfaces as a CurlFailure from
  // libcurl.
  const auto error = error_of([] { api::Api(settings_for("https://bad host")).json("GET", "/v1/devices/me"); });
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->has<transport::CurlFailure>());
  EXPECT_EQ(error->find<transport::CurlFailure>()->code, CURLE_URL_MALFORMAT);
}

// Two Api objects share connections, and the connection outlives each request.
TEST_F(ApiTest, ConnectionsAreSharedAndKeptAlive) {
  cloud.script("GET", "/v1/devices/me", Reply::json("{}"));
  api::Api first = client();
  api::Api second = client();
  first.json("GET", "/v1/devices/me");
  second.json("GET", "/v1/devices/me");
  first.json("GET", "/v1/devices/me");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The same client port for all three requests means one TCP connection served both clients in
  // turn.
  EXPECT_EQ(requests[1].client_port, requests[0].client_port);
  EXPECT_EQ(requests[2].client_port, requests[0].client_port);
}

// Each case gets a stand-in of its own, so the first attempt opens a new
// connection: libcurl itself resends a request once when a reused keep-alive
// connection dies before any reply byte, which would blur the count.
TEST(ApiRetry, OnlyCandidatesAndHeartbeatAreRetriedOnceAfterAReset) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<Reply> replies;
    bool succeeds;
    std::size_t requests;
  };
  // Only GET on "/v1/devices/candidates" and POST on "/v1/devices/heartbeat" are retried, once,
  // after a dropped connection. A second drop fails after two requests, and a 503 is not retried.
  // Other targets, a query string and another method get one try.
  const std::vector<Case> cases = {
      {"GET", "/v1/devices/candidates", {Reply::dropped(), Reply::json(R"({"candidates":[]})")}, true, 2},
      {"POST", "/v1/devices/heartbeat", {Reply::dropped(), Reply::json("{}")}, true, 2},
      {"GET", "/v1/devices/candidates", {Reply::dropped(), Reply::dropped(), Reply::json("{}")}, false, 2},
      {"POST", "/v1/devices/heartbeat", {Reply::json("{}", 503), Reply::json("{}")}, false, 1},
      {"GET", "/v1/devices/outbox", {Reply::dropped(), Reply::json("{}")}, false, 1},
      {"GET", "/v1/devices/candidates?limit=5", {Reply::dropped(), Reply::json("{}")}, false, 1},
      {"POST", "/v1/devices/candidates", {Reply::dropped(), Reply::json("{}")}, false, 1},
      {"GET", "/v1/devices/heartbeat", {Reply::dropped(), Reply::json("{}")}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    CloudStandIn cloud;
    cloud.script(c.method, c.target, c.replies);
    api::Api api(settings_for(cloud.base()));
    // stderr is captured because a retry announces itself with exactly one log line.
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const auto error = error_of([&] { api.json(c.method, c.target); });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!error, c.succeeds) << (error ? error->message() : "");
    EXPECT_EQ(cloud.requests().size(), c.requests);
    // A retry must log the target and come at least 300 ms after the first attempt started.
    if (c.requests == 2) {
      EXPECT_EQ(log, "Tidewick connection interrupted; retrying " + c.target + " once\n");
      EXPECT_GE(elapsed, 300ms);
    } else {
      EXPECT_EQ(log, "");
    }
    // When the first reply was dropped and the call still failed, the error counts as transient
    // and keeps the ECONNRESET behind it.
    if (error && c.replies[0].drop) {
      EXPECT_TRUE(api::transient_connection_error(*error));
      ASSERT_TRUE(error->has<tidewick::SystemError>());
      EXPECT_EQ(error->find<tidewick::SystemError>()->number, ECONNRESET);
    }
  }
}

TEST(ApiRetry, RefusedConnectionIsNotRetried) {
  // Connecting to a loopback port with no listener yields a refused connection.
  api::Api api(settings_for("https://127.0.0.1:" + std::to_string(closed_port())));
  testing::internal::CaptureStderr();
  const auto error = error_of([&] { api.json("POST", "/v1/devices/heartbeat", Json::object()); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(error);
  EXPECT_FALSE(api::transient_connection_error(*error));
  ASSERT_TRUE(error->has<transport::CurlFailure>());
  // A refusal is neither logged nor retried nor transient, and it keeps both libcurl's code and
  // ECONNREFUSED.
  EXPECT_EQ(error->find<transport::CurlFailure>()->code, CURLE_COULDNT_CONNECT);
  ASSERT_TRUE(error->has<tidewick::SystemError>());
  EXPECT_EQ(error->find<tidewick::SystemError>()->number, ECONNREFUSED);
}

// Runs into the real 30 s limit once.
TEST(ApiRetry, TimedOutCandidatesRequestIsTriedOnceMore) {
  // The 40 s delay passes the client's limit, so the first attempt times out and the second reply
  // is served.
  CloudStandIn cloud;
  cloud.script("GET", "/v1/devices/candidates",
               {Reply::delayed(40s, Reply::json("{}")), Reply::json(R"({"candidates":[]})")});
  api::Api api(settings_for(cloud.base()));
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const Json reply = api.json("GET", "/v1/devices/candidates");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tidewick connection interrupted; retrying /v1/devices/candidates once\n");
  EXPECT_EQ(reply, Json::parse(R"({"candidates":[]})"));
  EXPECT_EQ(cloud.requests().size(), 2u);
  // The elapsed time shows the first attempt waited out the whole limit rather than failing early.
  EXPECT_GE(elapsed, 30s);
}

// A client time-out, a reset or a system ETIMEDOUT counts as transient even under added context. A
// refusal, lookup failure, TLS failure, HTTP status or plain error does not.
TEST(ApiErrors, TransientMeansATimeOutOrAResetSomewhereInTheChain) {
  struct Case {
    const char* name;
    Error error;
    bool transient;
  };
  const Case cases[] = {
      {"client time-out", Error("timed out", transport::CurlFailure{CURLE_OPERATION_TIMEDOUT}).context("Heartbeat"),
       true},
      {"reset", Error("reset", transport::CurlFailure{CURLE_RECV_ERROR}).cause(tidewick::SystemError{ECONNRESET}),
       true},
      {"system time-out", tidewick::system_error(ETIMEDOUT).context("outer"), true},
      {"refused",
       Error("refused", transport::CurlFailure{CURLE_COULDNT_CONNECT}).cause(tidewick::SystemError{ECONNREFUSED}),
       false},
      {"name lookup", Error("lookup", transport::CurlFailure{CURLE_COULDNT_RESOLVE_HOST}), false},
      {"TLS", Error("tls", transport::CurlFailure{CURLE_PEER_FAILED_VERIFICATION}), false},
      {"5xx", Error("Tidewick service returned HTTP 503", api::ServiceStatus{503}), false},
      {"not paired", Error("Tidewick is not paired"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(api::transient_connection_error(c.error), c.transient) << c.name;
}

TEST_F(ApiTest, UploadsSendRawBytesWithTheMetadataHeader) {
  cloud.script("POST", "/v1/devices/conversation-sync/file", Reply::json(R"({"url":"u"})"));
  // Exactly kUploadLimit bytes are accepted, so the upload limit is inclusive.
  const std::string bytes(api::kUploadLimit, '\x07');
  const Json metadata{{"b", 1}, {"a", "?\?>>>?"}};
  const Json reply = client().file("/v1/devices/conversation-sync/file", bytes, "X-Tidewick-File", metadata);
  EXPECT_EQ(reply, Json::parse(R"({"url":"u"})"));

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].body == bytes);
  EXPECT_EQ(header_names(requests[0]),
            (std::vector<std::string>{"authorization", "content-length", "content-type", "host", "x-tidewick-file"}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  // URL-safe alphabet, no padding, keys in ascending order.
  EXPECT_EQ(requests[0].header("X-Tidewick-File"), "eyJhIjoiPz8-Pj4_IiwiYiI6MX0");
  // Decoding the header gives back the compact, key-sorted JSON of the metadata.
  EXPECT_EQ(testkit::base64url_decode(*requests[0].header("X-Tidewick-File")), "{\"a\":\"?\?>>>?\",\"b\":1}");
}

// Bad sizes and a header name with a space are refused before sending. A "skipped" reply that is
// false or null and an "ok" of false are refused after it, as is an error status.
TEST_F(ApiTest, UploadFailures) {
  const std::string path = "/v1/devices/conversation-sync/file";
  struct Case {
    std::string bytes;
    std::string header;
    std::optional<Reply> reply;  // none: nothing may be sent
    std::string error;
  };
  // Both an empty body and one byte past kUploadLimit fail with the same size message.
  const Case cases[] = {
      {"", "X-Tidewick-File", std::nullopt, "Attachment size is invalid"},
      {std::string(api::kUploadLimit + 1, 'x'), "X-Tidewick-File", std::nullopt, "Attachment size is invalid"},
      {"x", "X Tidewick", std::nullopt, "Invalid HTTP header name"},
      {"x", "X-Tidewick-File", Reply::json(R"({"skipped":false})"), "Attachment upload was rejected"},
      {"x", "X-Tidewick-File", Reply::json(R"({"skipped":null,"ok":true})"), "Attachment upload was rejected"},
      {"x", "X-Tidewick-File", Reply::json(R"({"ok":false})"), "Tidewick service rejected the request"},
      {"x", "X-Tidewick-File", Reply::json("{}", 413), "Tidewick service returned HTTP 413"},
  };
  api::Api api = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::size_t before = cloud.requests().size();
    if (c.reply) cloud.script("POST", path, *c.reply);
    const auto error = error_of([&] { api.file(path, c.bytes, c.header, Json{{"name", "a.jpg"}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.error);
    // Exactly one request arrives when a reply was scripted, and none otherwise.
    EXPECT_EQ(cloud.requests().size(), before + (c.reply ? 1 : 0));
  }
}

// required accepts only a non-empty string. array accepts any array, even an empty one.
TEST(ApiFields, RequiredAndArray) {
  const Json reply = Json::parse(R"({"id":"x","empty":"","num":1,"nul":null,"list":[1],"none":[]})");
  EXPECT_EQ(api::required(reply, "id"), "x");
  for (const char* key : {"empty", "num", "nul", "list", "absent"}) {
    const auto error = error_of([&] { api::required(reply, key); });
    ASSERT_TRUE(error) << key;
    EXPECT_EQ(error->message(), std::string("Missing ") + key);
  }
  // On a reply that is no object, the lookup reports the key as missing instead of failing some
  // other way.
  EXPECT_EQ(error_of([] { api::required(Json::array({"id"}), "id"); })->message(), "Missing id");

  EXPECT_EQ(api::array(reply, "list"), Json::array_t{1});
  EXPECT_TRUE(api::array(reply, "none").empty());
  for (const char* key : {"id", "nul", "absent"}) {
    const auto error = error_of([&] { api::array(reply, key); });
    ASSERT_TRUE(error) << key;
    EXPECT_EQ(error->message(), std::string("Missing ") + key + " list");
  }
}

// segment keeps letters, digits and "-._~" and percent-encodes every other byte in upper-case hex.
// "." and ".." become %2E forms, so no value can act as a dot segment.
TEST(ApiPaths, ServiceValuesBecomeOnePathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"job_42-AbC.v1~", "job_42-AbC.v1~"}, {"a/b", "a%2Fb"},       {"../x", "..%2Fx"}, {"..", "%2E%2E"}, {".", "%2E"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},     {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(api::segment(value), encoded) << value;
}

TEST(ApiTrust, ServerOfAnotherAuthorityIsRefused) {
  CloudStandIn cloud(testkit::untrusted_identity());
  cloud.script("GET", "/v1/devices/me", Reply::json("{}"));
  const auto error = error_of([&] { api::Api(settings_for(cloud.base())).json("GET", "/v1/devices/me"); });
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->has<transport::CurlFailure>());
  EXPECT_EQ(error->find<transport::CurlFailure>()->code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
