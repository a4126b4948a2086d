// Texts whose UTF-8 holds the archive's end marker 0x86 0x84, kept only in
// the archived body, read through every door a message text passes: the text
// decoder, a reader batch, the group history command and the inbox sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/src/api.hpp"
#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/run/inbox.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/app_files.hpp"
#include "testing/attributed_body.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/review_fixture.hpp"

namespace fs = std::filesystem;
using testkit::Reply;
using testkit::Value;
using tidewick::Json;

namespace {

// "熄" (U+7184, E7 86 84) at both ends of a text of exactly `bytes` bytes.
std::string sized(std::size_t bytes) { return "熄" + std::string(bytes - 6, 'x') + "熄"; }

// Each case's name is streamed into every failed assertion below, so a failure says which text
// broke.
struct Case {
  const char* name;
  std::string text;
};

// Each holds 0x86 0x84 inside its UTF-8.
const std::vector<Case>& cases() {
  // Built once on first use and shared by all four tests. Each test inserts the cases in this
  // order and then compares results by index, so the order here must match the order the rows are
  // read back.
  static const std::vector<Case> all = {
      {"U+7184", "Fire 熄灭了 ok"},
      {"U+B184", "놄 in Hangul"},
      {"U+C184", "솄"},
      {"U+3184", "ㆄ in Hangul compatibility jamo"},
      {"U+1F184, four bytes", "🆄 squared"},
      {"at the very end", "the fire went out 熄"},
      {"127 bytes, the longest one-byte prefix", sized(127)},
      {"128 bytes, a 0x81 prefix", sized(128)},
      {"32,767 bytes, the longest 0x81 prefix", sized(32'767)},
      {"32,768 bytes, a 0x82 prefix", sized(32'768)},
  };
  return all;
}

// The message row of each case: no plain text, the text archived in the body.
testkit::Columns archived(const Case& c) {
  // With the plain text column null, the reader has nothing to fall back on and must take the text
  // from the archived body, which is stored as a blob.
  return {{"text", nullptr}, {"attributedBody", Value::blob(testkit::attributed_body(c.text))}};
}

TEST(ArchivedTexts, TheDecoderKeepsEachWhole) {
  for (const Case& c : cases()) {
    // Guards the premise: if a case lost its 0x86 0x84 bytes, the checks below would pass without
    // testing anything.
    ASSERT_NE(c.text.find("\x86\x84"), std::string::npos) << c.name;
    // Passing no plain text makes the decoder take its result from the archived body alone.
    EXPECT_EQ(messages::text(std::nullopt, testkit::attributed_body(c.text)), c.text) << c.name;
  }
}

TEST(ArchivedTexts, ABatchReadsEachWhole) {
  testkit::MessagesDb db;
  const testkit::Chat chat = db.direct_chat("+15550001111");
  for (const Case& c : cases()) db.message(chat, archived(c));
  messages::Messages reader = messages::Messages::open_file(db.path());
  // Reads rows after row id 0, at most 500 of them, with no upper bound; 500 is well above the ten
  // rows inserted.
  const auto rows = reader.read_rows(messages::Filter::after_row, 0, 500, std::nullopt);
  ASSERT_EQ(rows.size(), cases().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* message = std::get_if<messages::Message>(&rows[i]);
    // The streamed text is only evaluated when the assertion fails, which means the row holds a
    // ReadFailure, so std::get reaches the failure's message there.
    ASSERT_NE(message, nullptr) << cases()[i].name << ": " << std::get<messages::ReadFailure>(rows[i]).message();
    EXPECT_EQ(message->text, cases()[i].text) << cases()[i].name;
  }
}

// An empty subclass that gives these tests their own suite name; the base supplies the `chat`
// database and the `review` runner used below.
class ArchivedTextsReview : public testkit::ReviewFixture {};

TEST_F(ArchivedTextsReview, GroupHistoryShowsEachWhole) {
  const testkit::Chat group = chat.group_chat({"+15550001111", "+15550002222"});
  for (const Case& c : cases()) chat.message(group, archived(c));
  // The exit status is checked before the output is parsed, so a failing run reports its stderr
  // instead of a JSON parse error.
  const testkit::RunResult result = review({"group-history", group.guid, "loc-1"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const Json history = tidewick::parse_json(result.out);
  // Only the first 400 characters of the output go into the failure message, so a long history
  // doesn't flood the log.
  ASSERT_EQ(history["messages"].size(), cases().size()) << result.out.substr(0, 400);
  for (std::size_t i = 0; i < cases().size(); ++i) {
    EXPECT_EQ(history["messages"][i]["body"], cases()[i].text) << cases()[i].name;
  }
}

TEST(ArchivedTexts, TheInboxSyncDeliversEachWhole) {
  testkit::TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path config_dir = root.path() / "config";
  fs::create_directories(home);
  // HOME, TMPDIR and the config directory all point inside the temporary root for the rest of the
  // test, so the sync writes only there.
  testkit::ScopedEnv home_env{"HOME", home.string()};
  testkit::ScopedEnv tmp_env{"TMPDIR", root.path().string()};
  testkit::ScopedEnv config_env{"TIDEWICK_CONFIG_DIR", config_dir.string()};
  testkit::CloudStandIn cloud;
  // Scripted replies for the two endpoints the sync posts to; each request is also recorded, and
  // the check at the end reads those records back.
  cloud.script("POST", "/v1/devices/conversation-sync", Reply::json(R"({"ok":true})"));
  cloud.script("POST", "/v1/devices/contacts/lookup", Reply::json(R"({"contacts":[{"id":"c1"}]})"));
  // Conversation sync is configured for location "loc", the same id given to the settings, the
  // store cursor and the checks below.
  testkit::write_conversation_sync(config_dir, {"loc", "both", 0, std::nullopt});

  testkit::MessagesDb db;
  const testkit::Chat chat = db.direct_chat("+15550001111");
  for (const Case& c : cases()) db.message(chat, archived(c));

  config::Config settings;
  settings.cloud_base = cloud.base();
  settings.device_token = "tok";
  settings.location_id = "loc";
  api::Api client{settings};
  store::Store state = store::Store::open(root.path() / "review.sqlite");
  // A cursor of 0 for "loc" makes every fixture row new to the scan.
  state.cursor("loc", 0);
  messages::Messages reader = messages::Messages::open_file(db.path());
  std::int64_t cursor = 0;
  inbox::scan_once(client, state, reader, settings, cursor);

  // No recorded failures and nothing left pending together mean every row went out on this one
  // pass.
  EXPECT_TRUE(state.sync_failures("loc").empty());
  EXPECT_TRUE(state.pending("loc").empty());
  const auto posts = cloud.requests("POST", "/v1/devices/conversation-sync");
  // One conversation-sync POST per case, in row order, so the i-th body is compared with the i-th
  // case.
  ASSERT_EQ(posts.size(), cases().size());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(tidewick::parse_json(posts[i].body)["body"], cases()[i].text) << cases()[i].name;
  }
}

}  // namespace
