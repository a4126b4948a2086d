// Pairing on its own: the one pairing state through every step, the order of
// what it asks of the app, and the combinations of its parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/model/pairing/pairing.hpp"
#include "app/tests/helpers/app_model_fakes.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace std::chrono_literals;
using platform::FakeHttpsClient;

const QString kPair = QStringLiteral("/v1/devices/pair");

// underWay, requestOut, successShown, successCount, codeFromLink
PairingState state(bool underWay, bool requestOut, bool successShown, int successCount = 0, bool fromLink = false) {
  return {underWay, requestOut, successShown, successCount, fromLink};
}

std::string describe(const PairingState& s) {
  return std::string(s.underWay ? "U" : "-") + (s.requestOut ? "R" : "-") + (s.successShown ? "S" : "-") +
         std::to_string(s.successCount) + (s.codeFromLink ? "L" : "-");
}

class PairingStateTest : public ::testing::Test, public AppModelFakes {
 protected:
  PairingStateTest() {
    computerName.name = QStringLiteral("Front Desk Mac");
    const auto record = [this](const char* name) { return [this, name] { log.push_back(name); }; };
    QObject::connect(&pairing, &Pairing::stateChanged, [this] {
      states.push_back(pairing.state());
      log.push_back("state " + describe(pairing.state()));
    });
    QObject::connect(&pairing, &Pairing::codeChanged, record("code"));
    QObject::connect(&pairing, &Pairing::errorReported,
                     [this](const QString& text) { log.push_back("error " + text.toStdString()); });
    QObject::connect(&pairing, &Pairing::statusReported,
                     [this](const QString& text) { log.push_back("status " + text.toStdString()); });
    QObject::connect(&pairing, &Pairing::panelRequested, record("panel"));
    QObject::connect(&pairing, &Pairing::setupPageRequested, record("setup page"));
    QObject::connect(&pairing, &Pairing::activationRequested, record("activate"));
    QObject::connect(&pairing, &Pairing::succeeded, record("succeeded"));
    QObject::connect(&pairing, &Pairing::successEnded, record("success ended"));
  }

  // Starts a Pair with `code` and says whether its `done` has run.
  bool pair(const QString& code) {
    pairing.setCode(code);
    bool done = false;
    pairing.pair(QStringLiteral("https://cloud.example"), [&done] { done = true; });
    return done;
  }
  bool answer(int status, const char* body) { return https.answer(kPair, FakeHttpsClient::reply(status, body)); }

  // The service's token as the app took it; `adopted` is the app's answer.
  std::vector<QString> adoptedTokens;
  bool adopted = true;
  Pairing pairing{clock, https, computerName,
                  [this](const QString& token, const std::optional<QString>&, std::function<void(bool)> then) {
                    adoptedTokens.push_back(token);
                    then(adopted);
                  }};
  std::vector<PairingState> states;
  std::vector<std::string> log;
};

TEST_F(PairingStateTest, ASuccessfulPairingStepsThroughOneStateWithOneSignalEach) {
  EXPECT_FALSE(pair(QStringLiteral("12 34")));
  ASSERT_EQ(https.requests.size(), 1u);
  EXPECT_EQ(tidewick::Json::parse(https.requests[0].body.toStdString()),
            tidewick::Json::parse(R"({"code":"1234","label":"Front Desk Mac"})"));
  ASSERT_TRUE(answer(200, R"({"ok":true,"token":"tok"})"));
  EXPECT_EQ(adoptedTokens, std::vector<QString>{QStringLiteral("tok")});
  clock.advance(Pairing::kSuccessShown);

  const std::vector<PairingState> expected = {state(true, false, false), state(true, true, false),
                                              state(false, false, true, 1), state(false, false, false, 1)};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(log, (std::vector<std::string>{"code", "error ", "state U--0-", "status Pairing…", "panel", "state UR-0-",
                                           "code", "error ", "state --S1-", "status Connecting…", "succeeded",
                                           "state ---1-", "success ended"}));
  EXPECT_TRUE(pairing.code().isEmpty());
}

// The combinations the separate flags of earlier builds could take, each
// reached the way a user reaches it.
TEST_F(PairingStateTest, ThePartsOfTheStateAreIndependent) {
  // A Pair with an emptied code while the first request is out: no longer
  // shown as pairing, but the request still finishes the attempt.
  pair(QStringLiteral("1234"));
  EXPECT_TRUE(pair(QString()));
  EXPECT_EQ(pairing.state(), state(false, true, false));
  EXPECT_EQ(log.back(), "setup page");
  ASSERT_TRUE(answer(400, R"({"ok":false,"error":"bad_code"})"));
  EXPECT_EQ(pairing.state(), state(false, false, false));

  // A Pair during the success banner is under way beside it, and a failure
  // then leaves it under way, past the banner's end.
  pair(QStringLiteral("1234"));
  ASSERT_TRUE(answer(200, R"({"ok":true,"token":"tok"})"));
  EXPECT_EQ(pairing.state(), state(false, false, true, 1));
  EXPECT_FALSE(pair(QStringLiteral("5678")));
  EXPECT_EQ(pairing.state(), state(true, true, true, 1));
  ASSERT_TRUE(answer(500, R"({"ok":false})"));
  EXPECT_EQ(pairing.state(), state(true, false, true, 1));
  clock.advance(Pairing::kSuccessShown);
  EXPECT_EQ(pairing.state(), state(true, false, false, 1));
}

TEST_F(PairingStateTest, ARefusedTokenEndsTheAttemptWithTheKeychainText) {
  adopted = false;
  pair(QStringLiteral("1234"));
  log.clear();
  ASSERT_TRUE(answer(200, R"({"ok":true,"token":"tok"})"));
  EXPECT_EQ(adoptedTokens.size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"error Tidewick could not store the connection securely.", "state ---0-"}));
  EXPECT_EQ(pairing.code(), QStringLiteral("1234"));
}

TEST_F(PairingStateTest, ALinksCodeIsMarkedUntilTheUserChangesItOrPairs) {
  pairing.fillFromLink(QStringLiteral("4821"));
  EXPECT_EQ(log, (std::vector<std::string>{"code", "activate", "state ---0L", "panel"}));
  pairing.setCode(QStringLiteral("4821"));
  EXPECT_TRUE(pairing.state().codeFromLink);
  pairing.setCode(QStringLiteral("4822"));
  EXPECT_FALSE(pairing.state().codeFromLink);

  pairing.fillFromLink(QStringLiteral("4821"));
  pairing.clearCode();
  EXPECT_TRUE(pairing.state().codeFromLink);  // unpairing empties the form only
  pairing.fillFromLink(QStringLiteral("4821"));
  pair(QStringLiteral("4821"));
  EXPECT_FALSE(pairing.state().codeFromLink);

  // A link without a code activates the app and shows no panel.
  log.clear();
  pairing.fillFromLink(QString());
  EXPECT_EQ(log, (std::vector<std::string>{"code", "activate"}));
}

TEST(PairingLink, ReadsTheFirstExactItemsWithoutWhitespace) {
  struct Case {
    const char* url;
    const char* cloud;
    const char* code;
  };
  const Case cases[] = {
      {"tidewick://pair?code=12%2034&cloud=https://a.example", "https://a.example", "1234"},
      {"tidewick://pair?Code=1&code=2&code=3", "", "2"},
      {"tidewick://pair?cloud=&code=%0A9%09", "", "9"},
      {"tidewick://pair", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const PairingLink link = PairingLink::read(QUrl(QString::fromUtf8(c.url)));
    EXPECT_EQ(link.cloud, QString::fromUtf8(c.cloud));
    EXPECT_EQ(link.code, QString::fromUtf8(c.code));
  }
}

}  // namespace
