// The sender picker in each state, drawn offscreen, driven by the answers the
// test gives to the model's listing and selection in Messages Settings.
#include "app/ui/messages_setup/messages_sender_picker.hpp"

#include <gtest/gtest.h>

#include <QLabel>

#include <memory>
#include <vector>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/brand/brand.hpp"

namespace {

using namespace app_model_test;
using namespace view_test;
using MessagesSettingsSender::Failure;
using MessagesSettingsSender::Options;
using Kind = MessagesSettingsSender::Failure::Kind;

// The addresses mix a plain number, an email and a formatted number, and the rows must show each
// as given.
const QString kSender = QStringLiteral("+14155550123");
const QString kOther = QStringLiteral("someone@example.com");
const QString kThird = QStringLiteral("+1 (415) 555-0199");
const QString kReading = QStringLiteral("Reading Messages settings\u2026");
const QString kReload = QStringLiteral("Reload addresses");
const QString kUpdated = QStringLiteral("Default updated for new conversations.");
const QString kVerification =
    QStringLiteral("Couldn't verify the change. Check Messages \u2192 Settings \u2192 iMessage before sending.");

Options options(const QString& selected, const std::vector<QString>& addresses) {
  // Options::make returns a variant, and std::get throws std::bad_variant_access if it holds a
  // failure, which fails the test.
  return std::get<Options>(Options::make(selected, addresses));
}

// A row of the list as the user sees it.
struct Row {
  QString address;
  QString symbol;
  bool enabled;
  // Rows compare field by field so whole lists can be checked at once.
  friend bool operator==(const Row&, const Row&) = default;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.address.toStdString() << " " << row.symbol.toStdString() << (row.enabled ? "" : " (disabled)");
}

class MessagesSenderPickerTest : public AppModelFixture {
 protected:
  // The fixture is started before any picker exists, so the picker is built against a ready model.
  MessagesSenderPickerTest() { start(); }

  MessagesSenderPicker& picker() {
    // The picker is created on first use. Its refresh callback only counts calls, which tests
    // compare with the number of finished runs.
    if (!picker_) picker_ = std::make_unique<MessagesSenderPicker>(model(), [this] { ++refreshes; });
    return *picker_;
  }
  // Puts the picker on screen, which starts its first load.
  MessagesSenderPicker& shownPicker() {
    draw(picker());
    return *picker_;
  }
  // Destroys the picker while any request to the model may still be waiting for an answer.
  void closePicker() { picker_.reset(); }

  void answerListing(const MessagesSettingsSender::OptionsResult& result) {
    ASSERT_FALSE(senderListings.empty());
    // The most recent listing request is answered, then pending events are run so the picker
    // applies the result before checks.
    auto done = senderListings.back();
    done(result);
    QApplication::processEvents();
  }
  void answerSelection(const SenderReadResult& result) {
    ASSERT_FALSE(senderSelections.empty());
    // Each selection request holds the requested address first and its completion callback second.
    auto done = senderSelections.back().second;
    done(result);
    QApplication::processEvents();
  }

  std::vector<Row> rows() const {
    std::vector<Row> found;
    for (auto* row : visibleButtons(*picker_)) {
      if (row->text() == kReload) continue;
      // The symbol is inferred from the "Selected" accessible description, not read from the drawn
      // image.
      const bool selected = row->accessibleDescription() == QStringLiteral("Selected");
      found.push_back({row->text(), selected ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
                       row->isEnabled()});
    }
    return found;
  }
  bool shows(const QString& text) const { return label(*picker_, text) != nullptr; }
  std::optional<QString> errorText() const {
    for (auto* text : picker_->findChildren<QLabel*>()) {
      // The error is the only visible label whose text can be selected with the mouse.
      if (text->isVisibleTo(picker_.get()) && text->textInteractionFlags().testFlag(Qt::TextSelectableByMouse)) {
        return text->text();
      }
    }
    return std::nullopt;
  }
  bool reloadEnabled() const { return button(*picker_, kReload)->isEnabled(); }
  void press(const QString& address) {
    for (auto* row : visibleButtons(*picker_)) {
      // The first visible button with this exact text is clicked. The Reload button could match
      // too if given its text.
      if (row->text() == address) return row->click();
    }
    ADD_FAILURE() << "no row " << address.toStdString();
  }

  int refreshes = 0;

 private:
  std::unique_ptr<MessagesSenderPicker> picker_;
};

TEST_F(MessagesSenderPickerTest, NewShowsTheTextsAndReloadOnly) {
  MessagesSenderPicker& p = picker();
  p.adjustSize();
  EXPECT_FALSE(p.busy());
  EXPECT_TRUE(shows(QStringLiteral("New conversations from")));
  EXPECT_TRUE(shows(
      QStringLiteral("Choose the default number or email address for new conversations in Messages on this Mac.")));
  EXPECT_TRUE(shows(QStringLiteral("Existing conversations keep the number or email address used to start them.")));
  EXPECT_FALSE(shows(kReading));
  EXPECT_EQ(buttonTexts(p), std::vector<QString>{kReload});
  EXPECT_TRUE(reloadEnabled());
  // Building the picker without showing it requests nothing. Loading starts only when it is shown.
  EXPECT_TRUE(senderListings.empty());
  EXPECT_EQ(p.width(), 400);
}

TEST_F(MessagesSenderPickerTest, OpeningLoadsTheAddressesAndMarksTheOneInUse) {
  MessagesSenderPicker& p = shownPicker();
  // Running: the progress line, nothing to press.
  ASSERT_EQ(senderListings.size(), 1u);
  EXPECT_TRUE(senderSelections.empty());
  EXPECT_TRUE(p.busy());
  EXPECT_TRUE(shows(kReading));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(reloadEnabled());
  EXPECT_EQ(refreshes, 0);

  // The listing's selected address becomes the checked row, which is disabled because picking it
  // again would change nothing.
  answerListing(options(kOther, {kSender, kOther, kThird}));
  EXPECT_FALSE(p.busy());
  EXPECT_FALSE(shows(kReading));
  EXPECT_EQ(rows(), (std::vector<Row>{{kSender, QStringLiteral("circle"), true},
                                      {kOther, QStringLiteral("checkmark.circle.fill"), false},
                                      {kThird, QStringLiteral("circle"), true}}));
  EXPECT_FALSE(shows(kUpdated));
  EXPECT_EQ(errorText(), std::nullopt);
  EXPECT_TRUE(reloadEnabled());
  EXPECT_EQ(refreshes, 1);
}

TEST_F(MessagesSenderPickerTest, PickingAnotherAddressChangesItAndReadsItBack) {
  shownPicker();
  answerListing(options(kSender, {kSender, kOther}));
  press(kOther);
  // The list goes while the change runs.
  ASSERT_EQ(senderSelections.size(), 1u);
  // The selection request carries the pressed address. No new listing is asked for until the
  // selection answers.
  EXPECT_EQ(senderSelections[0].first, kOther);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(shows(kReading));
  EXPECT_EQ(senderListings.size(), 1u);

  answerSelection(kOther);
  // A successful selection triggers a second listing to confirm what Messages now has.
  ASSERT_EQ(senderListings.size(), 2u) << "the change is read back";
  EXPECT_TRUE(shows(kReading));
  answerListing(options(kOther, {kSender, kOther}));
  EXPECT_EQ(rows(), (std::vector<Row>{{kSender, QStringLiteral("circle"), true},
                                      {kOther, QStringLiteral("checkmark.circle.fill"), false}}));
  // The confirmation shows only because the read-back's selected address matches the one
  // requested.
  EXPECT_TRUE(shows(kUpdated));
  EXPECT_TRUE(picker().changed());
  EXPECT_EQ(refreshes, 2);
  EXPECT_TRUE(picker().isVisible()) << "the picker stays open";

  // Reloading drops the confirmation line.
  button(picker(), kReload)->click();
  EXPECT_FALSE(shows(kUpdated));
  answerListing(options(kOther, {kSender, kOther}));
  EXPECT_FALSE(shows(kUpdated));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(refreshes, 3);
}

TEST_F(MessagesSenderPickerTest, EachWayARunFails) {
  struct Case {
    const char* name;
    std::optional<SenderReadResult> selection;  // none: the first load fails
    std::optional<MessagesSettingsSender::OptionsResult> listing;
    QString error;
    std::size_t listings;  // requested in all
  };
  // Each case fails at a different step: the first listing, the selection, or the read-back. The
  // expected listing count shows whether the read-back was ever asked for.
  const Failure contents{Kind::menuContents};
  const Case cases[] = {
      {"the first load fails", std::nullopt, MessagesSettingsSender::OptionsResult(contents),
       QStringLiteral("Couldn't read the address menu in Messages. Support code: MSG-MENU-01."), 1},
      {"the selection fails: no read-back", SenderReadResult(Failure::menuAction(-25212)), std::nullopt,
       QStringLiteral("Couldn't open the address menu in Messages. Support code: MSG-MENU--25212."), 1},
      {"the read-back shows another address", SenderReadResult(kOther),
       MessagesSettingsSender::OptionsResult(options(kSender, {kSender, kOther})), kVerification, 2},
      {"the read-back fails", SenderReadResult(kOther), MessagesSettingsSender::OptionsResult(Failure{Kind::settings}),
       QStringLiteral("Open Messages \u2192 Settings \u2192 iMessage, then try again."), 2},
  };
  for (const Case& c : cases) {
    // The shared request lists and counters are cleared, and a fresh picker is shown, so each case
    // starts from a single first load.
    senderListings.clear();
    senderSelections.clear();
    refreshes = 0;
    closePicker();
    shownPicker();
    if (c.selection) {
      answerListing(options(kSender, {kSender, kOther}));
      press(kOther);
      answerSelection(*c.selection);
    }
    if (c.listing) answerListing(*c.listing);
    EXPECT_EQ(senderListings.size(), c.listings) << c.name;
    EXPECT_FALSE(picker().busy()) << c.name;
    EXPECT_EQ(errorText(), std::optional<QString>(c.error)) << c.name;
    EXPECT_TRUE(rows().empty()) << c.name << ": the list stays hidden";
    EXPECT_FALSE(shows(kUpdated)) << c.name;
    EXPECT_FALSE(picker().changed()) << c.name;
    EXPECT_TRUE(reloadEnabled()) << c.name;
    // The first load always finishes. A case that reaches a selection also finishes a second run.
    EXPECT_EQ(refreshes, c.selection ? 2 : 1) << c.name;
  }
}

TEST_F(MessagesSenderPickerTest, TheErrorIsRedAndReloadRetries) {
  shownPicker();
  answerListing(MessagesSettingsSender::OptionsResult(Failure{Kind::settingsTab}));
  QLabel* error = label(picker(), QStringLiteral("Couldn't open the iMessage settings tab. Support code: MSG-SET-02."));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->palette().color(QPalette::WindowText), kSystemRed.resolve());
  button(picker(), kReload)->click();
  // Reload hides the error straight away and asks for a new listing.
  EXPECT_EQ(errorText(), std::nullopt);
  EXPECT_EQ(senderListings.size(), 2u);
  answerListing(options(kSender, {kSender}));
  EXPECT_EQ(rows(), (std::vector<Row>{{kSender, QStringLiteral("checkmark.circle.fill"), false}}));
}

TEST_F(MessagesSenderPickerTest, ARunInProgressIsNotStartedAgain) {
  MessagesSenderPicker& p = shownPicker();
  // Hiding and showing the picker while a load is running must not start a second request.
  p.hide();
  p.show();
  QApplication::processEvents();
  EXPECT_EQ(senderListings.size(), 1u);
  EXPECT_FALSE(reloadEnabled());
  answerListing(options(kSender, {kSender}));
  EXPECT_EQ(refreshes, 1);
  // Shown again later: a new load.
  p.hide();
  p.show();
  QApplication::processEvents();
  EXPECT_EQ(senderListings.size(), 2u);
}

TEST_F(MessagesSenderPickerTest, ARunOutlivesItsPicker) {
  shownPicker();
  // The picker is gone before the listing is answered. The answer must still reach the refresh
  // callback and not touch the destroyed widget.
  closePicker();
  answerListing(options(kSender, {kSender}));
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
