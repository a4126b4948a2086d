// The account refresh against the cloud stand-in.
#include <gtest/gtest.h>

#include "app/tests/helpers/cloud_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/sync_settings_files.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::PlistValue;
using testkit::Reply;

// The device endpoint each account refresh requests with GET.
const std::string kMe = "/v1/devices/me";
// The display tests rely on from_e164 in this reply: it appears as "+1 (555) 010-2000" after
// prettyFrom. Its location_id equals the stored lastLocationId, so a refresh with it keeps the
// local data.
const char* kFullReply =
    R"({"ok":true,"online":true,"from_e164":"+15550102000","account_name":"Harbor Dental",)"
    R"("company_name":"Harbor Group","location_id":"loc-1","user_name":"Ana","user_email":"ana@x.io",)"
    R"("user_photo_url":"https://cdn.example/ana.png","logo_url":"https://cdn.example/logo.png",)"
    R"("conversations_url":"https://crm.example/c","subscription_label":"Pro","billing_status":"active",)"
    R"("agency_name":"Agency"})";

class RefreshTest : public CloudModelFixture {
 protected:
  // A stored token makes the model paired. lastLocationId "loc-1" matches the full reply. The
  // config folder exists before start, for tests that write files into it.
  RefreshTest() {
    keychainToken(kService, QStringLiteral("tok"));
    standardValues()[QStringLiteral("lastLocationId")] = PlistValue{QStringLiteral("loc-1")};
    fs::create_directories(configFolder());
  }
  // Full Disk Access without the other two: the status rule passes and no
  // agent starts. The start-up's own refresh has finished when this returns.
  AppModel& startReady() {
    grantDiskAccess();
    return startRefreshed();
  }
  // Waits for the start-up refresh to end so that replies scripted afterwards answer the test's
  // own refresh. The wait result is not asserted.
  AppModel& startRefreshed() {
    AppModel& app = startSettled();
    spinUntil([this] { return !access().refreshingAccount(); });
    return app;
  }
};

TEST_F(RefreshTest, AUsableReplyFillsTheAccount) {
  AppModel& app = startReady();
  cloud.script("GET", kMe, Reply::json(kFullReply));
  // Counted after start-up, so the request from the start-up refresh is excluded.
  const std::size_t before = sent("GET", kMe);
  ASSERT_TRUE(refresh());
  const auto requests = cloud.requests("GET", kMe);
  ASSERT_EQ(requests.size(), before + 1);
  // A bare GET: bearer token from the keychain, no Content-Type header and no body.
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests.back().header_count("Content-Type"), 0u);
  EXPECT_TRUE(requests.back().body.empty());

  EXPECT_TRUE(app.online());
  EXPECT_EQ(app.status(), QStringLiteral("Online"));
  EXPECT_EQ(app.fromNumber(), QStringLiteral("+1 (555) 010-2000"));
  EXPECT_EQ(app.accountName(), QStringLiteral("Harbor Dental"));
  EXPECT_EQ(app.companyName(), QStringLiteral("Harbor Group"));
  EXPECT_EQ(app.userName(), QStringLiteral("Ana"));
  EXPECT_EQ(app.userEmail(), QStringLiteral("ana@x.io"));
  EXPECT_EQ(app.userPhotoURL(), QStringLiteral("https://cdn.example/ana.png"));
  EXPECT_EQ(app.logoURL(), QStringLiteral("https://cdn.example/logo.png"));
  EXPECT_EQ(app.conversationsURL(), QStringLiteral("https://crm.example/c"));
  EXPECT_EQ(app.subscriptionLabel(), QStringLiteral("Pro"));
  EXPECT_EQ(app.billingStatus(), QStringLiteral("active"));
  ASSERT_TRUE(app.accountDetails().has_value());
  EXPECT_EQ(app.accountDetails()->agencyName, QStringLiteral("Agency"));
  // The account name is also written to the standard defaults under lastAccountName.
  EXPECT_EQ(standardValues().at(QStringLiteral("lastAccountName")), PlistValue{QStringLiteral("Harbor Dental")});
  EXPECT_FALSE(access().refreshingAccount());
}

TEST_F(RefreshTest, AddressesTheAppOpensAreKeptOnlyAsHttps) {
  struct Case {
    const char* value;
    QString kept;
  };
  const Case cases[] = {
      {"https://cdn.example/a.png", QStringLiteral("https://cdn.example/a.png")},
      {"http://cdn.example/a.png", QString()},
      {"javascript:alert(1)", QString()},
      {"file:///etc/passwd", QString()},
      {"tidewick://pair?code=1", QString()},
      {"https://", QString()},
      {"", QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tidewick::Json reply = {{"ok", true}, {"online", true}};
    for (const char* key : {"user_photo_url", "logo_url", "conversations_url"}) reply[key] = c.value;
    // Each case starts a fresh model, so nothing kept from a previous case can pass for the value.
    AppModel& app = startReady();
    cloud.script("GET", kMe, Reply::json(reply.dump()));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(app.userPhotoURL(), c.kept);
    EXPECT_EQ(app.logoURL(), c.kept);
    EXPECT_EQ(app.conversationsURL(), c.kept);
  }
}

TEST_F(RefreshTest, EachFailureClearsTheAccountAndSetsItsStatus) {
  // The redirect target is scripted with the full reply. The count after the loop shows it is
  // never requested, so a 302 is not followed and counts as unavailable.
  Reply redirect = Reply::json("{}", 302);
  redirect.headers = {{"Location", "/v1/devices/me-elsewhere"}};
  cloud.script("GET", "/v1/devices/me-elsewhere", Reply::json(kFullReply));
  struct Case {
    const char* name;
    Reply reply;
    QString status;
  };
  const QString unreachable = QStringLiteral("Cannot reach Tidewick");
  const QString unavailable = QStringLiteral("Connection status unavailable");
  // Replies with no usable JSON object, or no reply at all, give "Cannot reach"; a parsed reply
  // that fails the status, shape or type checks gives "unavailable". A 500 carrying a valid body
  // still counts as unavailable.
  const Case cases[] = {
      {"no response", Reply::dropped(), unreachable},
      {"500 with HTML", Reply::json("<html>oops</html>", 500), unreachable},
      {"200 empty body", Reply::json(""), unreachable},
      {"200 bare number", Reply::json("1"), unreachable},
      {"500 with JSON", Reply::json(R"({"ok":true,"online":true})", 500), unavailable},
      {"array", Reply::json(R"([{"ok":true,"online":true}])"), unavailable},
      {"ok false", Reply::json(R"({"ok":false,"online":true})"), unavailable},
      {"ok missing", Reply::json(R"({"online":true})"), unavailable},
      {"online missing", Reply::json(R"({"ok":true})"), unavailable},
      {"online a string", Reply::json(R"({"ok":true,"online":"true"})"), unavailable},
      {"redirect", redirect, unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppModel& app = startReady();
    // The first reply fills the account, so the second, failing reply is seen to clear it.
    cloud.script("GET", kMe, std::vector<Reply>{Reply::json(kFullReply), c.reply});
    ASSERT_TRUE(refresh());
    ASSERT_EQ(app.accountName(), QStringLiteral("Harbor Dental"));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(app.status(), c.status);
    EXPECT_FALSE(app.online());
    EXPECT_EQ(app.accountName(), QString());
    EXPECT_EQ(app.userEmail(), QString());
    EXPECT_EQ(app.conversationsURL(), QString());
    EXPECT_EQ(app.accountDetails(), std::nullopt);
    // Nothing else of the pairing changes.
    EXPECT_TRUE(app.paired());
    EXPECT_EQ(app.lastError(), QString());
    EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc-1"));
  }
  EXPECT_EQ(sent("GET", "/v1/devices/me-elsewhere"), 0u);
}

TEST_F(RefreshTest, TheStatusRule) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<bool> signedIn;
    DiskReadStatus disk;
    QString status;
  };
  const char* online = R"({"ok":true,"online":true})";
  const char* offline = R"({"ok":true,"online":false})";
  // "online as 1" shows ok and online take 1 as true, while a string fails. The rule's order,
  // traced: sign-in beats disk ("both"); disk beats an unreachable server; an unavailable reply
  // ignores both. Offline with no sign-in data reads as connecting.
  const Case cases[] = {
      {"online", online, true, DiskReadStatus::readable, QStringLiteral("Online")},
      {"online as 1", R"({"ok":1,"online":1})", true, DiskReadStatus::readable, QStringLiteral("Online")},
      {"connecting", offline, std::nullopt, DiskReadStatus::readable, QStringLiteral("Mac is connecting…")},
      {"signed out", online, false, DiskReadStatus::readable, QStringLiteral("Sign into Messages")},
      {"no disk access", offline, true, DiskReadStatus::denied, QStringLiteral("Can't receive messages")},
      {"disk unavailable", online, true, DiskReadStatus::unavailable, QStringLiteral("Can't receive messages")},
      {"both", online, false, DiskReadStatus::denied, QStringLiteral("Sign into Messages")},
      {"unreachable, no disk access", "<html/>", true, DiskReadStatus::denied,
       QStringLiteral("Can't receive messages")},
      {"unavailable ignores the rule", "{}", false, DiskReadStatus::denied,
       QStringLiteral("Connection status unavailable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probedSetup.signedIn = c.signedIn;
    // Readable seeds the header, denied seeds EACCES, and unavailable leaves no entry for the
    // database.
    diskRead = &diskFake;
    diskFake.files.clear();
    const QString database = QString::fromStdString((home() / "Library/Messages/chat.db").string());
    if (c.disk == DiskReadStatus::readable) diskFake.files[database] = {0, QByteArray("SQLite format 3\0", 16)};
    if (c.disk == DiskReadStatus::denied) diskFake.files[database] = {EACCES, {}};
    AppModel& app = startRefreshed();
    cloud.script("GET", kMe, Reply::json(c.reply));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(app.status(), c.status);
  }
}

TEST_F(RefreshTest, WithoutATokenNothingIsSent) {
  // No token: no request goes out, and the status depends only on whether the database is
  // readable.
  keychain.items.clear();
  for (const bool readable : {true, false}) {
    // The first pass grants disk access and the second removes the database, so the status differs
    // between the two.
    if (readable) grantDiskAccess();
    if (!readable) fs::remove(home() / "Library/Messages/chat.db");
    AppModel& app = start();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(app.status(), readable ? QStringLiteral("Not paired") : QStringLiteral("Can't receive messages"));
    EXPECT_FALSE(app.online());
  }
  EXPECT_EQ(sent("GET", kMe), 0u);
}

TEST_F(RefreshTest, ASecondRefreshWhileOneIsOutJoinsIt) {
  AppModel& app = startReady();
  cloud.script("GET", kMe, Reply::delayed(400ms, Reply::json(kFullReply)));
  const std::size_t before = sent("GET", kMe);
  bool first = false;
  access().refresh([&first] { first = true; });
  // Waiting for the refresh flag gets past the permission check, so the request is out before the
  // second refresh starts.
  ASSERT_TRUE(spinUntil([this] { return access().refreshingAccount(); }));  // past the permission check
  const int probes = setupProbes;
  // Removed so the file seen afterwards can only come from the second refresh.
  fs::remove(configFolder() / "messages-setup.json");
  std::optional<QString> nameWhenSecondEnded;
  access().refresh([&] { nameWhenSecondEnded = app.accountName(); });
  // The second still probes Messages and writes the snapshot at once...
  ASSERT_TRUE(spinUntil([&] { return setupProbes == probes + 1; }));
  EXPECT_TRUE(fs::exists(configFolder() / "messages-setup.json"));
  // Probing and writing the snapshot do not end the second refresh; it stays pending until the
  // reply.
  EXPECT_FALSE(nameWhenSecondEnded);
  // ...and ends with the request out, once its reply is applied.
  ASSERT_TRUE(spinUntil([&] { return nameWhenSecondEnded.has_value(); }));
  EXPECT_TRUE(first);
  EXPECT_EQ(nameWhenSecondEnded, QStringLiteral("Harbor Dental"));
  EXPECT_EQ(sent("GET", kMe), before + 1);
}

TEST_F(RefreshTest, AHundredRefreshesInARowSendOneRequest) {
  AppModel& app = startReady();
  cloud.script("GET", kMe, Reply::delayed(400ms, Reply::json(kFullReply)));
  const std::size_t before = sent("GET", kMe);
  ASSERT_TRUE(app.accountName().isEmpty());  // until the reply fills it in
  int ended = 0;
  int endedBeforeTheReply = 0;
  // All 100 are made while the 400 ms reply is out, and each one joins it.
  for (int link = 0; link < 100; ++link) {
    access().refresh([&] {
      ++ended;
      if (app.accountName().isEmpty()) ++endedBeforeTheReply;
    });
  }
  ASSERT_TRUE(spinUntil([&] { return ended == 100; }));
  // No completion runs before the reply has filled in the account name.
  EXPECT_EQ(endedBeforeTheReply, 0);
  EXPECT_EQ(sent("GET", kMe), before + 1);
  EXPECT_FALSE(access().refreshingAccount());

  // Once it has ended, the next refresh asks again.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(sent("GET", kMe), before + 2);
}

TEST_F(RefreshTest, AReplyForAnEarlierPairingChangesNothing) {
  for (const bool unpair : {true, false}) {
    SCOPED_TRACE(unpair ? "disconnected" : "paired again");
    keychainToken(kService, QStringLiteral("tok"));
    // The start-up refresh gets "{}", leaving the account empty before the delayed reply arrives.
    cloud.script("GET", kMe, Reply::json("{}"));  // for the start-up's refresh
    AppModel& app = startReady();
    cloud.script("GET", kMe, Reply::delayed(300ms, Reply::json(kFullReply)));
    bool done = false;
    access().refresh([&done] { done = true; });
    ASSERT_TRUE(spinUntil([this] { return access().refreshingAccount(); }));  // the request is out
    // After a disconnect the expected status is "Not paired"; after a token change, the status
    // from before the reply.
    const QString status = unpair ? QStringLiteral("Not paired") : app.status();
    if (unpair) {
      // Either change makes the reply belong to an earlier pairing: it fills nothing and clears
      // the refresh flag.
      app.disconnect();
    } else {
      access().setToken(QStringLiteral("newer"));
    }
    ASSERT_TRUE(spinUntil([&done] { return done; }));
    EXPECT_EQ(app.accountName(), QString());
    EXPECT_EQ(app.status(), status);
    EXPECT_FALSE(app.online());
    EXPECT_FALSE(access().refreshingAccount());
  }
}

TEST_F(RefreshTest, A401UnpairsAndLaterRefreshesSendNothing) {
  AppModel& app = startReady();
  cloud.script("GET", kMe, Reply::json(R"({"error":"unknown_device"})", 401));
  // Files the unpairing is expected to delete, together with the sync settings written next.
  for (const char* name : {"review.sqlite", "support.sqlite", "agent.log", "support-context.json"}) {
    writeFile(configFolder() / name, "x");
  }
  writeConversationSyncSettings(configFolder() / "conversation-sync.json",
                                {QStringLiteral("loc-1"), ConversationSyncMode::both, 5, std::nullopt});
  access().setLastError(QStringLiteral("earlier"));
  const std::size_t before = sent("GET", kMe);
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(app.paired());
  // A 401 deletes the stored token, leaves lastError empty and releases every keep-awake hold.
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(app.status(), QStringLiteral("Not paired"));
  EXPECT_EQ(app.lastError(), QString());
  EXPECT_FALSE(app.online());
  EXPECT_EQ(keepAwake.active(), 0);
  for (const char* name : {"review.sqlite", "support.sqlite", "agent.log", "support-context.json", "agent.json",
                           "conversation-sync.json"}) {
    EXPECT_FALSE(fs::exists(configFolder() / name)) << name;
  }
  ASSERT_TRUE(refresh());
  // Nine seconds of fake clock with a 300 ms real wait lets any polling run; the count shows none
  // sent a request.
  clock.advance(9s);  // three poll ticks
  // The predicate never holds, so this is a 300 ms timed wait.
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(sent("GET", kMe), before + 1);
}

TEST(PrettyFrom, SendingAddressesForDisplay) {
  struct Case {
    std::optional<QString> text;
    QString shown;
  };
  // Only North American numbers are reformatted: 10 digits, or 11 starting with 1, with or without
  // +. Other lengths, other country codes, emails and non-ASCII digits pass through unchanged.
  // nullopt, empty and the dash itself all show as the dash.
  const Case cases[] = {
      {std::nullopt, QStringLiteral("—")},
      {QString(), QStringLiteral("—")},
      {QStringLiteral("—"), QStringLiteral("—")},
      {QStringLiteral("+15550102000"), QStringLiteral("+1 (555) 010-2000")},
      {QStringLiteral("15550102000"), QStringLiteral("+1 (555) 010-2000")},
      {QStringLiteral("5550102000"), QStringLiteral("+1 (555) 010-2000")},
      {QStringLiteral("(555) 010-2000"), QStringLiteral("+1 (555) 010-2000")},
      {QStringLiteral("+25550102000"), QStringLiteral("+25550102000")},
      {QStringLiteral("+445550102000"), QStringLiteral("+445550102000")},
      {QStringLiteral("ana@x.io"), QStringLiteral("ana@x.io")},
      {QStringLiteral("5550102"), QStringLiteral("5550102")},
      {QStringLiteral("+1 555 ٠١٠ 2000"), QStringLiteral("+1 555 ٠١٠ 2000")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppModel::prettyFrom(c.text), c.shown) << c.text.value_or(QStringLiteral("(none)")).toStdString();
}

// ---- The location change, with an agent running ----

// A stand-in agent: `run` waits for SIGTERM and notes whether the location's
// database was still there when it was told to stop; anything else fails.
constexpr const char* kWaitingAgent = R"(#!/bin/sh
[ "$1" = run ] || exit 1
here=$(dirname "$0")
trap 'if [ -e "$HOME/.tidewick/review.sqlite" ]; then echo present; else echo gone; fi >> "$here/stopped"; exit 0' TERM
while :; do sleep 0.02; done
)";

class LocationChangeTest : public RefreshTest {
 protected:
  LocationChangeTest() {
    // The agent script and a runtime that exits 0 are written into the bundle. owner_all makes
    // both executable so the agent can be started.
    const fs::path contents = fs::path(bundle().toStdString()) / "Contents";
    writeFile(contents / "MacOS/TidewickAgent", kWaitingAgent);
    writeFile(contents / "Resources/sendhelm-runtime/sendhelm", "#!/bin/sh\nexit 0\n");
    fs::permissions(contents / "MacOS/TidewickAgent", fs::perms::owner_all);
    fs::permissions(contents / "Resources/sendhelm-runtime/sendhelm", fs::perms::owner_all);
  }
  // Written by the script's TERM trap; it ends in "present" if review.sqlite still existed when
  // the agent was told to stop.
  fs::path stopped() const { return fs::path(bundle().toStdString()) / "Contents/MacOS/stopped"; }
  // The start-up's permission check starts the agent.
  AppModel& startWithAgent() {
    // With every permission granted, the start-up check starts the agent from the bundle.
    grantPermissions();
    return startRefreshed();
  }
};

TEST_F(LocationChangeTest, AnotherLocationStopsTheAgentBeforeItsDataGoes) {
  tidewick::Json reply = tidewick::Json::parse(kFullReply);
  reply["location_id"] = "loc-2";
  // Settings for loc-2 with mode inbound; after the change the model is expected to pick up this
  // mode.
  writeConversationSyncSettings(configFolder() / "conversation-sync.json",
                                {QStringLiteral("loc-2"), ConversationSyncMode::inbound, 5, std::nullopt});
  AppModel& app = startWithAgent();
  cloud.script("GET", kMe, Reply::json(reply.dump()));
  // On failure, lastError shows why the agent did not start.
  ASSERT_NE(access().agent(), nullptr) << app.lastError().toStdString();
  writeFile(configFolder() / "review.sqlite", "x");
  writeFile(configFolder() / "support.sqlite", "x");
  app.setPendingReviewCount(7);
  // Seeded counters and events, so the location change is seen to reset each of them.
  access().setUnreadable(2);
  access().setReceiptErrors(1);
  access().setSyncCountsUnavailable(true);
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{{QStringLiteral("send_unconfirmed"), 1, 2, 1, true, {}}});

  ASSERT_TRUE(refresh());
  EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc-2"));
  EXPECT_EQ(standardValues().at(QStringLiteral("lastLocationId")), PlistValue{QStringLiteral("loc-2")});
  EXPECT_EQ(app.conversationSyncMode(), ConversationSyncMode::inbound);
  EXPECT_EQ(app.pendingReviewCount(), 0);
  EXPECT_EQ(app.unreadableMessageCount(), std::nullopt);
  EXPECT_EQ(app.receiptReportErrorCount(), std::nullopt);
  EXPECT_EQ(access().diagnosticEvents(), std::nullopt);
  EXPECT_FALSE(app.syncCountsUnavailable());

  // The deletion happens after the agent has stopped, so the test waits for it instead of checking
  // at once.
  ASSERT_TRUE(spinUntil([this] { return !fs::exists(configFolder() / "review.sqlite"); }));
  EXPECT_FALSE(fs::exists(configFolder() / "support.sqlite"));
  // The agent had the database when it was told to stop, and ended before it went.
  EXPECT_EQ(readFile(stopped()), "present\n");
}

TEST_F(LocationChangeTest, TheSameOrAFirstLocationKeepsTheLocalData) {
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "first location" : "same location");
    // With no stored location, loc-1 is a first location rather than a change.
    if (first) standardValues().erase(QStringLiteral("lastLocationId"));
    writeConversationSyncSettings(configFolder() / "conversation-sync.json",
                                  {QStringLiteral("loc-1"), ConversationSyncMode::both, 5, std::nullopt});
    AppModel& app = startWithAgent();
    cloud.script("GET", kMe, Reply::json(kFullReply));
    ASSERT_NE(access().agent(), nullptr);
    writeFile(configFolder() / "review.sqlite", "x");
    app.setPendingReviewCount(7);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(app.lastLocationId(), QStringLiteral("loc-1"));
    EXPECT_EQ(standardValues().at(QStringLiteral("lastLocationId")), PlistValue{QStringLiteral("loc-1")});
    EXPECT_EQ(app.conversationSyncMode(), ConversationSyncMode::both);
    EXPECT_EQ(app.pendingReviewCount(), 7);
    // A timed wait that gives any asynchronous deletion or agent stop the chance to happen before
    // the checks below.
    spinUntil([] { return false; }, 300ms);
    EXPECT_TRUE(fs::exists(configFolder() / "review.sqlite"));
    EXPECT_NE(access().agent(), nullptr);
    // No stopped file means the agent never received SIGTERM.
    EXPECT_FALSE(fs::exists(stopped()));
  }
}

}  // namespace
