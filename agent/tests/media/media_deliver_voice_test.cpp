// Delivery of a voice message: its transcript, when transcription is enabled,
// becomes the posted body; a failed transcription posts no message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/src/api.hpp"
#include "agent/src/media/media.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "common/json.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/media_files.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::message_of;
using testkit::Reply;
using testkit::ScopedEnv;

class DeliverVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    voicetest::set_own_manifest(manifest);
    store.serve(component, manifest);
    transcription::install(manifest);
    transcription::save_settings({true, "auto"});
    cloud.script("POST", "/v1/devices/conversation-sync", Reply::json("{}"));
    cloud.script("POST", "/v1/devices/conversation-sync/file", Reply::json("{}"));

    testkit::write_bytes(home / "Library/Messages/Attachments/v/memo.m4a", std::string(64, 'a'));
    const std::int64_t row = db.message(db.direct_chat("+15550001111"));
    db.attachment(row, "~/Library/Messages/Attachments/v/memo.m4a", {{"mime_type", "audio/mp4"}});
    auto found = reader.query(messages::Filter::row, row, 1);
    ASSERT_EQ(found.size(), 1u);
    voice_memo = found[0];
  }
  void TearDown() override { voicetest::set_own_manifest(std::nullopt); }

  std::string deliver() {
    return message_of([&] { media::deliver(client, reader, voice_memo, "auto"); });
  }
  std::vector<testkit::ReceivedRequest> posts() const {
    return cloud.requests("POST", "/v1/devices/conversation-sync");
  }

  testkit::TempDir dir;
  fs::path home = dir.path() / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"TIDEWICK_CONFIG_DIR", (dir.path() / "config").string()};
  // The helper app is signed by the maker and checked by the test bundle's stand-in.
  ScopedEnv seam{"TIDEWICK_TEST_CODESIGN", std::nullopt};
  ScopedEnv report_env{"FAKE_WHISPER_REPORT", R"({"text":" Running ten minutes late "})"};
  voicetest::Store store;
  voicetest::Component component = voicetest::Component::standard();
  transcription::Manifest manifest = component.manifest();
  testkit::CloudStandIn cloud;
  testkit::MessagesDb db;
  messages::Messages reader = messages::Messages::open_file(db.path());
  api::Api client{config::Config{cloud.base(), "tok", std::nullopt, "loc", std::nullopt}};
  messages::Message voice_memo;
};

TEST_F(DeliverVoice, TheTranscriptBecomesTheBody) {
  EXPECT_EQ(deliver(), "(no error)");
  ASSERT_EQ(posts().size(), 1u);
  const tidewick::Json body = tidewick::parse_json(posts()[0].body);
  EXPECT_EQ(body["body"], "Running ten minutes late");
  EXPECT_EQ(body["attachmentCount"], 1);

  transcription::save_settings({false, "auto"});
  EXPECT_EQ(deliver(), "(no error)");
  EXPECT_EQ(tidewick::parse_json(posts().at(1).body)["body"], "Voice message");
}

TEST_F(DeliverVoice, AFailedTranscriptionPostsNoMessageAfterTheUploads) {
  ScopedEnv failing{"FAKE_WHISPER_EXIT", "1"};
  EXPECT_EQ(deliver(), "Helper failed");
  EXPECT_EQ(cloud.requests("POST", "/v1/devices/conversation-sync/file").size(), 1u);
  EXPECT_TRUE(posts().empty());
}

}  // namespace
