// The account on its own: what one reply tells the app and in which order,
// the one request at a time, and the saved account name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/model/account/account.hpp"
#include "app/tests/helpers/app_model_fakes.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using platform::FakeHttpsClient;
using platform::PlistValue;

// The path the account requests; https.answer matches replies to it.
const QString kMe = QStringLiteral("/v1/devices/me");

class AccountTest : public ::testing::Test, public AppModelFakes {
 protected:
  AccountTest() {
    // record(name) makes a slot that logs a fixed name, so signals without arguments appear in the
    // log in the order they were emitted.
    const auto record = [this](const char* name) { return [this, name] { log.push_back(name); }; };
    QObject::connect(&account, &Account::onlineReported,
                     [this](bool online) { log.push_back(online ? "online" : "offline"); });
    QObject::connect(&account, &Account::locationReported,
                     [this](const QString& id) { log.push_back("location " + id.toStdString()); });
    QObject::connect(&account, &Account::statusReported,
                     [this](const QString& text) { log.push_back("status " + text.toStdString()); });
    QObject::connect(&account, &Account::applied, record("applied"));
    QObject::connect(&account, &Account::unauthorized, record("unauthorized"));
    QObject::connect(&account, &Account::accountDetailsChanged, record("details"));
    QObject::connect(&account, &Account::fromNumberChanged, record("from"));
    QObject::connect(&account, &Account::accountNameChanged, record("account name"));
    QObject::connect(&account, &Account::userNameChanged, record("user name"));
    QObject::connect(&account, &Account::billingStatusChanged, record("billing"));
  }

  // Starts a refresh; the returned flag turns true when its `done` has run.
  std::shared_ptr<bool> refresh() {
    // The flag is shared between the test and the callback, so the test can read it after Account
    // runs the callback.
    auto done = std::make_shared<bool>(false);
    account.refresh(QStringLiteral("https://cloud.example"), [done] { *done = true; });
    return done;
  }
  std::map<QString, PlistValue>& saved() { return preferences.domains[platform::kPreferencesDomain]; }

  std::optional<QString> token = QStringLiteral("tok");
  // The status rule: a Messages problem wins over the fallback here.
  bool messagesProblem = false;
  // The token and messagesProblem are read through these lambdas at each call, so a test can
  // change them between refreshes without rebuilding the account.
  Account account{https, preferences, [this] { return token; },
                  [this](const QString& fallback) { return messagesProblem ? QStringLiteral("rule") : fallback; }};
  std::vector<std::string> log;
};

TEST_F(AccountTest, AUsableReplyIsAppliedInOrder) {
  const auto done = refresh();
  ASSERT_EQ(https.requests.size(), 1u);
  EXPECT_EQ(https.requests[0].url, QUrl(QStringLiteral("https://cloud.example/v1/devices/me")));
  EXPECT_EQ(https.requests[0].headers, (platform::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(https.requests[0].timeLimit, Account::kTimeLimit);
  ASSERT_TRUE(https.answer(kMe, FakeHttpsClient::reply(200, R"({"ok":true,"online":false,"from_e164":"15550102000",
      "account_name":"Acme","location_id":"loc-2","user_name":"Ada","billing_status":"pending"})")));
  EXPECT_TRUE(*done);
  // Shows the full order for one applied reply: the online state first, then the detail fields,
  // then the status text, and "applied" last.
  EXPECT_EQ(log, (std::vector<std::string>{"offline", "details", "from", "account name", "location loc-2", "user name",
                                           "billing", "status Mac is connecting…", "applied"}));
  // The from_e164 digits come back formatted with a plus, the country code and grouped digits.
  EXPECT_EQ(account.fromNumber(), QStringLiteral("+1 (555) 010-2000"));
  EXPECT_EQ(saved().at(Account::kLastAccountNameKey), PlistValue{QStringLiteral("Acme")});
}

TEST_F(AccountTest, EachOtherOutcomeSaysWhatItMeans) {
  struct Case {
    const char* name;
    platform::HttpResult result;
    bool messagesProblem;
    std::vector<std::string> log;  // after the fields were cleared
  };
  // In the no-answer and not-JSON cases the status comes before "offline". Once the JSON parses
  // but online is missing or not a boolean, "offline" comes first, and the Messages rule does not
  // replace the text.
  const Case cases[] = {
      {"no answer", platform::HttpResult{}, false, {"status Cannot reach Tidewick", "offline"}},
      {"no answer, Messages problem", platform::HttpResult{}, true, {"status rule", "offline"}},
      {"not JSON", FakeHttpsClient::reply(500, "<html>"), false, {"status Cannot reach Tidewick", "offline"}},
      {"online missing",
       FakeHttpsClient::reply(200, R"({"ok":true})"),
       true,
       {"offline", "status Connection status unavailable"}},
      {"online a string",
       FakeHttpsClient::reply(200, R"({"ok":true,"online":"true"})"),
       false,
       {"offline", "status Connection status unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good reply first sets the account name, so each case below shows that the name gets
    // cleared.
    account.refresh(QStringLiteral("https://cloud.example"), nullptr);
    ASSERT_TRUE(https.answer(kMe, FakeHttpsClient::reply(200, R"({"ok":true,"online":true,"account_name":"Acme"})")));
    messagesProblem = c.messagesProblem;
    log.clear();
    account.refresh(QStringLiteral("https://cloud.example"), nullptr);
    // In the first two cases the default HttpResult gives the no-answer outcome.
    ASSERT_TRUE(https.answer(kMe, c.result));
    // Every failing outcome first clears the details and the account name, before its own entries.
    std::vector<std::string> expected = {"details", "account name"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log, expected);
    EXPECT_EQ(account.accountName(), QString());
    messagesProblem = false;
  }
}

TEST_F(AccountTest, A401OnlyReportsTheRevokedToken) {
  account.refresh(QStringLiteral("https://cloud.example"), nullptr);
  ASSERT_TRUE(https.answer(kMe, FakeHttpsClient::reply(200, R"({"ok":true,"online":true,"account_name":"Acme"})")));
  log.clear();
  account.refresh(QStringLiteral("https://cloud.example"), nullptr);
  // A 401 emits only unauthorized, even with a usable body, and it keeps the name from the earlier
  // reply.
  ASSERT_TRUE(https.answer(kMe, FakeHttpsClient::reply(401, R"({"ok":true,"online":true})")));
  EXPECT_EQ(log, std::vector<std::string>{"unauthorized"});
  EXPECT_EQ(account.accountName(), QStringLiteral("Acme"));
}

TEST_F(AccountTest, CallsWhileTheRequestIsOutJoinItAndAStaleReplyChangesNothing) {
  const auto first = refresh();
  // A second refresh while the first is out sends nothing new, and both callbacks run on the one
  // reply.
  const auto second = refresh();
  EXPECT_EQ(https.requests.size(), 1u);
  // Changing the token before the reply arrives makes that reply stale: no signal fires and the
  // name stays empty.
  token = QStringLiteral("new");
  ASSERT_TRUE(https.answer(kMe, FakeHttpsClient::reply(200, R"({"ok":true,"online":true,"account_name":"Old"})")));
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(account.accountName(), QString());

  // The next refresh sends a fresh request carrying the new token.
  refresh();
  EXPECT_EQ(https.requests.size(), 2u);
  EXPECT_EQ(https.requests[1].headers, (platform::HttpHeaders{{"Authorization", "Bearer new"}}));
}

TEST_F(AccountTest, TheSavedNameStandsInUntilForgotten) {
  saved()[Account::kLastAccountNameKey] = PlistValue{QStringLiteral("Saved")};
  account.loadSavedName();
  EXPECT_EQ(account.accountName(), QStringLiteral("Saved"));
  // clearDetails empties the shown name but leaves the saved one; only forget removes it from the
  // preferences.
  account.clearDetails();
  EXPECT_EQ(account.accountName(), QString());
  EXPECT_TRUE(saved().contains(Account::kLastAccountNameKey));
  account.forget();
  EXPECT_FALSE(saved().contains(Account::kLastAccountNameKey));

  account.clearSendingNumber();
  // With no sending number, the from number reads as a dash.
  EXPECT_EQ(account.fromNumber(), QStringLiteral("—"));
}

}  // namespace
