// The dispatcher's service stage and the agent's trust in servers, run as the
// real program against the HTTPS stand-in.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/src/store.hpp"
#include "common/file.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/cloud_standin.hpp"

namespace fs = std::filesystem;
using testkit::AgentHarness;
using testkit::CloudStandIn;
using testkit::Reply;
using testkit::RunResult;

namespace {

// The exact stderr line the agent prints when a command fails.
std::string failure(const std::string& message) { return "Tidewick operation failed: " + message + "\n"; }

class ServiceStageTest : public ::testing::Test {
 protected:
  ServiceStageTest() {
    cloud.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"loc-9","name":"Shop"})"));
    testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "tok");
  }
  std::string settings() { return tidewick::read_file(agent.config_dir() / "agent.json"); }
  std::size_t me_requests() { return cloud.requests("GET", "/v1/devices/me").size(); }

  AgentHarness agent;
  CloudStandIn cloud;
};

TEST_F(ServiceStageTest, FetchesTheLocationOnceWhenItIsMissingAndSavesIt) {
  // handles fails for lack of Messages access, but only after the stage has fetched the location
  // once with the bearer token and saved it. Settings are written in fixed key order, with null
  // for values not yet known.
  const RunResult first = agent.run({"handles"});
  EXPECT_EQ(first.err, failure("Messages unavailable. Check Full Disk Access"));
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/devices/me");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(settings(), "{\n  \"cloudBase\": \"" + cloud.base() +
                            "\",\n  \"token\": \"tok\",\n  \"deviceId\": null,\n"
                            "  \"locationId\": \"loc-9\",\n  \"fromE164\": null\n}");
  EXPECT_TRUE(fs::exists(agent.config_dir() / "review.sqlite"));

  // Stored now: no further request, for any command of the stage.
  for (const auto& args : std::vector<std::vector<std::string>>{{"handles"}, {"review"}, {"run"}, {"nonsense"}}) {
    EXPECT_EQ(agent.run(args).exit_status, 1);
  }
  EXPECT_EQ(me_requests(), 1u);

  // An empty location counts as missing.
  std::ofstream(agent.config_dir() / "agent.json", std::ios::trunc)
      << R"({"cloudBase":")" << cloud.base() << R"(","token":"tok","locationId":""})";
  // A location written as "" is fetched again, as if it were absent.
  EXPECT_EQ(agent.run({"nonsense"}).err, failure("Unknown Tidewick command"));
  EXPECT_EQ(me_requests(), 2u);
}

TEST_F(ServiceStageTest, AFailedFetchChangesNothing) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // A missing key, an empty id, ok false beside a valid id, and an HTTP 503 each fail the fetch.
  const Case cases[] = {
      {Reply::json(R"({"location":"loc-9"})"), "Missing location_id"},
      {Reply::json(R"({"location_id":""})"), "Missing location_id"},
      {Reply::json(R"({"ok":false,"location_id":"loc-9"})"), "Tidewick service rejected the request"},
      {Reply::json("{}", 503), "Tidewick service returned HTTP 503"},
  };
  const std::string before = settings();
  for (const Case& c : cases) {
    cloud.script("GET", "/v1/devices/me", c.reply);
    EXPECT_EQ(agent.run({"run"}).err, failure(c.message));
    EXPECT_EQ(settings(), before);
    // A failed fetch leaves the settings byte-for-byte as before, and the review store is never
    // created.
    EXPECT_FALSE(fs::exists(agent.config_dir() / "review.sqlite"));
  }

  // Without a token nothing is asked at all.
  testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "");
  const std::size_t sent = cloud.requests().size();
  EXPECT_EQ(agent.run({"handles"}).err, failure("Tidewick is not paired"));
  EXPECT_EQ(cloud.requests().size(), sent);
}

TEST_F(ServiceStageTest, RowsOfOtherLocationsArePurged) {
  {
    store::Store state = store::Store::open(agent.config_dir() / "review.sqlite");
    const std::int64_t now = store::now();
    state.queue("loc-9", "g1", "+15550001111", now);
    state.queue("loc-2", "g2", "+15550002222", now);
    state.queue("loc-3", "g3", "+15550003333", now);
  }
  // The stage runs for the fetched loc-9 and drops queued rows of any other location before the
  // unknown command fails.
  EXPECT_EQ(agent.run({"nonsense"}).err, failure("Unknown Tidewick command"));
  store::Store state = store::Store::open(agent.config_dir() / "review.sqlite");
  EXPECT_EQ(state.pending("loc-9").size(), 1u);
  EXPECT_TRUE(state.pending("loc-2").empty());
  EXPECT_TRUE(state.pending("loc-3").empty());
}

TEST_F(ServiceStageTest, ReviewCountOrFailuresWithAFourthWordGoOnToTheServiceStage) {
  for (const std::string action : {"count", "failures"}) {
    // With three words, count and failures answer locally and never fetch the location.
    const RunResult local = agent.run({"review", action, "loc-1"});
    EXPECT_EQ(local.exit_status, 0) << local.err;
    EXPECT_EQ(me_requests(), 0u) << action;
  }
  // The review back end opens the Messages database first, and this fixture has none.
  EXPECT_EQ(agent.run({"review", "count", "loc-1", "extra"}).err,
            failure("Messages unavailable. Check Full Disk Access"));
  EXPECT_EQ(me_requests(), 1u);
  EXPECT_EQ(agent.run({"review", "failures", "loc-1", "extra"}).err,
            failure("Messages unavailable. Check Full Disk Access"));
  EXPECT_EQ(me_requests(), 1u) << "the location is stored by then";
}

// A hashed-name directory as OpenSSL's SSL_CERT_DIR lookup expects it.
void link_by_subject_hash(const fs::path& certificate, const fs::path& directory) {
  FILE* file = std::fopen(certificate.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(x509, nullptr);
  char name[32];
  // The name is the subject hash as eight hex digits plus ".0"; the 32-byte buffer holds that with
  // room to spare.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x509));
  X509_free(x509);
  fs::create_directories(directory);
  fs::copy_file(certificate, directory / name);
}

TEST(Trust, AServerOfAnotherAuthorityIsRefusedWhateverTheEnvironmentSays) {
  AgentHarness agent;
  const fs::path other_authority = testkit::untrusted_authority();
  link_by_subject_hash(other_authority, agent.root() / "certs");
  // All three variables name the foreign authority, yet the agent must still refuse the impostor's
  // certificate.
  agent.env["SSL_CERT_FILE"] = other_authority.string();
  agent.env["SSL_CERT_DIR"] = (agent.root() / "certs").string();
  agent.env["CURL_CA_BUNDLE"] = other_authority.string();

  CloudStandIn impostor(testkit::untrusted_identity());
  impostor.script("POST", "/v1/devices/pair", Reply::json(R"({"token":"t","device_id":"d","location_id":"l"})"));
  impostor.script("GET", "/v1/devices/me", Reply::json(R"({"location_id":"l"})"));
  testkit::write_app_agent_json(agent.config_dir(), impostor.base(), "tok");
  const std::string before = tidewick::read_file(agent.config_dir() / "agent.json");
  for (const auto& args : std::vector<std::vector<std::string>>{{"pair", "123456"}, {"handles"}}) {
    const RunResult result = agent.run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("certificate"), std::string::npos) << result.err;
  }
  // The handshake fails before any request reaches the impostor, and pairing leaves the settings
  // untouched.
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(tidewick::read_file(agent.config_dir() / "agent.json"), before);

  // The same environment with the trusted server: refusal above is about the authority alone.
  CloudStandIn cloud;
  cloud.script("POST", "/v1/devices/pair", Reply::json(R"({"token":"t","device_id":"d","location_id":"l"})"));
  testkit::write_app_agent_json(agent.config_dir(), cloud.base(), "tok");
  const RunResult paired = agent.run({"pair", "123456"});
  EXPECT_EQ(paired.exit_status, 0) << paired.err;
}

}  // namespace
