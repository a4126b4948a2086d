/*
 * Tests the value types behind the Messages Settings sender. Each Failure kind has a fixed user
 * text, and only a menuAction failure carries a code into its text and its equality. A
 * SettingsSenderObservation keeps the latest read result with its stamp and the last successful
 * address. An address counts as current for 120000 ms after its read, and another passive read is
 * held off for 60000 ms. A stamp later than now, or an age outside the 64-bit range, counts as
 * stale.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "app/model/messages_setup/settings_sender.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using MessagesSettingsSender::Failure;
using Kind = MessagesSettingsSender::Failure::Kind;

// An arbitrary base time in milliseconds. kMin and kMax push the age calculation to both ends of
// the 64-bit range.
constexpr std::int64_t kT = 1'741'970'460'000;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

const QString kAddress = QStringLiteral("+14155550123");

// A menuAction text appends its signed code after "MSG-MENU-", so a negative code gives a double
// hyphen: -25212 becomes "MSG-MENU--25212". The int32 minimum prints in full.
TEST(SettingsSenderFailure, MessagesAreTheUserTexts) {
  struct Case {
    Failure failure;
    const char16_t* message;
  };
  const Case cases[] = {
      {Failure::menuAction(-25212), u"Couldn't open the address menu in Messages. Support code: MSG-MENU--25212."},
      {Failure::menuAction(7), u"Couldn't open the address menu in Messages. Support code: MSG-MENU-7."},
      {Failure::menuAction(std::numeric_limits<std::int32_t>::min()),
       u"Couldn't open the address menu in Messages. Support code: MSG-MENU--2147483648."},
      {{Kind::permission},
       u"In Privacy & Security, allow Tidewick under Accessibility or Device Control and Data Access, then try again."},
      {{Kind::settings}, u"Open Messages \u2192 Settings \u2192 iMessage, then try again."},
      {{Kind::settingsMenu}, u"Couldn't open Messages Settings. Support code: MSG-SET-01."},
      {{Kind::settingsTab}, u"Couldn't open the iMessage settings tab. Support code: MSG-SET-02."},
      {{Kind::sender}, u"Couldn't read the selected sender in Messages Settings."},
      {{Kind::options}, u"Couldn't read the available addresses in Messages Settings."},
      {{Kind::selection}, u"Couldn't select that address in Messages Settings. Check the setting before sending."},
      {{Kind::verification},
       u"Couldn't verify the change. Check Messages \u2192 Settings \u2192 iMessage before sending."},
      {{Kind::menuDismissal},
       u"Couldn't close the address menu in Messages. Check Messages Settings before trying again."},
      {{Kind::menuContents}, u"Couldn't read the address menu in Messages. Support code: MSG-MENU-01."},
  };
  // Checks every case against its fixed text, and that no text contains the typographic
  // apostrophe.
  for (const Case& c : cases) {
    const QString message = c.failure.message();
    EXPECT_EQ(message, QString::fromUtf16(c.message));
    // These texts use the straight apostrophe, never the typographic one.
    EXPECT_FALSE(message.contains(QChar(0x2019))) << message.toStdString();
  }
}

// Two failures are equal when their kinds match. The code counts only for menuAction, so
// {permission, 3} equals {permission, 4}, but menuAction(-25212) differs from menuAction(-25204).
TEST(SettingsSenderFailure, EqualityComparesTheCodeOfMenuActionOnly) {
  struct Case {
    Failure a;
    Failure b;
    bool equal;
  };
  const Case cases[] = {
      {Failure::menuAction(-25212), Failure::menuAction(-25212), true},
      {Failure::menuAction(-25212), Failure::menuAction(-25204), false},
      {Failure::menuAction(0), {Kind::permission}, false},
      {{Kind::permission}, {Kind::permission}, true},
      {{Kind::permission, 3}, {Kind::permission, 4}, true},
      {{Kind::settings}, {Kind::settingsTab}, false},
      {{Kind::options}, {Kind::selection}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.message().toStdString() << " | " << c.b.message().toStdString();
    // Checks the reverse order too, so equality is symmetric in every case.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// The second argument of needsPassiveRead is true when no account file names the sender. An empty
// observation has no address at any time and is due exactly when that flag is true.
TEST(SettingsSenderObservation, EmptyObservationHasNoAddressAndIsDueOnlyWithoutAnAccountSender) {
  const SettingsSenderObservation empty;
  EXPECT_FALSE(empty.result.has_value());
  EXPECT_EQ(empty.checkedAt, 0);
  EXPECT_FALSE(empty.lastSelection.has_value());
  // This includes time 0, which equals the empty checkedAt, so the zero stamp is not treated as a
  // read.
  for (const std::int64_t at : {kMin, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, kT, kMax}) {
    EXPECT_EQ(empty.currentAddress(at), std::nullopt) << at;
    EXPECT_TRUE(empty.needsPassiveRead(at, true)) << at;
    EXPECT_FALSE(empty.needsPassiveRead(at, false)) << at;
  }
}

// An address is current when now minus the read stamp lies in [0, 120000). For example, a read at
// 0 is current at 119999 and stale at 120000. A read stamped after now is stale, and so is an age
// that overflows int64.
TEST(SettingsSenderObservation, AnAddressIsFreshForTwoMinutesFromItsRead) {
  struct Case {
    std::int64_t readAt;
    std::int64_t at;
    bool fresh;
  };
  const Case cases[] = {
      {kT, kT - 1, false},  // read stamped after now: the clock was set back
      {kT, kT, true},
      {kT, kT + 1, true},
      {kT, kT + 119'999, true},
      {kT, kT + 120'000, false},
      {kT, kT + 120'001, false},
      {0, 119'999, true},
      {0, 120'000, false},
      {-5, 0, true},
      // Ages past the 64-bit range are not fresh, in either direction.
      {kMin, kMax, false},
      {kMax, kMin, false},
      {kMax, kMax, true},
      {kMin, kMin + 119'999, true},
  };
  for (const Case& c : cases) {
    SettingsSenderObservation observation;
    observation.record(kAddress, c.readAt);
    const auto address = observation.currentAddress(c.at);
    if (c.fresh) {
      EXPECT_EQ(address, kAddress) << c.readAt << " at " << c.at;
    } else {
      EXPECT_EQ(address, std::nullopt) << c.readAt << " at " << c.at;
    }
  }
}

// A read of any outcome makes the next passive read not due while now minus the stamp lies in [0,
// 60000). The read is due again at 60000, and whenever the clock runs back or the age overflows.
TEST(SettingsSenderObservation, AReadOfEitherOutcomeHoldsOffTheNextForOneMinute) {
  struct Case {
    std::int64_t readAt;
    std::int64_t at;
    bool due;
  };
  const Case cases[] = {
      {kT, kT - 1, true},       {kT, kT, false},    {kT, kT + 59'999, false}, {kT, kT + 60'000, true},
      {kT, kT + 120'000, true}, {kMin, kMax, true}, {kMax, kMin, true},
  };
  // One success and two kinds of failure, to show that every outcome starts the same hold-off.
  const SenderReadResult outcomes[] = {kAddress, Failure{Kind::settings}, Failure::menuAction(-25212)};
  for (const SenderReadResult& outcome : outcomes) {
    for (const Case& c : cases) {
      SettingsSenderObservation observation;
      observation.record(outcome, c.readAt);
      EXPECT_EQ(observation.needsPassiveRead(c.at, true), c.due)
          << "outcome " << outcome.index() << ", read " << c.readAt << " at " << c.at;
      // An account file that names the sender makes a read never due.
      EXPECT_FALSE(observation.needsPassiveRead(c.at, false));
    }
  }
}

// The address read at kT would still be within its two minutes at kT + 1000, but the failure
// recorded then hides it. The result and checkedAt follow the latest read, while lastSelection
// keeps the success with its own stamp.
TEST(SettingsSenderObservation, AFailureHidesTheAddressButKeepsTheLastSelection) {
  SettingsSenderObservation observation;
  observation.record(kAddress, kT);
  observation.record(Failure{Kind::sender}, kT + 1'000);

  EXPECT_EQ(observation.currentAddress(kT + 1'000), std::nullopt);
  ASSERT_TRUE(observation.result.has_value());
  EXPECT_EQ(*observation.result, SenderReadResult(Failure{Kind::sender}));
  EXPECT_EQ(observation.checkedAt, kT + 1'000);
  ASSERT_TRUE(observation.lastSelection.has_value());
  EXPECT_EQ(observation.lastSelection->address, kAddress);
  EXPECT_EQ(observation.lastSelection->at, kT);
}

TEST(SettingsSenderObservation, AFailureAloneLeavesNoSelection) {
  SettingsSenderObservation observation;
  observation.record(Failure{Kind::permission}, kT);
  EXPECT_FALSE(observation.lastSelection.has_value());
  EXPECT_EQ(observation.currentAddress(kT), std::nullopt);
}

// The later success replaces the selection, and both windows restart from its stamp. The address
// is still current 119999 ms after the second read, which is 189999 ms after the first. A new read
// is still not due 59999 ms after the second read.
TEST(SettingsSenderObservation, TheLatestSuccessIsTheSelection) {
  const QString second = QStringLiteral("someone@example.com");
  SettingsSenderObservation observation;
  observation.record(kAddress, kT);
  observation.record(second, kT + 70'000);

  EXPECT_EQ(observation.currentAddress(kT + 70'000), second);
  ASSERT_TRUE(observation.lastSelection.has_value());
  EXPECT_EQ(*observation.lastSelection, (SettingsSenderObservation::Selection{second, kT + 70'000}));
  // The window counts from the latest read, not the first.
  EXPECT_EQ(observation.currentAddress(kT + 70'000 + 119'999), second);
  EXPECT_FALSE(observation.needsPassiveRead(kT + 70'000 + 59'999, true));
}

}  // namespace
