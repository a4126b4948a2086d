// The device token's storage functions over a scripted keychain; the real
// Secret Service runs in keychain_test.cpp.
#include "app/model/pairing/device_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/platform/fakes/fake_keychain.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;

namespace {

// The fixture writes agent.json under a temporary home in binary mode, so raw bytes such as \xff
// and JSON escapes reach the reader unchanged. It binds the credentials to that home and to a
// scripted keychain.
class AgentConf : public testing::Test {
 protected:
  fs::path folder() const { return home.path() / ".tidewick"; }
  // Each call truncates the file, so every case sees only its own text.
  void write(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / "agent.json", std::ios::binary) << text;
  }

  testkit::TempDir home;
  platform::FakeKeychain keychain;
  DeviceCredentials credentials{keychain, home.path()};
};

}  // namespace

// A token is accepted only as a non-empty JSON string of at most 4096 printable ASCII characters,
// with no spaces or controls. It must come from a single "token" key in a complete, well-formed
// object. Anything else gives no token.
TEST_F(AgentConf, TheTokenIsTakenAsStoredWhenItIsABearerToken) {
  struct Case {
    std::string text;
    std::optional<QString> token;
  };
  const Case cases[] = {
      {R"({"cloudBase":"https://a.example","token":"tok-1"})", QStringLiteral("tok-1")},
      {R"({"token":"a.b_c~d+e/f="})", QStringLiteral("a.b_c~d+e/f=")},
      {R"({"token":")" + std::string(4096, 't') + R"("})", QString(4096, QLatin1Char('t'))},
      // What could not go into a header line as it is, or is longer than any token of ours.
      {R"({"token":")" + std::string(4097, 't') + R"("})", std::nullopt},
      {"{\"token\":\"tok\\n\"}", std::nullopt},
      {"{\"token\":\"tok\\r\\nX-Injected: 1\"}", std::nullopt},
      {"{\"token\":\"t\\u0000k\"}", std::nullopt},
      {R"({"token":" t é "})", std::nullopt},
      {R"({"token":"té"})", std::nullopt},
      {R"({"token":"   "})", std::nullopt},
      {"{\"token\":\"\\n\\t\\u00a0\\u2028\"}", std::nullopt},
      {R"({"token":""})", std::nullopt},
      {R"({"token":42})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"({"cloudBase":"https://a.example"})", std::nullopt},
      {R"(["token","tok"])", std::nullopt},
      {R"("tok")", std::nullopt},
      {R"({"token":"a","token":"b"})", std::nullopt},
      {R"({"token":"tok")", std::nullopt},
      {"{\"token\":\"t\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(credentials.readAgentDeviceToken(), c.token) << c.text;
  }
  EXPECT_TRUE(keychain.calls.isEmpty()) << "agent.json alone is read";
}

// Absent, directory and FIFO paths give no token; a reader that opened the pipe would wait for a
// writer that never comes.
TEST_F(AgentConf, AnythingButASmallRegularFileGivesNoToken) {
  EXPECT_EQ(credentials.readAgentDeviceToken(), std::nullopt) << "no folder";
  fs::create_directories(folder() / "agent.json");
  EXPECT_EQ(credentials.readAgentDeviceToken(), std::nullopt) << "a folder";
  fs::remove(folder() / "agent.json");
  ASSERT_EQ(::mkfifo((folder() / "agent.json").c_str(), 0600), 0);
  EXPECT_EQ(credentials.readAgentDeviceToken(), std::nullopt) << "a pipe nobody writes";
  fs::remove(folder() / "agent.json");
  // The 14-character prefix, the padding and the closing brace come to 1048591 bytes here. The
  // next write totals exactly 1048576 bytes, which is still read.
  write(R"({"token":"tok")" + std::string(1024 * 1024, ' ') + "}");
  EXPECT_EQ(credentials.readAgentDeviceToken(), std::nullopt) << "over 1 MiB";
  write(R"({"token":"tok")" + std::string(1024 * 1024 - 15, ' ') + "}");
  EXPECT_EQ(credentials.readAgentDeviceToken(), QStringLiteral("tok")) << "1 MiB exactly";
}
