// Login item and keep-awake on their own: the activity follows the choice and
// the pairing it is asked about, and each change is announced after its error line.
#include "app/model/settings/login_and_sleep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/platform/fakes/fake_keep_awake.hpp"
#include "app/platform/fakes/fake_login_item.hpp"
#include "app/platform/fakes/fake_preferences.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

// log records the three signals in the order they are emitted, with errors stored as their text.
class LoginAndSleepTest : public ::testing::Test {
 protected:
  LoginAndSleepTest() {
    QObject::connect(&switches, &LoginAndSleep::launchAtLoginChanged, [this] { log.push_back("login"); });
    QObject::connect(&switches, &LoginAndSleep::keepAwakeChanged, [this] { log.push_back("keep awake"); });
    QObject::connect(&switches, &LoginAndSleep::errorReported,
                     [this](const QString& text) { log.push_back("error " + text.toStdString()); });
  }

  platform::FakeLoginItem loginItem;
  platform::FakeKeepAwake keepAwake;
  platform::FakePreferences preferences;
  bool paired = false;
  // The lambda reads paired at each call, so each step sets the pairing before it asks.
  LoginAndSleep switches{loginItem, keepAwake, preferences, [this] { return paired; }};
  std::vector<std::string> log;
};

// An activity is held only while keep-awake is chosen and the app is paired.
TEST_F(LoginAndSleepTest, TheActivityHoldsExactlyWhileKeptAwakeAndPaired) {
  struct Step {
    const char* name;
    bool keepAwake;
    bool paired;
    int active;
  };
  const Step steps[] = {
      {"unpaired", true, false, 0},     {"paired", true, true, 1},  {"asked again", true, true, 1},
      {"switched off", false, true, 0}, {"back on", true, true, 1}, {"unpaired again", true, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    paired = step.paired;
    // setKeepAwake is called only when the choice actually changes. Otherwise updateSleepAssertion
    // re-checks the pairing, so every step re-evaluates under the new pairing.
    if (step.keepAwake != switches.keepAwake()) {
      switches.setKeepAwake(step.keepAwake);
    } else {
      switches.updateSleepAssertion();
    }
    EXPECT_EQ(keepAwake.active(), step.active);
  }
  // Two stretches were held, at "paired" and at "back on". "asked again" adds no new activity.
  EXPECT_EQ(keepAwake.reasons.size(), 2);  // one activity per stretch
  EXPECT_EQ(keepAwake.reasons.first(), LoginAndSleep::kSleepReason);
  // Only "switched off" and "back on" change the choice, so only they announce it. The stored
  // preference ends up true.
  EXPECT_EQ(log, (std::vector<std::string>{"keep awake", "keep awake"}));
  EXPECT_EQ(preferences.domains[platform::kPreferencesDomain].at(LoginAndSleep::kKeepAwakeKey),
            platform::PlistValue{true});

  // A second release must do no harm.
  switches.releaseSleepAssertion();
  switches.releaseSleepAssertion();
  paired = true;
  switches.updateSleepAssertion();
  EXPECT_EQ(keepAwake.active(), 1) << "a release is not a choice: the next update holds again";
}

TEST_F(LoginAndSleepTest, ALoginItemChangeReportsItsErrorLineBeforeItsNewState) {
  // The expected log reads as follows. A failed register reports only the error. A success clears
  // the line and then announces. A repeated register announces no new state. A failed unregister
  // reports the error and leaves launchAtLogin true.
  loginItem.registerFails = true;
  switches.setLaunchAtLogin(true);
  loginItem.registerFails = false;
  switches.setLaunchAtLogin(true);
  switches.setLaunchAtLogin(true);  // registered again: nothing new
  loginItem.unregisterFails = true;
  switches.setLaunchAtLogin(false);
  const std::string failed = "error " + LoginAndSleep::kLoginItemFailed.toStdString();
  EXPECT_EQ(log, (std::vector<std::string>{failed, "error ", "login", "error ", failed}));
  EXPECT_TRUE(switches.launchAtLogin());
}

// Loading takes the login item's state and the stored choice with no signals, and starts no
// activity on its own.
TEST_F(LoginAndSleepTest, TheLoadTakesTheItemAndTheStoredChoiceWithoutAnnouncingThem) {
  loginItem.isEnabled = true;
  preferences.domains[platform::kPreferencesDomain][LoginAndSleep::kKeepAwakeKey] = platform::PlistValue{false};
  switches.load();
  EXPECT_TRUE(switches.launchAtLogin());
  EXPECT_FALSE(switches.keepAwake());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(keepAwake.active(), 0) << "loading holds nothing by itself";
}

}  // namespace
