// `pair CODE`, run as the real program against the HTTPS stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "common/file.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/cloud_standin.hpp"

using testkit::AgentHarness;
using testkit::CloudStandIn;
using testkit::Reply;
using testkit::RunResult;

namespace {

// A complete pairing reply with the token, device and location the agent saves.
const std::string kPaired = R"({"token":"tk-1","device_id":"dev-1","location_id":"loc-1"})";

class PairTest : public ::testing::Test {
 protected:
  // Settings as a full record, so a failed pair can be seen to leave every byte alone.
  void write_settings(const std::string& base) {
    std::filesystem::create_directories(agent.config_dir());
    // Written in binary with a fixed layout so the file can be compared byte for byte. fromE164 is
    // set so a successful pair can be seen to reset it to null.
    std::ofstream(agent.config_dir() / "agent.json", std::ios::binary | std::ios::trunc)
        << "{\n  \"cloudBase\": \"" + base +
               "\",\n  \"token\": \"old\",\n  \"deviceId\": \"old-dev\",\n"
               "  \"locationId\": \"old-loc\",\n  \"fromE164\": \"+15550001111\"\n}";
  }
  std::string settings() { return tidewick::read_file(agent.config_dir() / "agent.json"); }

  AgentHarness agent;
  CloudStandIn cloud;
};

TEST_F(PairTest, PostsTheCodeAndSavesWhatTheServiceHandsOut) {
  // The trailing slashes stay in the saved base, yet the request below still targets
  // /v1/devices/pair.
  write_settings(cloud.base() + "///");
  // Reply checks of the cloud client do not apply: an "ok" of false is no refusal here.
  cloud.script("POST", "/v1/devices/pair",
               Reply::json(R"({"token":"tk-1","device_id":"dev-1","location_id":"loc-1","ok":false})"));
  // The code is posted exactly as typed, spaces included, and the extra argument is ignored.
  const RunResult result = agent.run({"pair", " 12 34 ", "ignored"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Only device_id is echoed, with ok true. The token never reaches standard output.
  EXPECT_EQ(result.out, R"({"device_id":"dev-1","ok":true})"
                        "\n");
  EXPECT_EQ(result.err, "");

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/devices/pair");
  EXPECT_EQ(requests[0].body, R"({"code":" 12 34 "})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);

  EXPECT_EQ(settings(), "{\n  \"cloudBase\": \"" + cloud.base() +
                            "///\",\n  \"token\": \"tk-1\",\n  \"deviceId\": \"dev-1\",\n"
                            "  \"locationId\": \"loc-1\",\n  \"fromE164\": null\n}");
  // After pairing, agent.json has mode 0600, readable and writable by its owner only.
  struct stat info {};
  ASSERT_EQ(::stat((agent.config_dir() / "agent.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PairTest, AnEmptyCodeIsSentAsTyped) {
  write_settings(cloud.base());
  cloud.script("POST", "/v1/devices/pair", Reply::json(kPaired));
  // An empty code is still posted. Only leaving out the argument altogether counts as missing, as
  // the failure cases show.
  ASSERT_EQ(agent.run({"pair", ""}).exit_status, 0);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].body, R"({"code":""})");
}

TEST_F(PairTest, FollowsHttpsRedirectsOnly) {
  write_settings(cloud.base());
  // A 307 redirect keeps the method and body, so the POST to /v2/pair carries the same code.
  Reply moved = Reply::json("{}", 307);
  moved.headers = {{"Location", cloud.base() + "/v2/pair"}};
  cloud.script("POST", "/v1/devices/pair", moved);
  cloud.script("POST", "/v2/pair", Reply::json(kPaired));
  const RunResult followed = agent.run({"pair", "123456"});
  ASSERT_EQ(followed.exit_status, 0) << followed.err;
  ASSERT_EQ(cloud.requests("POST", "/v2/pair").size(), 1u);
  EXPECT_EQ(cloud.requests("POST", "/v2/pair")[0].body, R"({"code":"123456"})");

  // To plain http, or round and round: refused, and the settings stay.
  write_settings(cloud.base());
  const std::string before = settings();
  // A redirect to plain http is refused, so /v2/pair still has only its earlier request.
  moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/v2/pair"}};
  cloud.script("POST", "/v1/devices/pair", moved);
  EXPECT_EQ(agent.run({"pair", "123456"}).exit_status, 1);
  EXPECT_EQ(cloud.requests("POST", "/v2/pair").size(), 1u);

  moved.headers = {{"Location", cloud.base() + "/v1/devices/pair"}};
  cloud.script("POST", "/v1/devices/pair", moved);
  // Counted from here because requests pile up across the runs above.
  const std::size_t before_loop = cloud.requests().size();
  EXPECT_EQ(agent.run({"pair", "123456"}).exit_status, 1);
  EXPECT_EQ(cloud.requests().size() - before_loop, 11u) << "the first request and ten redirects";
  EXPECT_EQ(settings(), before);
}

TEST_F(PairTest, EveryFailureLeavesTheSettingsByteForByte) {
  write_settings(cloud.base() + "/");
  const std::string before = settings();
  struct Case {
    std::vector<std::string> args;
    std::optional<Reply> reply;  // none: nothing may be sent
    std::string message;         // empty: any message of the HTTP client
  };
  // A field of the wrong type, such as location_id 7, or a reply of "[]" counts as missing. A
  // reply one byte over 8 MiB is refused by size.
  const Case cases[] = {
      {{"pair"}, std::nullopt, "Pairing code is required"},
      {{"pair", "1"}, Reply::json(kPaired, 500), "Pairing failed"},
      {{"pair", "1"}, Reply::json(kPaired, 401), "Pairing failed"},
      {{"pair", "1"}, Reply::json(R"({"token":"t","location_id":"l"})"), "Missing device_id"},
      {{"pair", "1"}, Reply::json(R"({"token":"","device_id":"d","location_id":"l"})"), "Missing token"},
      {{"pair", "1"}, Reply::json(R"({"token":"t","device_id":"d","location_id":7})"), "Missing location_id"},
      {{"pair", "1"}, Reply::json("[]"), "Missing token"},
      {{"pair", "1"}, Reply::json("not json"), "Pairing reply is not valid JSON"},
      {{"pair", "1"}, Reply::sized(8 * 1024 * 1024 + 1), "Tidewick service response exceeds limit"},
      {{"pair", "1"}, Reply::dropped(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Cases without a reply script nothing, and the count below checks that no request went out.
    if (c.reply) cloud.script("POST", "/v1/devices/pair", *c.reply);
    const std::size_t sent = cloud.requests().size();
    const RunResult result = agent.run(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    if (c.message.empty()) {
      // The wording for a dropped connection comes from the HTTP client, so only the prefix is
      // checked.
      EXPECT_EQ(result.err.rfind("Tidewick operation failed: ", 0), 0u) << result.err;
    } else {
      EXPECT_EQ(result.err, "Tidewick operation failed: " + c.message + "\n");
    }
    EXPECT_EQ(cloud.requests().size() - sent, c.reply ? 1u : 0u);
    EXPECT_EQ(settings(), before);
  }
}

}  // namespace
