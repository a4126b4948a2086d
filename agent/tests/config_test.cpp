/*
 * Tests the settings loader. Config::parse and SyncSettings::parse turn JSON text either into
 * fields or into one fixed outer message for each kind of bad input. Config::load, Config::save
 * and SyncSettings::load find their files under config::dir(), and write_json produces the
 * indented file. The ConfigDir fixture points TIDEWICK_CONFIG_DIR at a fresh temporary directory
 * before each test and clears it afterwards, so no real home directory is read or written. Errors
 * are compared through message_of, which yields "(no error)" when the call returns normally.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/src/config.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using config::Config;
using config::SyncSettings;
using tidewick::Error;

using testkit::message_of;
using testkit::mode_of;

namespace {

// Creates any missing parent directories first, so tests can write into a configuration directory
// that does not exist yet. Binary mode writes the text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own configuration directory through the environment.
class ConfigDir : public ::testing::Test {
 protected:
  // The overwrite flag 1 replaces any value inherited from outside, so settings from the
  // surrounding environment cannot leak into a test.
  void SetUp() override { ::setenv("TIDEWICK_CONFIG_DIR", dir().c_str(), 1); }
  void TearDown() override { ::unsetenv("TIDEWICK_CONFIG_DIR"); }
  // A "config" subdirectory that does not exist at the start; tests create it through write or
  // create_directories when they need it.
  fs::path dir() const { return temp_.path() / "config"; }

  testkit::TempDir temp_;
};

}  // namespace

// Every structural problem gives the same read message: empty text, a non-object, a missing or
// mistyped cloudBase, a mistyped token, a duplicate key or trailing text. Only the URL check has
// its own messages, telling an unparsable URL apart from a non-HTTPS scheme such as http or ftp.
// Trailing whitespace after the object is accepted.
TEST(ConfigParse, OutermostMessagesForEachFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Tidewick settings could not be read"},
      {"[]", "Tidewick settings could not be read"},
      {R"({"token":"t"})", "Tidewick settings could not be read"},
      {R"({"cloudBase":5})", "Tidewick settings could not be read"},
      {R"({"cloudBase":"https://a.example","token":7})", "Tidewick settings could not be read"},
      {R"({"cloudBase":"https://a.example","cloudBase":"https://b.example"})", "Tidewick settings could not be read"},
      {R"({"cloudBase":"https://a.example"} x)", "Tidewick settings could not be read"},
      {R"({"cloudBase":"not a url"})", "Invalid Tidewick service URL"},
      {R"({"cloudBase":"http://a.example"})", "Tidewick requires HTTPS"},
      {R"({"cloudBase":"ftp://a.example"})", "Tidewick requires HTTPS"},
      {R"({"cloudBase":"https://a.example"} )", "(no error)"},
  };
  // Streaming c.text on failure names the input that produced a wrong message.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { Config::parse(c.text); }), c.message) << c.text;
  }
}

// cloud_base is kept exactly as written, with no lowercasing of scheme or host and no trimming of
// the slash. Absent keys leave the optionals empty, and token() and location() then throw.
TEST(ConfigParse, KeepsFieldsAsWritten) {
  const Config upper = Config::parse(R"({"cloudBase":"HTTPS://Example.com/"})");
  EXPECT_EQ(upper.cloud_base, "HTTPS://Example.com/");
  EXPECT_FALSE(upper.device_token);
  EXPECT_FALSE(upper.location_id);
  EXPECT_EQ(message_of([&] { (void)upper.token(); }), "Tidewick is not paired");
  EXPECT_EQ(message_of([&] { (void)upper.location(); }), "Business account unavailable");

  // A null deviceId is stored as empty, but an empty-string token or locationId is stored as
  // present. token() and location() still refuse those empty strings, so only non-empty values
  // count. The unknown "extra" key is ignored rather than refused.
  const Config full = Config::parse(
      R"({"cloudBase":"https://a.example","token":"","deviceId":null,"locationId":"","fromE164":"+15550001111","extra":[1]})");
  EXPECT_EQ(full.device_token, "");
  EXPECT_FALSE(full.device_id);
  EXPECT_EQ(full.location_id, "");
  EXPECT_EQ(full.from_e164, "+15550001111");
  EXPECT_EQ(message_of([&] { (void)full.token(); }), "Tidewick is not paired");
  EXPECT_EQ(message_of([&] { (void)full.location(); }), "Business account unavailable");

  const Config paired = Config::parse(R"({"cloudBase":"https://a.example","token":"tok","locationId":"loc"})");
  EXPECT_EQ(paired.token(), "tok");
  EXPECT_EQ(paired.location(), "loc");
}

// With the fixture's directory absent, load reports the settings as not configured rather than as
// unreadable.
TEST_F(ConfigDir, LoadWithoutFileIsNotConfigured) {
  EXPECT_EQ(message_of([] { Config::load(); }), "Tidewick is not configured");
}

// save writes only the five known fields in a fixed order with two-space indent, so the "extra"
// key read from disk is dropped and absent fields become null. The directory is widened to 0755
// first to show that save narrows it back to 0700 and the file to 0600. The loop confirms no other
// file is left beside agent.json.
TEST_F(ConfigDir, SaveWritesFiveKeysPrivatelyAndDropsUnknownKeys) {
  write(dir() / "agent.json", R"({"cloudBase":"https://a.example/","token":"t","extra":true})");
  ::chmod(dir().c_str(), 0755);
  Config loaded = Config::load();
  loaded.location_id = "loc-1";
  Config::save(loaded);

  EXPECT_EQ(tidewick::read_file(dir() / "agent.json"),
            "{\n"
            "  \"cloudBase\": \"https://a.example/\",\n"
            "  \"token\": \"t\",\n"
            "  \"deviceId\": null,\n"
            "  \"locationId\": \"loc-1\",\n"
            "  \"fromE164\": null\n"
            "}");
  EXPECT_EQ(mode_of(dir() / "agent.json"), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().filename(), "agent.json") << "stray file";
  }
}

// A directory named blocked.json makes the final rename fail. The error must leave the separate
// agent.json untouched and leave no file whose name starts with ".tmp".
TEST_F(ConfigDir, FailedWriteLeavesTargetAndNoTemporary) {
  write(dir() / "agent.json", "old");
  fs::create_directories(dir() / "blocked.json");  // a directory cannot be renamed over
  EXPECT_THROW(config::write_json(dir() / "blocked.json", tidewick::OrderedJson{{"a", 1}}), Error);
  EXPECT_EQ(tidewick::read_file(dir() / "agent.json"), "old");
  for (const auto& entry : fs::directory_iterator(dir())) {
    // rfind(".tmp", 0) returns 0 only for names beginning with ".tmp", so any other result means
    // the prefix is absent.
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  }
}

// Neither "" nor "/" has a parent directory to write into, so both are refused with the same
// message.
TEST(WriteJson, RefusesPathsWithoutParent) {
  EXPECT_EQ(message_of([] { config::write_json("", tidewick::OrderedJson::object()); }), "Invalid settings path");
  EXPECT_EQ(message_of([] { config::write_json("/", tidewick::OrderedJson::object()); }), "Invalid settings path");
}

// Each nesting level adds two spaces of indent, array elements go one per line and null stays
// literal. Both missing parent directories are created, the last one with mode 0700.
TEST(WriteJson, NestedValuesGoOneStepDeeper) {
  testkit::TempDir temp;
  const fs::path target = temp.path() / "new" / "deeper" / "t.json";
  tidewick::OrderedJson record = tidewick::OrderedJson::object();
  record["name"] = "x";
  record["list"] = {1, 2};
  record["none"] = nullptr;
  config::write_json(target, record);
  EXPECT_EQ(tidewick::read_file(target),
            "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"none\": null\n}");
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
}

// TIDEWICK_CONFIG_DIR wins even when it is relative or empty; an empty value gives an empty path
// instead of a fallback. Only when it is unset does dir() use HOME plus ".tidewick". HOME is saved
// and put back because the environment is shared by every test in the process.
TEST(ConfigDirectory, EnvironmentWinsOverHome) {
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";
  ::setenv("HOME", "/nonexistent-home", 1);
  ::setenv("TIDEWICK_CONFIG_DIR", "relative/dir", 1);
  EXPECT_EQ(config::dir(), "relative/dir");
  ::setenv("TIDEWICK_CONFIG_DIR", "", 1);
  EXPECT_EQ(config::dir(), "");
  ::unsetenv("TIDEWICK_CONFIG_DIR");
  EXPECT_EQ(config::dir(), "/nonexistent-home/.tidewick");
  ::setenv("HOME", "", 1);  // empty HOME falls back to the user database
  // Only non-emptiness is checked, since the user database entry differs from machine to machine.
  EXPECT_FALSE(config::home().empty());
  ::setenv("HOME", home.c_str(), 1);
}

// mode must match one lowercase word exactly, so "Review" and "both " get the mode message.
// Everything else gets the malformed message: since as a string, a fraction, or
// 9223372036854775808, one past the signed 64-bit maximum; a missing since or locationId; a
// mistyped createContactsSince; a duplicate key; a non-object; or a numeric mode.
TEST(SyncSettingsParse, FormAndModeChecks) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"locationId":"l","mode":"Review","since":1})", "Conversation sync mode is invalid"},
      {R"({"locationId":"l","mode":"both ","since":1})", "Conversation sync mode is invalid"},
      {R"({"locationId":"l","mode":"both","since":"1"})", "Conversation settings are malformed"},
      {R"({"locationId":"l","mode":"both","since":1.5})", "Conversation settings are malformed"},
      {R"({"locationId":"l","mode":"both","since":9223372036854775808})", "Conversation settings are malformed"},
      {R"({"locationId":"l","mode":"both"})", "Conversation settings are malformed"},
      {R"({"mode":"both","since":1})", "Conversation settings are malformed"},
      {R"({"locationId":"l","mode":"both","since":1,"createContactsSince":"x"})",
       "Conversation settings are malformed"},
      {R"({"locationId":"l","mode":"both","since":1,"since":2})", "Conversation settings are malformed"},
      {R"(["both"])", "Conversation settings are malformed"},
      {R"({"locationId":"l","mode":7,"since":1})", "Conversation settings are malformed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { SyncSettings::parse(c.text); }), c.message) << c.text;
  }
}

// Each of the four words maps to its enumerator. locationId is kept as written, since may be
// negative, unknown keys are ignored and an omitted createContactsSince is empty.
TEST(SyncSettingsParse, ReadsEveryMode) {
  const std::pair<const char*, config::SyncMode> modes[] = {{"both", config::SyncMode::both},
                                                            {"review", config::SyncMode::review},
                                                            {"inbound", config::SyncMode::inbound},
                                                            {"outbound", config::SyncMode::outbound}};
  for (const auto& [word, mode] : modes) {
    const auto s =
        SyncSettings::parse(std::string(R"({"locationId":"other","since":-5,"extra":1,"mode":")") + word + "\"}");
    EXPECT_EQ(s.mode, mode);
    EXPECT_EQ(s.location_id, "other");
    EXPECT_EQ(s.since, -5);
    EXPECT_FALSE(s.create_contacts_since);
  }
  // A null createContactsSince also counts as empty, while a number is kept unchanged.
  const auto with_null =
      SyncSettings::parse(R"({"locationId":"l","mode":"both","since":1,"createContactsSince":null})");
  EXPECT_FALSE(with_null.create_contacts_since);
  const auto with_value =
      SyncSettings::parse(R"({"locationId":"l","mode":"both","since":1,"createContactsSince":1700000000000})");
  EXPECT_EQ(with_value.create_contacts_since, 1700000000000);
}

// A missing file yields an empty optional rather than an error. A directory in its place surfaces
// the system's read text "Is a directory" as the message. Once a valid file is written, load
// returns its inbound mode.
TEST_F(ConfigDir, SyncSettingsMissingFileIsNoneButUnreadableIsAnError) {
  EXPECT_FALSE(SyncSettings::load());
  fs::create_directories(dir() / "conversation-sync.json");  // reading a directory fails
  EXPECT_EQ(message_of([] { SyncSettings::load(); }), "Is a directory");
  fs::remove(dir() / "conversation-sync.json");
  write(dir() / "conversation-sync.json", R"({"locationId":"l","mode":"inbound","since":3})");
  ASSERT_TRUE(SyncSettings::load());
  EXPECT_EQ(SyncSettings::load()->mode, config::SyncMode::inbound);
}
