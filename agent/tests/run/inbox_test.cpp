// Delivery of one message to the cloud and the inbox sync's decisions, in
// process against the HTTPS stand-in and a Messages database fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/src/media/media.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/run/inbox.hpp"
#include "agent/src/store.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/media_files.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/store_rows.hpp"

namespace fs = std::filesystem;
using testkit::message_of;
using testkit::Reply;
using testkit::ScopedEnv;
using tidewick::Json;

namespace {

// The POST route that takes a message's JSON after any of its attachments have been uploaded; each
// upload goes to kFile first.
constexpr const char* kSync = "/v1/devices/conversation-sync";
constexpr const char* kFile = "/v1/devices/conversation-sync/file";
constexpr const char* kLookup = "/v1/devices/contacts/lookup";
constexpr const char* kLinks = "/v1/devices/conversations/links";
constexpr const char* kCreate = "/v1/devices/conversation-sync/contact";
// The handle of the fixture's direct chat. It comes back as "from" in posts and upload metadata,
// and it is the handle matched in link replies and ignored in the store.
constexpr const char* kHandle = "+15550001111";

// The metadata header of an upload, decoded.
Json upload_metadata(const testkit::ReceivedRequest& request) {
  // Reads the upload's metadata header, base64url-decodes it and parses the result as JSON.
  return tidewick::parse_json(testkit::base64url_decode(request.header("X-Tidewick-File").value_or("")));
}

class InboxTest : public ::testing::Test {
 protected:
  InboxTest() {
    // With these defaults and settings of mode "both", an inbound message finds one contact and is
    // posted with routing "auto", as the "both, one contact" routing case shows.
    cloud.script("POST", kSync, Reply::json(R"({"ok":true})"));
    cloud.script("POST", kFile, Reply::json(R"({"ok":true})"));
    cloud.script("GET", kLinks, Reply::json(R"({"links":[]})"));
    cloud.script("POST", kLookup, Reply::json(R"({"contacts":[{"id":"c1"}]})"));
    cloud.script("POST", kCreate, Reply::json(R"({"ready":true})"));
    // Gives "loc" a cursor of 0 before any test runs. BatchTest reads the same cursor back with -1
    // as the fallback.
    state.cursor("loc", 0);
  }

  // The Api member is built from this, so it depends on `cloud` being declared, and therefore
  // constructed, before `api`.
  config::Config settings() const {
    config::Config made;
    made.cloud_base = cloud.base();
    made.device_token = "tok";
    made.location_id = "loc";
    return made;
  }

  void sync_settings(const std::string& mode, std::optional<std::int64_t> create_since = std::nullopt,
                     const std::string& location = "loc", std::int64_t since = 0) {
    // Writes the conversation-sync settings file under config_, which TIDEWICK_CONFIG_DIR points
    // to. A create_since left empty keeps contact creation off; the "no contact, creation off"
    // case holds the message for that reason.
    testkit::write_conversation_sync(config_, {location, mode, since, create_since});
  }

  // A message of the direct chat; returns it as the reader decodes it.
  messages::Message message(const testkit::Columns& columns = {}) {
    // Adds a row to the direct chat and reads it back through the reader, so tests see the fields
    // (guid, at, at_ms) exactly as the reader decodes them.
    const std::int64_t row = db.message(chat, columns);
    return row_of(row);
  }
  messages::Message row_of(std::int64_t row) {
    // Asks for one row by id. `at(0)` throws when the row cannot be read, so a missing row fails
    // the test instead of reading past the end.
    const auto rows = reader.query(messages::Filter::row, row, 1);
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0);
  }

  // A picture file under the home directory, as Messages keeps one.
  std::string picture(const std::string& name) {
    // The file is written under the real home_, but the returned path starts with "~". The upload
    // tests only pass if the reader expands "~" against HOME, which home_env points at home_.
    testkit::write_bytes(home_ / "Library/Messages/Attachments" / name, testkit::jpeg_bytes(64));
    return "~/Library/Messages/Attachments/" + name;
  }

  // Runs one already-read message through routing and delivery for location "loc", outside any
  // batch scan.
  void sync(const messages::Message& message) { runtime::sync_message(api, state, reader, "loc", message); }
  std::vector<store::Pending> held() { return state.pending("loc"); }
  std::size_t posts() const { return cloud.requests("POST", kSync).size(); }
  // The agent's converted files left in the temporary directory.
  int converted_files() const {
    // Converted voice memos show up here as ".tmp…" files in TMPDIR, so 0 means every conversion
    // file was removed.
    int found = 0;
    for (const auto& entry : fs::directory_iterator(tmp_))
      found += entry.path().filename().string().starts_with(".tmp");
    return found;
  }

  // The members are built in declaration order. The directories and environment variables are in
  // place before the reader, store and Api are opened, and they are torn down in reverse order.
  testkit::TempDir root;
  fs::path home_ = root.path() / "home";
  fs::path tmp_ = root.path() / "tmp";
  fs::path config_ = root.path() / "config";
  bool dirs_made = fs::create_directories(home_) && fs::create_directories(tmp_);
  ScopedEnv home_env{"HOME", home_.string()};
  ScopedEnv tmp_env{"TMPDIR", tmp_.string()};
  ScopedEnv config_env{"TIDEWICK_CONFIG_DIR", config_.string()};
  testkit::CloudStandIn cloud;
  testkit::MessagesDb db;
  testkit::Chat chat = db.direct_chat(kHandle);
  messages::Messages reader = messages::Messages::open_file(db.path());
  // ContactCreationChecksConsentOnceMore and AMissingCheckpointEndsTheBatch open this same file
  // again through separate connections.
  store::Store state = store::Store::open(root.path() / "review.sqlite");
  api::Api api{settings()};
};

// ---- delivery ----

TEST_F(InboxTest, DeliversATextMessageAsExactlyOnePost) {
  const messages::Message text = message({{"text", "Is the room free?"}});
  // Calls delivery directly, so no routing decision is made; the routing string is passed through
  // into the body unchanged.
  media::deliver(api, reader, text, "auto");
  ASSERT_EQ(cloud.requests().size(), 1u);
  const auto post = cloud.requests().at(0);
  EXPECT_EQ(post.target, kSync);
  // The expected body is compact JSON with its keys in alphabetical order. A message with no
  // attachments gives 0 for both counts.
  EXPECT_EQ(post.body,
            R"({"at":")" + text.at +
                R"(","attachmentCount":0,"body":"Is the room free?","direction":"inbound","from":"+15550001111",)"
                R"("guid":")" +
                text.guid + R"(","routing":"auto","service":"imessage","stagedAttachmentCount":0})");
}

// Three picture attachments on one row must give three uploads in attachment order, followed by a
// single sync post.
TEST_F(InboxTest, UploadsEveryAttachmentBeforeTheMessage) {
  const std::int64_t row = db.message(chat);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) db.attachment(row, picture(name), {{"mime_type", "image/jpeg"}});
  const messages::Message photos = row_of(row);
  media::deliver(api, reader, photos, "approved");

  const auto all = cloud.requests();
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].target, kFile);
    EXPECT_EQ(all[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(all[i].body, testkit::jpeg_bytes(64));
    const Json metadata = upload_metadata(all[i]);
    // index runs 0, 1, 2 against a count of 3, so the cloud can tell when all parts of the message
    // have arrived.
    EXPECT_EQ(metadata["index"], i);
    EXPECT_EQ(metadata["count"], 3);
    EXPECT_EQ(metadata["filename"], std::string(1, static_cast<char>('a' + i)) + ".jpg");
    EXPECT_EQ(metadata["mime"], "image/jpeg");
    EXPECT_EQ(metadata["from"], kHandle);
    EXPECT_EQ(metadata["guid"], photos.guid);
    EXPECT_EQ(metadata["direction"], "inbound");
    EXPECT_EQ(metadata["routing"], "approved");
    // Pins the metadata to exactly these eight keys, so no extra field can be added unnoticed.
    EXPECT_EQ(metadata.size(), 8u);
  }
  const Json body = tidewick::parse_json(all[3].body);
  EXPECT_EQ(all[3].target, kSync);
  // A message with only images and no text gets the "Photo" label as its body.
  EXPECT_EQ(body["body"], "Photo");
  EXPECT_EQ(body["attachmentCount"], 3);
  EXPECT_EQ(body["stagedAttachmentCount"], 3);
}

TEST_F(InboxTest, AFailedUploadStopsTheDeliveryWhereItIs) {
  const std::int64_t row = db.message(chat);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) db.attachment(row, picture(name), {{"mime_type", "image/jpeg"}});
  // The upload replies are served in order: the first ("{}") is accepted and the second is
  // rejected. The third upload and the sync post must then never happen.
  cloud.script("POST", kFile, {Reply::json("{}"), Reply::json(R"({"skipped":"too big"})")});
  EXPECT_EQ(message_of([&] { media::deliver(api, reader, row_of(row), "auto"); }), "Attachment upload was rejected");
  EXPECT_EQ(cloud.requests("POST", kFile).size(), 2u);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(InboxTest, AStickerAloneCountsAsNoAttachment) {
  const std::int64_t row = db.message(chat);
  // The is_sticker flag makes the attachment count as none. The single request also shows the
  // sticker file was never uploaded.
  db.attachment(row, picture("sticker.jpg"), {{"mime_type", "image/jpeg"}, {"is_sticker", 1}});
  media::deliver(api, reader, row_of(row), "auto");
  ASSERT_EQ(cloud.requests().size(), 1u);
  const Json body = tidewick::parse_json(cloud.requests().at(0).body);
  EXPECT_EQ(body["body"], "");
  EXPECT_EQ(body["attachmentCount"], 0);
}

TEST_F(InboxTest, AConvertedVoiceMemoIsUploadedAndItsFileRemovedWhateverTheOutcome) {
  const fs::path memo = home_ / "Library/Messages/Attachments/memo.caf";
  testkit::make_voice_memo(memo);
  // Each call adds a fresh row, so the second delivery is a new message with its own guid rather
  // than a repeat.
  const auto voice_memo = [&] {
    const std::int64_t row = db.message(chat);
    db.attachment(row, "~/Library/Messages/Attachments/memo.caf", {{"mime_type", "audio/x-caf"}});
    return row_of(row);
  };
  media::deliver(api, reader, voice_memo(), "auto");
  const auto upload = cloud.requests("POST", kFile).at(0);
  EXPECT_EQ(upload_metadata(upload)["mime"], "audio/mp4");
  // Bytes 4 to 7 of an MP4 file hold the "ftyp" box type, which shows the CAF memo was converted
  // before upload.
  EXPECT_EQ(upload.body.substr(4, 4), "ftyp");
  EXPECT_EQ(tidewick::parse_json(cloud.requests("POST", kSync).at(0).body)["body"], "Voice message");
  EXPECT_EQ(converted_files(), 0);

  // Rejecting the sync post after the upload has succeeded must still leave no converted file
  // behind.
  cloud.script("POST", kSync, Reply::json(R"({"skipped":"blocked"})"));
  EXPECT_EQ(message_of([&] { media::deliver(api, reader, voice_memo(), "auto"); }), "Conversation sync was rejected");
  EXPECT_EQ(converted_files(), 0);
}

// The cases give this precedence: video beats audio, audio beats image, a type that is neither
// audio nor video (PDF included) counts as Photo, and no attachments gives an empty label.
TEST_F(InboxTest, TheBodyLabelFollowsTheStagedTypes) {
  const auto staged = [](std::vector<std::string> mimes) {
    std::vector<media::Attachment> list;
    // Only the MIME type differs between cases; the other fields are the same for every
    // attachment.
    for (auto& mime : mimes) list.push_back({"/x", "x", std::move(mime), std::nullopt});
    return list;
  };
  struct Case {
    std::vector<std::string> mimes;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{{}, ""},
                                         {{"image/jpeg"}, "Photo"},
                                         {{"image/jpeg", "video/mp4"}, "Video"},
                                         {{"audio/mp4", "video/mp4"}, "Video"},
                                         {{"image/png", "audio/mp4"}, "Voice message"},
                                         {{"application/pdf"}, "Photo"}}) {
    // Streams the case's MIME count so a failing case can be told apart.
    EXPECT_EQ(media::body_label(staged(c.mimes)), c.label) << c.mimes.size();
  }
}

TEST_F(InboxTest, TheSkippedReasonDecidesTheOutcome) {
  struct Case {
    const char* reply;
    const char* outcome;
  };
  // "dup", "empty", true or no skipped member at all count as success. Only "blocked" is a
  // rejection, and "ok":false is a general service rejection.
  for (const Case& c : {Case{R"({"skipped":"dup"})", "(no error)"}, Case{R"({"skipped":"empty"})", "(no error)"},
                        Case{R"({"skipped":true})", "(no error)"}, Case{R"({})", "(no error)"},
                        Case{R"({"skipped":"blocked"})", "Conversation sync was rejected"},
                        Case{R"({"ok":false})", "Tidewick service rejected the request"}}) {
    cloud.script("POST", kSync, Reply::json(c.reply));
    EXPECT_EQ(message_of([&] {
                media::deliver(api, reader, message({{"text", "hi"}}), "auto");
              }),
              c.outcome)
        << c.reply;
  }
}

// ---- one message ----

TEST_F(InboxTest, RoutingBySettingsLinksAndLookup) {
  // Each case sets the settings, link reply and lookup reply, syncs one new message, and checks
  // that it was either posted with the expected routing or held.
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    const char* links;
    const char* lookup;
    bool outbound;
    std::optional<std::string> routing;  // none: held
  };
  // From the table: an approved contact id routes "approved" even with no contacts, and an empty
  // id falls back to the contact count. requires_review beats approval. Two contacts hold. Review
  // mode needs both a link for the handle that is approved with boolean true and an approved
  // contact id. An outbound message in inbound mode holds.
  const std::vector<Case> cases = {
      {"no settings, no link", std::nullopt, R"({"links":[]})", R"({"contacts":[{}]})", false, std::nullopt},
      {"both, one contact", "both", R"({"links":[]})", R"({"contacts":[{}]})", false, "auto"},
      {"both, two contacts", "both", R"({"links":[]})", R"({"contacts":[{},{}]})", false, std::nullopt},
      {"both, approved contact", "both", "{}", R"({"approved_contact_id":"c9","contacts":[]})", false, "approved"},
      {"empty approved id, one contact", "both", "{}", R"({"approved_contact_id":"","contacts":[{}]})", false, "auto"},
      {"review wanted beats approval", "both", "{}", R"({"requires_review":true,"approved_contact_id":"c9"})", false,
       std::nullopt},
      {"inbound mode, outbound message, no link", "inbound", R"({"links":[]})", R"({"contacts":[{}]})", true,
       std::nullopt},
      {"outbound mode, outbound message", "outbound", R"({"links":[]})", R"({"contacts":[{}]})", true, "auto"},
      {"review mode, approved link and contact", "review", R"({"links":[{"handle":"+15550001111","approved":true}]})",
       R"({"approved_contact_id":"c9"})", false, "approved"},
      {"review mode, approved link, one contact", "review", R"({"links":[{"handle":"+15550001111","approved":true}]})",
       R"({"contacts":[{}]})", false, std::nullopt},
      {"link not approved", "review", R"({"links":[{"handle":"+15550001111","approved":"yes"}]})",
       R"({"approved_contact_id":"c9"})", false, std::nullopt},
      {"no contact, creation off", "both", "{}", R"({"contacts":[]})", false, std::nullopt},
  };
  // The cases share one database and store, so posts are compared against a count taken before
  // each case, and held messages are matched by guid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) {
      sync_settings(*c.mode);
    } else {
      // Removing the settings file is how the "no settings" case is set up.
      fs::remove(config_ / "conversation-sync.json");
    }
    cloud.script("GET", kLinks, Reply::json(c.links));
    cloud.script("POST", kLookup, Reply::json(c.lookup));
    const std::size_t before = posts();
    const messages::Message m =
        c.outbound ? message({{"text", "out"}, {"is_from_me", 1}, {"is_sent", 1}}) : message({{"text", "in"}});
    sync(m);
    const auto pending = held();
    // Earlier cases leave their own held rows behind, so the check looks for this message's guid
    // rather than counting rows.
    const bool is_held = std::any_of(pending.begin(), pending.end(), [&](auto& p) { return p.guid == m.guid; });
    if (c.routing) {
      ASSERT_EQ(posts(), before + 1);
      EXPECT_EQ(tidewick::parse_json(cloud.requests("POST", kSync).back().body)["routing"], *c.routing);
      EXPECT_FALSE(is_held);
    } else {
      EXPECT_EQ(posts(), before);
      EXPECT_TRUE(is_held);
    }
  }
  // No case sets create_since, so even the "no contact" case must never ask the cloud to create
  // one.
  EXPECT_TRUE(cloud.requests("POST", kCreate).empty());
}

// Settings for another location, and settings whose `since` is 1 ms after the message, both hold
// the message instead of routing it. The bound is inclusive: a message exactly at `since` routes.
TEST_F(InboxTest, SettingsForAnotherLocationOrNewerThanTheMessageDoNotRoute) {
  const messages::Message m = message({{"text", "hi"}});
  for (const auto& [location, since] :
       std::vector<std::pair<std::string, std::int64_t>>{{"other", 0}, {"loc", m.at_ms + 1}}) {
    sync_settings("both", std::nullopt, location, since);
    sync(m);
    EXPECT_EQ(posts(), 0u) << location;
  }
  sync_settings("both", std::nullopt, "loc", m.at_ms);
  sync(m);
  EXPECT_EQ(posts(), 1u) << "a message exactly at `since` routes";
  EXPECT_TRUE(held().empty()) << "the delivery takes the earlier held copy away";
}

TEST_F(InboxTest, FiltersPassMessagesOverWithoutARequest) {
  // A verification-code text and a message from an ignored handle are both dropped before any
  // request, and neither is held.
  sync_settings("both");
  sync(message({{"text", "Your verification code is 482913"}}));
  state.ignore("loc", kHandle);
  sync(message({{"text", "private"}}));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(held().empty());
}

TEST_F(InboxTest, TheEchoOfACrmSendIsPassedOverOnlyInsideItsWindow) {
  sync_settings("both");
  const std::string text = "See you at 3";
  // The CRM's send is remembered at the wall clock's now: a message 30 s later is its echo.
  state.remember_send("loc", kHandle, text);
  const std::int64_t sent = store::now();
  const auto outgoing = [&](std::int64_t at_ms) {
    // This converts Unix milliseconds to Apple nanoseconds since 2001, using the Unix time of that
    // epoch. For example, 1'700'000'030'000 ms gives 1'700'000'030 − 978'307'200 = 721'692'830 s,
    // times 10^9. Whole-second truncation loses under 1 s, which the 30 s and 62 s margins absorb.
    const std::int64_t apple = (at_ms / 1000 - 978'307'200) * 1'000'000'000LL;
    return message({{"text", text}, {"is_from_me", 1}, {"is_sent", 1}, {"date", apple}});
  };
  // At 30 s the message is taken as the CRM send's echo and dropped. At 62 s it lies outside the
  // window and is posted.
  sync(outgoing(sent + 30'000));
  EXPECT_EQ(posts(), 0u);
  sync(outgoing(sent + 62'000));
  EXPECT_EQ(posts(), 1u);
}

TEST_F(InboxTest, AnOutgoingMessageIsCheckedAgainUntilMessagesMarksItSent) {
  sync_settings("both");
  // An outgoing row that Messages has not yet marked sent, with is_sent set to 0.
  const messages::Message pending = message({{"text", "on its way"}, {"is_from_me", 1}, {"is_sent", 0}});
  const auto started = std::chrono::steady_clock::now();
  // Messages marks it sent between the first and the second check.
  std::thread messages_app([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Only one row exists in this test, so an update without a WHERE clause touches just that
    // message.
    db.db().execute("UPDATE message SET is_sent=1");
  });
  sync(pending);
  // The thread is joined before the assertions, so the update has certainly run by then.
  messages_app.join();
  EXPECT_EQ(posts(), 1u);
  // The elapsed time shows that sync_message waited and checked again, rather than giving up or
  // posting the unsent row at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << "one wait between checks";
}

TEST_F(InboxTest, ContactCreationChecksConsentOnceMore) {
  // With no contact found and create_since set to 0, sync asks the cloud to create the contact. It
  // posts with "auto" only once the reply reports ready.
  cloud.script("POST", kLookup, Reply::json(R"({"contacts":[]})"));
  sync_settings("both", 0);
  sync(message({{"text", "new client"}}));
  ASSERT_EQ(cloud.requests("POST", kCreate).size(), 1u);
  EXPECT_EQ(cloud.requests("POST", kCreate).at(0).body,
            R"({"confirmed":true,"direction":"inbound","handle":"+15550001111"})");
  EXPECT_EQ(tidewick::parse_json(cloud.requests("POST", kSync).at(0).body)["routing"], "auto");

  // The handle made private while the CRM was creating the contact.
  cloud.on_request([&](const testkit::ReceivedRequest& request, const Reply&) {
    // Opens its own Store on the same file, so the ignore lands in the database that `state` reads
    // when it checks consent again after creation.
    if (request.target == kCreate) store::Store::open(root.path() / "review.sqlite").ignore("loc", kHandle);
  });
  EXPECT_EQ(message_of([&] { sync(message({{"text", "second"}})); }), "Contact sync consent changed");
  // Clears the hook and reconnects the handle, so the third message fails only because creation is
  // not ready.
  cloud.on_request(nullptr);
  state.reconnect("loc", kHandle);

  cloud.script("POST", kCreate, Reply::json(R"({"ready":false})"));
  EXPECT_EQ(message_of([&] { sync(message({{"text", "third"}})); }), "CRM contact creation unavailable");
  // Only the first message was ever posted; both later failures stopped before the sync post.
  EXPECT_EQ(posts(), 1u);
}

TEST_F(InboxTest, AnEmptyReactionRowIsPassedOverBeforeAnyHold) {
  // No settings at all: any other message would be held.
  const messages::Message original = message({{"text", "hello"}});
  // The row carries no text and points at the original message through associated_message_guid.
  sync(message({{"associated_message_type", 3008}, {"associated_message_guid", "p:0/" + original.guid}}));
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace

namespace {

// ---- one batch ----

class BatchTest : public InboxTest {
 protected:
  // Every batch test routes with mode "both", so inbound direct messages are posted unless
  // something else stops them.
  BatchTest() { sync_settings("both"); }
  // scan_once takes `cursor` by reference; tests read it afterwards to see how far the batch
  // moved.
  void scan() { inbox::scan_once(api, state, reader, settings(), cursor); }
  // Reads the stored cursor with -1 as the fallback, so a missing value shows up as -1.
  std::int64_t stored() { return state.cursor("loc", -1); }
  std::vector<std::string> delivered_texts() const {
    std::vector<std::string> texts;
    for (const auto& post : cloud.requests("POST", kSync)) texts.push_back(tidewick::parse_json(post.body)["body"]);
    return texts;
  }

  // The in-memory cursor, starting at 0 like the stored one set in the InboxTest constructor.
  std::int64_t cursor = 0;
};

TEST_F(BatchTest, AnEmptyBatchWritesTheCursorOnceWithoutARequest) {
  const std::int64_t row = db.message(chat, {{"text", "old"}});
  // Both the stored and in-memory cursors already point at the only row, so nothing newer is left
  // to scan.
  state.advance("loc", row);
  cursor = row;
  scan();
  EXPECT_EQ(cursor, row);
  EXPECT_EQ(stored(), row);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(BatchTest, GroupRowsAreLeftOutButPassedByTheCursor) {
  const testkit::Chat group = db.group_chat({"+15550002222", "+15550003333"});
  db.message(group, {{"text", "one"}});
  const std::int64_t last = db.message(group, {{"text", "two"}});
  scan();
  // Group rows are skipped, but the cursor still moves past them, so they are not read again on
  // the next scan.
  EXPECT_EQ(cursor, last);
  EXPECT_EQ(stored(), last);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(held().empty());
}

TEST_F(BatchTest, AnUnreadableRowIsRecordedLoggedAndPassed) {
  // A negative date cannot be decoded. The row is recorded as a failure and logged, and the scan
  // continues to the next row.
  const std::int64_t bad = db.message(chat, {{"text", "bad"}, {"date", -5}});
  const std::int64_t good = db.message(chat, {{"text", "after"}});
  testing::internal::CaptureStderr();
  scan();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "message_unreadable row=" + std::to_string(bad) + " code=invalid_message_timestamp\n");
  const auto failures = state.sync_failures("loc");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].row_id, bad);
  EXPECT_EQ(failures[0].error_code, "invalid_message_timestamp");
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{"after"});
  EXPECT_EQ(stored(), good);
}

TEST_F(BatchTest, AMessageThatFailsIsHeldLoggedAndPassed) {
  // The first lookup fails with 503 and the second finds one contact, so only the first message
  // fails.
  cloud.script("POST", kLookup, {Reply::json("{}", 503), Reply::json(R"({"contacts":[{}]})")});
  const messages::Message failing = message({{"text", "first"}});
  const std::int64_t next = db.message(chat, {{"text", "second"}});
  testing::internal::CaptureStderr();
  scan();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "conversation_sync_unavailable\n");
  ASSERT_EQ(held().size(), 1u);
  // The held row records the guid, handle and timestamp of the message that failed, so it can be
  // retried later.
  EXPECT_EQ(held()[0], (store::Pending{failing.guid, kHandle, failing.at_ms}));
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{"second"});
  EXPECT_EQ(stored(), next);
  EXPECT_EQ(cursor, next);
}

TEST_F(BatchTest, ABatchIsAtMostFiveHundredRows) {
  // Row ids run from 1 to 501. The first scan stops at row 500, and the second picks up the last
  // row.
  for (int i = 0; i < 501; ++i) db.message(chat, {{"text", "m" + std::to_string(i)}});
  state.ignore("loc", kHandle);  // passed over without a request, to keep it quick
  scan();
  EXPECT_EQ(cursor, 500);
  EXPECT_EQ(stored(), 500);
  scan();
  EXPECT_EQ(cursor, 501);
}

TEST_F(BatchTest, AMissingCheckpointEndsTheBatch) {
  // With the cursor row gone, the batch cannot store its progress. The unreadable row's failure
  // record must not remain either.
  testkit::open_store_rows(root.path() / "review.sqlite").execute("DELETE FROM runtime_cursor");
  db.message(chat, {{"date", -5}});
  EXPECT_EQ(message_of([&] { scan(); }), "Sync checkpoint is missing");
  EXPECT_TRUE(state.sync_failures("loc").empty()) << "the failure record is rolled back with it";
}

}  // namespace
