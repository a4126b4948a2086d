/*
 * Tests the settings window by driving the shared app model and reading back what the window
 * shows. SettingsFixture builds the window over the model, with a transcription agent, a command
 * runner, an alert, an image HTTPS client and a swappable updater. Every test follows the same
 * order: window() pairs or not, starts the model and applies an account reply. The test then
 * changes model fields, through setters or access() with announce() for fields that send no
 * signal. Next settle() runs the event loop and deletes closed dialogs. Last, texts() reads the
 * shown section in screen order. The tests are grouped by section: the window, Preferences,
 * Connection, Account and Help & Support.
 */
#include "app/ui/settings/tidewick_settings.hpp"

#include <QAbstractItemView>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/model/transcription/transcription_settings.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/transcription_agent.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/settings/account_image.hpp"

namespace {

using namespace app_model_test;
using namespace view_test;
using D = DiskReadStatus;
using A = MessagesAutomation;
using Texts = std::vector<std::string>;

// The one location id used in every account reply. It appears in location_id, in the conversations
// URL and in the expected marketplace link.
const QString kLocation = QStringLiteral("abcdefghij0123456789");

// The account reply of a connected location, with `extra` members on top.
tidewick::Json accountReply(const tidewick::Json& extra = tidewick::Json::object()) {
  tidewick::Json reply = {
      {"online", true},
      {"location_id", kLocation.toStdString()},
      {"account_name", "Harbor Dental"},
      {"conversations_url",
       "https://app.example.com/v2/location/" + kLocation.toStdString() + "/conversations/conversations"},
  };
  reply.update(extra);
  return reply;
}

class SettingsFixture : public AppModelFixture {
 protected:
  // Destroys the window before the base fixture tears down the model, clock, updater and workspace
  // that the window was built on.
  ~SettingsFixture() override { view_.reset(); }

  // The window on a model that is paired (with `reply` as its account) or not.
  TidewickSettings& window(bool paired, const std::optional<tidewick::Json>& reply = std::nullopt) {
    // Closing first makes each row of a table test start with no window, so no widgets or alerts
    // carry over from the previous row.
    closeWindow();  // a table's next case starts anew
    // The keychain token has to exist before start(), which is when the model decides whether it
    // is paired.
    if (paired) keychainToken(DeviceCredentials::keychainService, QStringLiteral("device-token-1"));
    start();
    // The reply is applied after start() so it lands on the running model. Without a reply, a
    // paired model has no account details, which is the notice case in the Account tests.
    if (reply) access().applyAccountReply(*reply);
    return show();
  }
  TidewickSettings& show() {
    // The callback only counts calls to the permissions window. shownUpdater, when set by a
    // support case, replaces the fixture's updater for this window.
    view_ = std::make_unique<TidewickSettings>(
        model(), clock, [this] { ++permissionsShown; }, transcription, shownUpdater ? *shownUpdater : updater, images,
        workspace);
    view_->show();
    settle();
    return *view_;
  }
  static void settle() {
    // processEvents() does not run deleteLater() at top level, so deferred deletes are sent
    // explicitly. This is why a dismissed alert reads back as nullptr straight after settle().
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  TidewickSettings& view() { return *view_; }
  void closeWindow() { view_.reset(); }
  // The check start() queues is not what these tests look at.
  static void dropLaunchCheck(AutoUpdate& updater) { QCoreApplication::removePostedEvents(&updater, QEvent::MetaCall); }
  QWidget& section() const { return *view_->scrollArea().widget(); }
  // Sends the change signals of fields a test set without them.
  void announce(std::initializer_list<void (AppModel::*)()> signals) {
    for (const auto signal : signals) Q_EMIT(model().*signal)();
  }

  // What the shown section says, top to bottom, left to right.
  Texts texts() const {
    std::vector<QWidget*> shown;
    for (auto* label : section().findChildren<QLabel*>()) {
      if (label->isVisibleTo(&section()) && !label->text().isEmpty()) shown.push_back(label);
    }
    for (auto* button : section().findChildren<QAbstractButton*>()) {
      if (button->isVisibleTo(&section()) && !button->text().isEmpty()) shown.push_back(button);
    }
    // A stable sort keeps labels ahead of buttons that sit at the same point, because labels were
    // pushed first.
    std::stable_sort(shown.begin(), shown.end(), [this](const QWidget* a, const QWidget* b) {
      const QPoint pa = a->mapTo(&section(), QPoint()), pb = b->mapTo(&section(), QPoint());
      return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    Texts out;
    for (const QWidget* widget : shown) {
      // A widget is either a QLabel or a QAbstractButton, never both, so each shown widget adds
      // exactly one entry.
      if (const auto* label = qobject_cast<const QLabel*>(widget)) out.push_back(label->text().toStdString());
      if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        out.push_back(button->text().toStdString());
    }
    return out;
  }
  // Matches a whole entry only: a text that is merely part of a longer label does not count.
  bool says(const QString& text) const {
    const Texts all = texts();
    return std::find(all.begin(), all.end(), text.toStdString()) != all.end();
  }
  QAbstractButton* sectionButton(const QString& text) const { return button(section(), text); }
  template <class W>
  W* control(const QString& text) const {
    for (auto* widget : section().findChildren<W*>()) {
      if (widget->isVisibleTo(&section()) && (widget->text() == text)) return widget;
    }
    return nullptr;
  }
  // Combo boxes are found by accessible name, since their shown text changes with the current
  // choice.
  QComboBox* menu(const QString& name) const {
    for (auto* box : section().findChildren<QComboBox*>()) {
      if (box->isVisibleTo(&section()) && box->accessibleName() == name) return box;
    }
    return nullptr;
  }
  // Hidden tabs are skipped, so unpaired windows list three sections. The doubled "&&" in a tab
  // title, which Qt shows as one "&", is undone so "Help & Support" compares as written.
  Texts offeredSections() const {
    Texts out;
    const QTabBar& picker = view_->sectionPicker();
    for (int i = 0; i < picker.count(); ++i) {
      if (picker.isTabVisible(i))
        out.push_back(picker.tabText(i).replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString());
    }
    return out;
  }
  void settleTranscription() {
    // A failing ASSERT here only leaves this helper; the calling test carries on.
    ASSERT_TRUE(spinUntil([this] { return !transcription.busy(); }));
    settle();
  }

  // Declared before runner and transcription: members initialise in declaration order, and both of
  // those are built from the bundle this agent sets up.
  TranscriptionAgent agent{fs::path(bundle().toStdString())};
  ReviewCommandRunner runner{bundle(), QProcessEnvironment::systemEnvironment(), clock, processes};
  platform::FakeModalAlert alert;
  TranscriptionSettings transcription{runner, alert};
  platform::FakeHttpsClient images;
  int permissionsShown = 0;
  // Owns the updater a support case builds; shownUpdater points at it so show() uses it instead of
  // the fixture's updater. A null shownUpdater means the fixture's own updater.
  std::unique_ptr<AutoUpdate> caseUpdater;
  AutoUpdate* shownUpdater = nullptr;

 private:
  std::unique_ptr<TidewickSettings> view_;
};

// ---- The window ----

class TidewickSettingsTest : public SettingsFixture {};

// Unpaired windows have no Account tab and no status dot. They also open at a fixed 470 by 530
// size.
TEST_F(TidewickSettingsTest, UnpairedOffersThreeSectionsAndNoDot) {
  TidewickSettings& settings = window(false);
  EXPECT_EQ(offeredSections(), (Texts{"Connection", "Preferences", "Help & Support"}));
  EXPECT_EQ(settings.header().indicator(), std::nullopt);
  EXPECT_EQ(settings.size(), QSize(470, 530));
  EXPECT_EQ(settings.sectionPicker().accessibleName(), QStringLiteral("Settings section"));
}

TEST_F(TidewickSettingsTest, PairedOffersAllFourInOrder) {
  window(true, accountReply());
  EXPECT_EQ(offeredSections(), (Texts{"Connection", "Account", "Preferences", "Help & Support"}));
}

// Every row sets all five inputs, so nothing from the row before leaks in. Each row trips a single
// rule. Billing "pending" and an unknown (nullopt) sign-in do not warn, whereas "past_due" and a
// sign-in of false do. Going offline with nothing else wrong gives the secondary grey rather than
// the online colour.
TEST_F(TidewickSettingsTest, StatusDotTakesTheFirstRuleThatHolds) {
  const struct {
    const char* name;
    const char* billing;
    std::optional<bool> signedIn;
    MacPermissions permissions;
    bool online;
    std::optional<int> unreadable;
    std::optional<BrandColour> colour;  // none: the secondary grey
  } cases[] = {
      {"past due", "past_due", true, kReady, true, std::nullopt, TidewickBrand::warning},
      {"pending is no warning", "pending", true, kReady, true, std::nullopt, TidewickBrand::online},
      {"signed out", "", false, kReady, true, std::nullopt, TidewickBrand::warning},
      {"no disk access", "", true, {D::denied, A::allowed, true}, true, std::nullopt, TidewickBrand::warning},
      {"no accessibility", "", true, {D::readable, A::allowed, false}, true, std::nullopt, TidewickBrand::warning},
      {"automation not checked",
       "",
       true,
       {D::readable, A::notChecked, true},
       true,
       std::nullopt,
       TidewickBrand::warning},
      {"sync issue", "", true, kReady, true, 3, TidewickBrand::warning},
      {"all fine online", "", std::nullopt, kReady, true, std::nullopt, TidewickBrand::online},
      {"all fine offline", "", true, kReady, false, std::nullopt, std::nullopt},
  };
  TidewickSettings& settings = window(true, accountReply());
  for (const auto& c : cases) {
    MessagesSetupStatus setup;
    setup.signedIn = c.signedIn;
    access().setMessagesSetup(setup);
    access().setBillingStatus(QString::fromUtf8(c.billing));
    access().setUnreadable(c.unreadable);
    access().assignOnline(c.online);
    access().assignPermissions(c.permissions);
    // The fields set above without a signal announce their change.
    announce(
        {&AppModel::messagesSetupChanged, &AppModel::billingStatusChanged, &AppModel::unreadableMessageCountChanged});
    // A row with no brand colour expects the window palette's secondary label colour. A row with a
    // brand colour expects that colour resolved.
    const QColor expected = c.colour ? c.colour->resolve() : secondaryLabel(settings.palette());
    EXPECT_EQ(settings.header().indicator(), std::optional<QColor>(expected)) << c.name;
  }
}

TEST_F(TidewickSettingsTest, SectionFollowsTheModelAndThePickerWritesIt) {
  TidewickSettings& settings = window(true, accountReply());
  // Each mark below is a text that only its own section shows. The check compares the current tab
  // title with toRaw() of the section.
  EXPECT_TRUE(says(QStringLiteral("THIS MAC")));  // the model starts on Preferences
  const struct {
    MacSettingsSection section;
    const char* mark;
  } cases[] = {{MacSettingsSection::connection, "Permissions…"},
               {MacSettingsSection::account, "Disconnect this Mac"},
               {MacSettingsSection::support, "GUIDES"},
               {MacSettingsSection::preferences, "Quit Tidewick"}};
  for (const auto& c : cases) {
    model().setSettingsSection(c.section);
    settle();
    EXPECT_TRUE(says(QString::fromUtf8(c.mark))) << c.mark;
    EXPECT_EQ(settings.sectionPicker()
                  .tabText(settings.sectionPicker().currentIndex())
                  .replace(QStringLiteral("&&"), QStringLiteral("&")),
              toRaw(c.section));
  }
  // Paired windows show four tabs, so index 3 is Help & Support. Picking it writes support back to
  // the model.
  settings.sectionPicker().setCurrentIndex(3);
  EXPECT_EQ(model().settingsSection(), MacSettingsSection::support);
}

TEST_F(TidewickSettingsTest, UnpairingWhileAccountIsShownGoesToConnection) {
  window(true, accountReply());
  model().setSettingsSection(MacSettingsSection::account);
  settle();
  // Disconnecting unpairs the Mac. The Account tab then disappears, and the model moves to
  // Connection rather than keep a section it no longer offers.
  sectionButton(QStringLiteral("Disconnect this Mac"))->click();
  settle();
  EXPECT_EQ(model().settingsSection(), MacSettingsSection::connection);
  EXPECT_TRUE(says(QStringLiteral("Permissions…")));
  EXPECT_EQ(offeredSections(), (Texts{"Connection", "Preferences", "Help & Support"}));
}

TEST_F(TidewickSettingsTest, ASectionShownAgainStartsAtTheTop) {
  // Past-due billing, three setup problems and receipt errors give enough cards that the section
  // scrolls; the ASSERT checks this before the test relies on it.
  TidewickSettings& settings = window(true, accountReply({{"billing_status", "past_due"}}));
  MessagesSetupStatus setup;
  setup.signedIn = false;
  setup.iCloudOn = false;
  setup.smsOnMac = false;
  access().setMessagesSetup(setup);
  access().setReceiptErrors(2);
  model().setSettingsSection(MacSettingsSection::connection);
  settle();
  QScrollBar& bar = *settings.scrollArea().verticalScrollBar();
  ASSERT_GT(bar.maximum(), 0);
  bar.setValue(bar.maximum());
  // A review count change redraws the section shown, and the scroll position must survive it. A
  // real switch of sections, away and back, must reset it to 0.
  model().setPendingReviewCount(3);  // a redraw of the same section keeps its place
  settle();
  EXPECT_EQ(settings.scrollArea().verticalScrollBar()->value(), settings.scrollArea().verticalScrollBar()->maximum());
  model().setSettingsSection(MacSettingsSection::support);
  model().setSettingsSection(MacSettingsSection::connection);
  settle();
  EXPECT_EQ(settings.scrollArea().verticalScrollBar()->value(), 0);
}

// ---- Preferences and the sync confirmation ----

class SettingsPreferencesTest : public SettingsFixture {
 protected:
  // Paired with a location, sync settings in `mode`.
  TidewickSettings& syncing(ConversationSyncMode mode, bool createContacts = false) {
    // Paired with a location, since the sync rows appear only then.
    TidewickSettings& settings = window(true, accountReply());
    model().setConversationSyncMode(mode);
    if (createContacts) model().setCreatesMissingContacts(true);
    settle();
    return settings;
  }
  void choose(const QString& mode) {
    // Asserts the sync menu exists before it is used. findText() returns -1 for an unknown mode,
    // which clears the choice instead of failing.
    QComboBox* modes = menu(QStringLiteral("Start conversation sync"));
    ASSERT_NE(modes, nullptr);
    const int index = modes->findText(mode);
    modes->setCurrentIndex(index);
    // setCurrentIndex() alone emits currentIndexChanged but not activated(), the signal a user's
    // pick sends. The test therefore emits it by hand, as a click would.
    Q_EMIT modes->activated(index);
    settle();
  }
  QString shownMode() const { return menu(QStringLiteral("Start conversation sync"))->currentText(); }
  // The stored sync settings, compared before and after a step to show that a pending or cancelled
  // change wrote nothing.
  std::string syncFile() const { return readFile(configFolder() / "conversation-sync.json"); }
};

TEST_F(SettingsPreferencesTest, NoSyncRowsWithoutAPairedLocation) {
  window(false);
  EXPECT_EQ(menu(QStringLiteral("Start conversation sync")), nullptr);
  // Without a location the section starts at the Mac rows, with no sync rows above them.
  EXPECT_EQ(texts().front(), "THIS MAC");
}

TEST_F(SettingsPreferencesTest, RowsInOrderInReviewMode) {
  syncing(ConversationSyncMode::review);
  EXPECT_EQ(shownMode(), QStringLiteral("Review first"));
  EXPECT_EQ(texts(),
            (Texts{"Start conversation sync", "Connected conversations sync both ways.",
                   "New conversations wait for you to connect them.", "THIS MAC", "Transcribe voice messages",
                   "Open Tidewick when this Mac starts", "Keep this Mac awake while connected", "UPDATES",
                   "Install updates automatically", "Check and install updates", "What\u2019s New", "Quit Tidewick"}));
  // In review mode there is no contact-creation check box: it is shown only for automatic modes.
  EXPECT_EQ(control<QCheckBox>(QStringLiteral("Create a contact when there\u2019s no match")), nullptr);
}

TEST_F(SettingsPreferencesTest, ContactCaptionFollowsContactCreation) {
  syncing(ConversationSyncMode::both);
  // The caption under the menu depends on whether missing contacts are created.
  EXPECT_TRUE(says(QStringLiteral("Conversations without one matching contact wait for review.")));
  model().setCreatesMissingContacts(true);
  settle();
  EXPECT_TRUE(says(QStringLiteral("Conversations with multiple matches still wait for review.")));
  EXPECT_TRUE(control<QCheckBox>(QStringLiteral("Create a contact when there\u2019s no match"))->isChecked());
}

TEST_F(SettingsPreferencesTest, AnAutomaticModeWaitsForTurnOn) {
  const struct {
    const char* mode;
    ConversationSyncMode expected;
  } cases[] = {{"On incoming messages", ConversationSyncMode::inbound},
               {"On outgoing messages", ConversationSyncMode::outbound},
               {"On any new message", ConversationSyncMode::both}};
  for (const auto& c : cases) {
    // Each row starts over in review mode, so the alert is always asked for a move from review to
    // that row's mode.
    TidewickSettings& settings = syncing(ConversationSyncMode::review);
    const std::string before = syncFile();
    choose(QString::fromUtf8(c.mode));
    ASSERT_NE(settings.syncAlert(), nullptr) << c.mode;
    EXPECT_EQ(settings.syncAlert()->text(), QStringLiteral("Connect conversations automatically?"));
    // The alert's detail must be exactly what message() gives for the proposed mode.
    EXPECT_EQ(settings.syncAlert()->informativeText(), settings.message({c.expected}));
    EXPECT_EQ(shownMode(), QStringLiteral("Review first")) << c.mode;  // the model's value while it waits
    EXPECT_EQ(syncFile(), before);
    // Only Turn on writes the mode. After that the proposed change is cleared and the menu shows
    // the new mode.
    button(*settings.syncAlert(), QStringLiteral("Turn on"))->click();
    settle();
    EXPECT_EQ(model().conversationSyncMode(), c.expected) << c.mode;
    EXPECT_EQ(settings.proposedSyncChange(), std::nullopt);
    EXPECT_EQ(shownMode(), QString::fromUtf8(c.mode));
  }
}

TEST_F(SettingsPreferencesTest, CancelOrDismissWritesNothing) {
  // Both the Cancel button and reject() must drop the proposed change, close the alert and leave
  // the file as it was. reject() is what Escape or closing the window does.
  for (const bool cancel : {true, false}) {
    TidewickSettings& settings = syncing(ConversationSyncMode::review);
    const std::string before = syncFile();
    choose(QStringLiteral("On incoming messages"));
    ASSERT_NE(settings.syncAlert(), nullptr);
    if (cancel) {
      button(*settings.syncAlert(), QStringLiteral("Cancel"))->click();
    } else {
      settings.syncAlert()->reject();  // Escape or the window closed
    }
    settle();
    EXPECT_EQ(settings.proposedSyncChange(), std::nullopt);
    EXPECT_EQ(settings.syncAlert(), nullptr);
    EXPECT_EQ(syncFile(), before);
    EXPECT_EQ(shownMode(), QStringLiteral("Review first"));
  }
}

TEST_F(SettingsPreferencesTest, ModeMessageMentionsContactsOnlyWhileTheyAreCreated) {
  // Contact creation is already on when the mode changes from inbound to any message. The alert's
  // text then also warns that a CRM contact can be created.
  TidewickSettings& settings = syncing(ConversationSyncMode::inbound, true);
  choose(QStringLiteral("On any new message"));
  ASSERT_NE(settings.syncAlert(), nullptr);
  EXPECT_EQ(settings.syncAlert()->informativeText(),
            QStringLiteral("A new message in the selected direction can connect a conversation and create a CRM "
                           "contact, including a personal one. After that, new messages sync both ways."));
  button(*settings.syncAlert(), QStringLiteral("Turn on"))->click();
  settle();
  EXPECT_TRUE(model().createsMissingContacts());  // kept for a non-review mode
}

TEST_F(SettingsPreferencesTest, TickingContactCreationAsksUntickingWritesAtOnce) {
  TidewickSettings& settings = syncing(ConversationSyncMode::inbound);
  // Ticking the box only asks. The box stays unticked and the model unchanged until Turn on is
  // pressed.
  control<QCheckBox>(QStringLiteral("Create a contact when there\u2019s no match"))->click();
  settle();
  ASSERT_NE(settings.syncAlert(), nullptr);
  EXPECT_EQ(settings.syncAlert()->text(), QStringLiteral("Create missing contacts?"));
  EXPECT_FALSE(control<QCheckBox>(QStringLiteral("Create a contact when there\u2019s no match"))->isChecked());
  EXPECT_FALSE(model().createsMissingContacts());
  button(*settings.syncAlert(), QStringLiteral("Turn on"))->click();
  settle();
  EXPECT_TRUE(model().createsMissingContacts());
  // Unticking takes effect at once, with no alert.
  control<QCheckBox>(QStringLiteral("Create a contact when there\u2019s no match"))->click();
  settle();
  EXPECT_EQ(settings.syncAlert(), nullptr);
  EXPECT_FALSE(model().createsMissingContacts());
}

TEST_F(SettingsPreferencesTest, ReviewFirstAppliesAtOnceAndClearsContactCreation) {
  // Going back to review needs no confirmation. It also switches contact creation off, so the
  // check box disappears.
  TidewickSettings& settings = syncing(ConversationSyncMode::both, true);
  choose(QStringLiteral("Review first"));
  EXPECT_EQ(settings.syncAlert(), nullptr);
  EXPECT_EQ(model().conversationSyncMode(), ConversationSyncMode::review);
  EXPECT_FALSE(model().createsMissingContacts());
  EXPECT_EQ(control<QCheckBox>(QStringLiteral("Create a contact when there\u2019s no match")), nullptr);
  EXPECT_TRUE(says(QStringLiteral("New conversations wait for you to connect them.")));
}

TEST_F(SettingsPreferencesTest, TranscriptionOffOnBusyAndFailed) {
  window(false);
  // Until a status read reports transcription as enabled, Preferences has no language menu.
  EXPECT_EQ(menu(QStringLiteral("Voice language")), nullptr);  // off

  // A status read reporting transcription enabled and installed with French. The test waits for
  // its callback and then for the window to redraw.
  agent.answer("status", R"({"downloadBytes":1,"enabled":true,"installed":true,"language":"fr"})");
  bool read = false;
  transcription.refresh([&read] { read = true; });
  ASSERT_TRUE(spinUntil([&read] { return read; }));
  settle();
  ASSERT_TRUE(transcription.enabled()) << transcription.error().value_or(QString()).toStdString();
  QComboBox* language = menu(QStringLiteral("Voice language"));
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->currentData().toString(), QStringLiteral("fr"));
  // The menu offers every language TranscriptionSettings knows and selects the stored one by its
  // data, not its shown text.
  EXPECT_EQ(language->count(), static_cast<int>(TranscriptionSettings::languages.size()));
  EXPECT_TRUE(control<QCheckBox>(QStringLiteral("Transcribe voice messages"))->isChecked());
  EXPECT_FALSE(says(QStringLiteral("Preparing voice transcription…")));

  // The agent is held and the language change is scripted to fail. The window can then be checked
  // while the change is still running.
  agent.hold();
  agent.answer("language", "", 1);
  language->setCurrentIndex(language->findData(QStringLiteral("de")));
  // The change is sent as a user pick would send it, through activated().
  Q_EMIT language->activated(language->currentIndex());
  settle();
  ASSERT_TRUE(transcription.busy());
  EXPECT_TRUE(says(QStringLiteral("Preparing voice transcription…")));
  // While busy, both transcription controls are disabled and the preparing line is shown.
  EXPECT_FALSE(control<QCheckBox>(QStringLiteral("Transcribe voice messages"))->isEnabled());
  EXPECT_FALSE(menu(QStringLiteral("Voice language"))->isEnabled());

  agent.release();
  // After the failed change ends, its error text appears in the section and the check box is
  // usable again.
  settleTranscription();
  ASSERT_TRUE(transcription.error());
  EXPECT_TRUE(says(*transcription.error()));
  EXPECT_TRUE(control<QCheckBox>(QStringLiteral("Transcribe voice messages"))->isEnabled());
}

// The sender selected in Messages Settings is read again every minute, and
// each read announces itself; neither that nor a new Messages setup or review
// count may close a menu the user has open in Preferences.
TEST_F(SettingsPreferencesTest, AnOpenMenuOutlastsChangesItDoesNotShow) {
  agent.answer("status", R"({"downloadBytes":1,"enabled":true,"installed":true,"language":"fr"})");
  bool read = false;
  transcription.refresh([&read] { read = true; });
  ASSERT_TRUE(spinUntil([&read] { return read; }));
  // Runs once for each menu; syncing() builds a new window for each run.
  for (const QString& name : {QStringLiteral("Start conversation sync"), QStringLiteral("Voice language")}) {
    // The sender read starts out failing, so the read below brings a real change that the model
    // announces.
    settingsSender = MessagesSettingsSender::Failure{MessagesSettingsSender::Failure::Kind::settings};
    syncing(ConversationSyncMode::both);
    QObject watch;
    int announcedReads = 0;
    QObject::connect(&model(), &AppModel::senderObservationChanged, &watch, [&announcedReads] { ++announcedReads; });
    // QPointer shows whether the menu was deleted; a redraw that rebuilt the section would leave
    // it null.
    QPointer<QComboBox> open = menu(name);
    ASSERT_FALSE(open.isNull()) << name.toStdString();
    open->setFocus();
    open->showPopup();
    settle();
    ASSERT_TRUE(open->view()->isVisible()) << name.toStdString();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << name.toStdString();

    // Three changes the open menu does not show: a new sender read, a new Messages setup with a
    // default sender, and a review count.
    settingsSender = QStringLiteral("dr.harbor@icloud.com");
    model().refreshSenderForMenu();
    MessagesSetupStatus setup;
    setup.defaultSender = QStringLiteral("+14155550123");
    access().setMessagesSetup(setup);
    announce({&AppModel::messagesSetupChanged});
    model().setPendingReviewCount(7);
    settle();
    ASSERT_GT(announcedReads, 0);  // the read did announce itself

    ASSERT_FALSE(open.isNull()) << name.toStdString();
    // The menu must be the same object and still open, and focus must not have moved.
    EXPECT_EQ(menu(name), open.data()) << name.toStdString();
    EXPECT_TRUE(open->view()->isVisible()) << name.toStdString();
    EXPECT_EQ(QApplication::focusWidget(), focused) << name.toStdString();
    // Closed before the next run replaces the window.
    open->hidePopup();
  }
}

TEST_F(SettingsPreferencesTest, MacCheckboxesCallTheModel) {
  window(false);
  control<QCheckBox>(QStringLiteral("Open Tidewick when this Mac starts"))->click();
  settle();
  // Launch at login starts off, while keep awake and automatic installs start on. So each click is
  // checked against the opposite value.
  EXPECT_TRUE(model().launchAtLogin());
  EXPECT_TRUE(control<QCheckBox>(QStringLiteral("Open Tidewick when this Mac starts"))->isChecked());
  ASSERT_TRUE(model().keepAwake());
  control<QCheckBox>(QStringLiteral("Keep this Mac awake while connected"))->click();
  settle();
  EXPECT_FALSE(model().keepAwake());
  ASSERT_TRUE(updater.installsAutomatically());
  control<QCheckBox>(QStringLiteral("Install updates automatically"))->click();
  settle();
  EXPECT_FALSE(updater.installsAutomatically());
  EXPECT_FALSE(control<QCheckBox>(QStringLiteral("Install updates automatically"))->isChecked());
  // Without an updater status there is no status line, so Quit is the last entry.
  EXPECT_EQ(texts().back(), "Quit Tidewick");  // no status line without an updater status
  sectionButton(QStringLiteral("What\u2019s New"))->click();
  ASSERT_EQ(workspace.requests.size(), 1u);
  // What's New opens the workspace on a page whose path ends in /changelog.
  EXPECT_TRUE(workspace.requests[0].url.path().endsWith(QStringLiteral("/changelog")));
}

TEST_F(SettingsPreferencesTest, AManualCheckDisablesItsButtonAndShowsItsStatus) {
  window(false);
  // Starting the updater queues a launch check. It is dropped so the feed request counted below
  // comes only from the button.
  updater.start(QStringLiteral("https://cloud.example"));
  dropLaunchCheck(updater);
  settle();
  QAbstractButton* check = sectionButton(QStringLiteral("Check and install updates"));
  ASSERT_NE(check, nullptr);
  ASSERT_TRUE(check->isEnabled());
  const std::size_t before = updateFeed.requests.size();
  check->click();
  settle();
  ASSERT_TRUE(updater.inProgress());
  EXPECT_EQ(updateFeed.requests.size(), before + 1);
  EXPECT_FALSE(sectionButton(QStringLiteral("Check and install updates"))->isEnabled());
  EXPECT_TRUE(sectionButton(QStringLiteral("What\u2019s New"))->isEnabled());
  // The feed answers the check with an HTTP 500. The check then ends with a status, and the button
  // is usable again.
  ASSERT_TRUE(updateFeed.answer(platform::FakeHttpsClient::reply(500, {})));
  ASSERT_TRUE(spinUntil([this] { return !updater.inProgress(); }));
  settle();
  EXPECT_TRUE(sectionButton(QStringLiteral("Check and install updates"))->isEnabled());
  ASSERT_TRUE(updater.status());
  // The status line sits just above Quit, the second-to-last entry.
  EXPECT_EQ(texts().at(texts().size() - 2), updater.status()->toStdString());
  EXPECT_EQ(texts().back(), "Quit Tidewick");
}

// ---- Connection ----

class SettingsConnectionTest : public SettingsFixture {
 protected:
  // Opens the window, then switches the model to the Connection section.
  TidewickSettings& connection(bool paired, const std::optional<tidewick::Json>& reply = std::nullopt) {
    TidewickSettings& settings = window(paired, reply);
    model().setSettingsSection(MacSettingsSection::connection);
    settle();
    return settings;
  }
  // The titles of the cards shown, in order.
  Texts cards() const {
    // Every card title a test may expect. Entries from texts() are kept only if they are in this
    // list, so cards() keeps their on-screen order and drops everything else.
    static const Texts titles = {"Payment failed",
                                 "Payment pending",
                                 "Sign into iMessage",
                                 "Messages in iCloud is off",
                                 "SMS is not on this Mac",
                                 "Check your last send",
                                 "Sync status unavailable",
                                 "Some messages couldn\u2019t sync",
                                 "Some message statuses are unavailable"};
    Texts shown;
    for (const std::string& text : texts()) {
      if (std::find(titles.begin(), titles.end(), text) != titles.end()) shown.push_back(text);
    }
    return shown;
  }
};

TEST_F(SettingsConnectionTest, UnpairedShowsNoAccountCountsOrConversations) {
  connection(false);
  // Unpaired, the section ignores unavailable counts, receipt errors and the conversations URL.
  // Only the last error still shows, at the bottom.
  access().setSyncCountsUnavailable(true);
  access().setReceiptErrors(2);
  access().assignConversationsURL(QStringLiteral("https://app.example.com/c"));
  access().assignLastError(QStringLiteral("Could not save conversation sync. Try again."));
  settle();
  EXPECT_EQ(texts(), (Texts{"Permissions…", "Check in Messages…", "New conversations from", "Unavailable",
                            "Existing conversations keep the number or email address used to start them.",
                            "Could not save conversation sync. Try again."}));
  // The button runs the permissions callback the fixture passed in, once per click.
  sectionButton(QStringLiteral("Permissions…"))->click();
  EXPECT_EQ(permissionsShown, 1);
}

TEST_F(SettingsConnectionTest, DefaultSenderRowShowsTheProbedSenderAndCallsItsActions) {
  MessagesSetupStatus setup;
  setup.defaultSender = QStringLiteral("+14155550123");
  // The probed setup is set before connection(), since start() inside window() reads it.
  probedSetup = setup;
  accessibility.trusted = true;  // Messages Settings open only with it
  connection(true, accountReply());
  // The probed number is shown in a formatted style rather than as stored.
  EXPECT_TRUE(says(QStringLiteral("+1 (415) 555-0123")));
  int pickers = 0;
  const QMetaObject::Connection picker =
      QObject::connect(&model(), &AppModel::senderPickerRequested, &model(), [&pickers] { ++pickers; });
  sectionButton(QStringLiteral("Change…"))->click();
  // Change… asks for the sender picker and does not open Messages Settings.
  EXPECT_EQ(pickers, 1);
  EXPECT_TRUE(settingsOpenings.empty());

  // Without an address the row's button checks in Messages instead; the
  // account file's reason goes with it.
  setup.defaultSender.reset();
  setup.defaultSenderIssue = QStringLiteral("MSG-07");
  // A second window with no sender and an issue code. The row then reads Unavailable, and its
  // button opens Messages Settings.
  probedSetup = setup;
  connection(true, accountReply());
  EXPECT_TRUE(says(QStringLiteral("Unavailable")));
  QObject::disconnect(picker);
  sectionButton(QStringLiteral("Check in Messages…"))->click();
  EXPECT_EQ(settingsOpenings.size(), 1u);
}

TEST_F(SettingsConnectionTest, CardsShowInTheirOrder) {
  const struct {
    const char* name;
    const char* billing;
    std::optional<bool> signedIn, iCloud, sms;
    bool countsUnavailable;
    std::optional<int> unreadable, receipts;
    Texts expected;
  } cases[] = {
      {"billing past due", "past_due", {}, {}, {}, false, {}, {}, {"Payment failed"}},
      {"billing pending", "pending", {}, {}, {}, false, {}, {}, {"Payment pending"}},
      {"billing case differs", "Past_Due", {}, {}, {}, false, {}, {}, {}},
      {"billing with a space", "past due", {}, {}, {}, false, {}, {}, {}},
      {"setup all off",
       "",
       false,
       false,
       false,
       false,
       {},
       {},
       {"Sign into iMessage", "Messages in iCloud is off", "SMS is not on this Mac"}},
      {"setup unknown", "", {}, {}, {}, false, {}, {}, {}},
      {"counts unavailable win", "", {}, {}, {}, true, 4, {}, {"Sync status unavailable"}},
      {"unreadable", "", {}, {}, {}, false, 4, 0, {"Some messages couldn\u2019t sync"}},
      {"receipts", "", {}, {}, {}, false, 0, 3, {"Some message statuses are unavailable"}},
  };
  // Each row sets the probed setup first and opens a new window. The window takes its billing from
  // the account reply.
  for (const auto& c : cases) {
    MessagesSetupStatus setup;
    setup.signedIn = c.signedIn;
    setup.iCloudOn = c.iCloud;
    setup.smsOnMac = c.sms;
    probedSetup = setup;
    connection(true, accountReply({{"billing_status", c.billing}}));
    // A count read left from the stored location ends first.
    ASSERT_TRUE(spinUntil([this] { return !access().reviewCountRefreshing(); }));
    // The count fields are set only after that read, so it cannot overwrite them, and then
    // announced.
    access().setSyncCountsUnavailable(c.countsUnavailable);
    access().setUnreadable(c.unreadable);
    access().setReceiptErrors(c.receipts);
    announce({&AppModel::syncCountsUnavailableChanged, &AppModel::unreadableMessageCountChanged,
              &AppModel::receiptReportErrorCountChanged});
    settle();
    EXPECT_EQ(cards(), c.expected) << c.name;
  }
}

TEST_F(SettingsConnectionTest, CountDetails) {
  // One message is worded in the singular and two in the plural. Counts appear as plain digits
  // with no grouping, so 12345 shows as " 12345 messages.".
  EXPECT_EQ(TidewickSettings::unreadableDetail(1),
            QStringLiteral("Tidewick couldn\u2019t read 1 message. Those messages remain in Messages. Other readable "
                           "messages can continue syncing. Open Help & Support for help."));
  EXPECT_TRUE(
      TidewickSettings::unreadableDetail(2).startsWith(QStringLiteral("Tidewick couldn\u2019t read 2 messages.")));
  EXPECT_TRUE(TidewickSettings::unreadableDetail(12345).contains(QStringLiteral(" 12345 messages.")));
  EXPECT_EQ(TidewickSettings::receiptErrorDetail(1),
            QStringLiteral("Tidewick couldn\u2019t check or update 1 message status. It will retry without sending "
                           "those messages again."));
  // Receipt errors use the same singular and plural wording: 3 gives " 3 message statuses.".
  EXPECT_TRUE(TidewickSettings::receiptErrorDetail(3).contains(QStringLiteral(" 3 message statuses.")));
}

TEST_F(SettingsConnectionTest, CardButtonsCallTheModel) {
  MessagesSetupStatus setup;
  setup.signedIn = false;
  probedSetup = setup;
  // Opening Messages Settings needs accessibility trust here, like the sender row's button.
  accessibility.trusted = true;
  connection(true, accountReply());
  // A signed-out setup shows the sign-in card, and its button opens Messages Settings once.
  sectionButton(QStringLiteral("Open Messages Settings"))->click();
  EXPECT_EQ(settingsOpenings.size(), 1u);
}

TEST_F(SettingsConnectionTest, OnlyTheSmsCardCarriesTheSetupGuide) {
  MessagesSetupStatus setup;
  setup.signedIn = false;
  setup.iCloudOn = false;
  setup.smsOnMac = false;
  probedSetup = setup;
  connection(false);
  const Texts all = texts();
  // All three setup cards show, but only the SMS card has a setup guide button. It opens the
  // sms-forwarding part of the guide.
  EXPECT_EQ(std::count(all.begin(), all.end(), "View setup guide"), 1);
  sectionButton(QStringLiteral("View setup guide"))->click();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url.fragment(), QStringLiteral("sms-forwarding"));
}

TEST_F(SettingsConnectionTest, AccountRowAndConversationEntries) {
  // An empty account name shows as unavailable rather than as a blank row.
  connection(true, accountReply({{"account_name", ""}}));
  EXPECT_TRUE(says(QStringLiteral("ACCOUNT")));
  EXPECT_TRUE(says(QStringLiteral("Account name unavailable")));
  // There is no review badge while nothing waits for review. A count of 12 shows the badge, with
  // "12" as its text and a spoken label.
  EXPECT_EQ(section().findChild<QLabel*>(QStringLiteral("reviewBadge")), nullptr);
  model().setPendingReviewCount(12);
  settle();
  const auto* badge = section().findChild<QLabel*>(QStringLiteral("reviewBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), QStringLiteral("12"));
  EXPECT_EQ(badge->accessibleName(), QStringLiteral("12 conversations to review"));
  int reviews = 0;
  QObject::connect(&model(), &AppModel::conversationReviewRequested, &model(), [&reviews] { ++reviews; });
  // Open Conversations opens the workspace. The button with the "Connect conversations" accessible
  // name instead emits conversationReviewRequested.
  sectionButton(QStringLiteral("Open Conversations"))->click();
  EXPECT_EQ(workspace.requests.size(), 1u);
  for (auto* candidate : section().findChildren<QAbstractButton*>()) {
    if (candidate->accessibleName() == QStringLiteral("Connect conversations")) candidate->click();
  }
  EXPECT_EQ(reviews, 1);
  // Account details… moves the model to the Account section.
  sectionButton(QStringLiteral("Account details…"))->click();
  settle();
  EXPECT_EQ(model().settingsSection(), MacSettingsSection::account);
  EXPECT_TRUE(says(QStringLiteral("Disconnect this Mac")));

  // Without a conversations URL, the Open Conversations button is gone after a redraw.
  access().assignConversationsURL(QString());
  model().setSettingsSection(MacSettingsSection::connection);
  settle();
  EXPECT_EQ(sectionButton(QStringLiteral("Open Conversations")), nullptr);
}

TEST_F(SettingsConnectionTest, OneAccountReplyKeepsAnUnchangedLogo) {
  connection(true, accountReply({{"logo_url", "https://cdn.example.com/logo.png"}}));
  // Requests from the first window are cleared so only fetches caused by the later replies are
  // counted.
  images.requests.clear();
  // A reply that changes many fields sends a signal for each.
  access().applyAccountReply(accountReply({{"logo_url", "https://cdn.example.com/logo.png"},
                                           {"account_name", "Harbor Dental North"},
                                           {"billing_status", "pending"}}));
  settle();
  EXPECT_TRUE(says(QStringLiteral("Harbor Dental North")));
  EXPECT_TRUE(images.requests.empty());  // the logo shown is still the one of its address
  access().applyAccountReply(accountReply({{"logo_url", "https://cdn.example.com/logo-2.png"}}));
  settle();
  // A new logo address is fetched exactly once.
  ASSERT_EQ(images.requests.size(), 1u);
  EXPECT_EQ(images.requests[0].url, QUrl(QStringLiteral("https://cdn.example.com/logo-2.png")));
}

TEST_F(SettingsConnectionTest, LogosLoadOnlyOverHttpsWithinLimits) {
  connection(true, accountReply());
  // Only a well-formed https address starts a fetch. An empty address, one that is not a URL, or
  // plain http never do.
  const struct {
    const char* address;
    bool fetched;
  } cases[] = {{"", false},
               {"not a url", false},
               {"http://cdn.example.com/logo.png", false},
               {"https://cdn.example.com/logo.png", true}};
  for (const auto& c : cases) {
    images.requests.clear();
    AccountImage image(
        QString::fromUtf8(c.address), 32, AccountImage::Shape::logo, [](QPainter&, const QRect&) {}, images);
    // The request is sent as soon as the image is built, before any event loop runs.
    EXPECT_EQ(images.requests.size(), c.fetched ? 1u : 0u) << c.address;
    if (!c.fetched) continue;
    // Each fetch is capped at 2 * 1024 * 1024 = 2 MiB of reply and 10 seconds.
    EXPECT_EQ(images.requests[0].replyLimit, 2 * 1024 * 1024);
    EXPECT_EQ(images.requests[0].timeLimit, std::chrono::milliseconds(10'000));
    // A 200 reply whose body is not an image leaves the image unloaded.
    images.answer(platform::FakeHttpsClient::reply(200, QByteArray("not an image")));
    EXPECT_FALSE(image.loaded());
  }
  // A 4×4 red square saved as PNG: a reply with decodable bytes, which the image does load.
  QImage picture(4, 4, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  AccountImage image(
      QStringLiteral("https://cdn.example.com/logo.png"), 32, AccountImage::Shape::logo, [](QPainter&, const QRect&) {},
      images);
  images.answer(platform::FakeHttpsClient::reply(200, png));
  EXPECT_TRUE(image.loaded());
}

// ---- Account ----

class SettingsAccountTest : public SettingsFixture {
 protected:
  // Opens a paired window with the reply plus `extra`, then shows the Account section.
  void account(const tidewick::Json& extra) {
    window(true, accountReply(extra));
    model().setSettingsSection(MacSettingsSection::account);
    settle();
  }
};

TEST_F(SettingsAccountTest, WithoutDetailsOnlyTheNoticeAndDisconnect) {
  window(true);
  model().setSettingsSection(MacSettingsSection::account);
  settle();
  // Paired with no account reply, the section has only this notice and the disconnect button.
  EXPECT_EQ(texts(), (Texts{"Account details are unavailable. Check this Mac\u2019s connection to Tidewick.",
                            "Disconnect this Mac"}));
}

// Rows to note: a null location name still shows the account name as unavailable, with the company
// under it. The agency and company are equal in one row and show as "Part of …". A conversations
// URL on another host turns the marketplace button into a notice. Only lowercase "complimentary"
// adds the billing-terms line. A missing marketplace plan name shows "Plan unavailable".
TEST_F(SettingsAccountTest, WhatEachReplyShows) {
  using J = tidewick::Json;
  const struct {
    const char* name;
    J extra;
    Texts expected;
  } cases[] = {
      {"location field absent, name empty",
       {{"account_name", ""}},
       {"ACCOUNT", "Account name unavailable", "SUBSCRIPTION", "Billing unavailable", "Open App Marketplace",
        "Choose Installed Apps, then Tidewick to see your options.", "Disconnect this Mac"}},
      {"location name null",
       {{"location_name", nullptr}, {"company_name", "Harbor Group"}},
       {"ACCOUNT", "Account name unavailable", "Harbor Group", "SUBSCRIPTION", "Billing unavailable",
        "Open App Marketplace", "Choose Installed Apps, then Tidewick to see your options.", "Disconnect this Mac"}},
      {"agency and user",
       {{"location_name", "Downtown"},
        {"agency_name", "Acme"},
        {"company_name", "Acme"},
        {"user_name", "ada lovelace byron"},
        {"user_email", "ada@example.com"},
        {"subscription_label", "Pro"},
        {"billing_status", "complimentary"},
        {"conversations_url", "https://elsewhere.example.com/x"}},
       {"ACCOUNT", "Downtown", "Part of Acme", "USER", "ada lovelace byron", "ada@example.com", "SUBSCRIPTION", "Pro",
        "Your Marketplace plan keeps its existing billing terms.",
        "Marketplace link unavailable. Open App Marketplace in your CRM.", "Disconnect this Mac"}},
      {"marketplace plan",
       {{"marketplace_status_label", "Active"}, {"subscription_label", "Pro"}, {"billing_status", "complimentary"}},
       {"ACCOUNT", "Harbor Dental", "SUBSCRIPTION", "Plan unavailable", "Marketplace status", "Active",
        "Tidewick access", "Pro", "Your Marketplace plan keeps its existing billing terms.", "Open App Marketplace",
        "Choose Installed Apps, then Tidewick to see your options.", "Disconnect this Mac"}},
      {"marketplace plan, other billing case",
       {{"marketplace_status_label", "Active"},
        {"marketplace_plan_name", "Growth"},
        {"subscription_label", "Pro"},
        {"billing_status", "Complimentary"}},
       {"ACCOUNT", "Harbor Dental", "SUBSCRIPTION", "Growth", "Marketplace status", "Active", "Open App Marketplace",
        "Choose Installed Apps, then Tidewick to see your options.", "Disconnect this Mac"}},
      {"complimentary without label",
       {{"billing_status", "complimentary"}},
       {"ACCOUNT", "Harbor Dental", "SUBSCRIPTION", "Complimentary", "Open App Marketplace",
        "Choose Installed Apps, then Tidewick to see your options.", "Disconnect this Mac"}},
  };
  for (const auto& c : cases) {
    account(c.extra);
    EXPECT_EQ(texts(), c.expected) << c.name;
  }
}

TEST_F(SettingsAccountTest, Initials) {
  const struct {
    const char* name;
    const char* email;
    const char* initials;
  } cases[] = {
      {"ada lovelace", "", "AL"},           {"ada lovelace byron", "", "AL"}, {"ada", "", "A"},
      {"", "ada@example.com", "AE"},        {"   ", "ada@example.com", "?"},  {"", "", "?"},
      {"\u00DFen tal", "", "SST"},           // full case mapping: ß becomes SS
      {"e\u0301mile zola", "", "E\u0301Z"},  // a whole user-perceived character
      {"ada\tlovelace", "", "A"},            // only spaces separate
  };
  // The table's cases show the rules. There is one letter per word for at most two words, split on
  // spaces only. Upper case uses full case mapping. An accented letter is taken whole. An email
  // alone gives two letters. A name of only spaces, even with an email, gives "?".
  for (const auto& c : cases) {
    EXPECT_EQ(TidewickSettings::initials(QString::fromUtf8(c.name), QString::fromUtf8(c.email)),
              QString::fromUtf8(c.initials))
        << c.name << " / " << c.email;
  }
}

// Each picture of the account is fetched once for its address: not again
// for a change of another field, nor for a reply that repeats the address.
TEST_F(SettingsAccountTest, PicturesAreFetchedOncePerAddress) {
  const QString logo = QStringLiteral("https://cdn.example.com/logo.png");
  const QString newLogo = QStringLiteral("https://cdn.example.com/logo-2.png");
  const QString agencyLogo = QStringLiteral("https://cdn.example.com/agency.png");
  const QString photo = QStringLiteral("https://cdn.example.com/ada.png");
  // A reply with the three picture addresses fixed except the logo, and a chosen account name.
  const auto reply = [&](const QString& logoAddress, const char* accountName) {
    return accountReply({{"logo_url", logoAddress.toStdString()},
                         {"agency_logo_url", agencyLogo.toStdString()},
                         {"user_name", "Ada Lovelace"},
                         {"user_photo_url", photo.toStdString()},
                         {"account_name", accountName}});
  };
  // How many requests so far went to `address`.
  const auto fetches = [this](const QString& address) {
    return std::count_if(images.requests.begin(), images.requests.end(),
                         [&address](const platform::HttpRequest& request) { return request.url == QUrl(address); });
  };
  const struct {
    const char* name;
    std::function<void()> change;
    // Each step's counts include everything fetched since the window was shown, not just that
    // step.
    std::vector<std::pair<QString, long>> expected;  // fetches per address so far
  } steps[] = {
      {"shown", [] {}, {{logo, 1}, {agencyLogo, 1}, {photo, 1}}},
      {"sender read again and a review count",
       [this] {
         settingsSender = QStringLiteral("dr.harbor@icloud.com");
         model().refreshSenderForMenu();
         model().setPendingReviewCount(4);
       },
       {{logo, 1}, {agencyLogo, 1}, {photo, 1}}},
      {"a reply with the same addresses",
       [&] { access().applyAccountReply(reply(logo, "Harbor Dental North")); },
       {{logo, 1}, {agencyLogo, 1}, {photo, 1}}},
      {"a new logo address",
       [&] { access().applyAccountReply(reply(newLogo, "Harbor Dental North")); },
       {{logo, 1}, {newLogo, 1}, {agencyLogo, 1}, {photo, 1}}},
  };
  window(true, reply(logo, "Harbor Dental"));
  model().setSettingsSection(MacSettingsSection::account);
  settle();
  for (const auto& step : steps) {
    step.change();
    settle();
    std::size_t total = 0;
    for (const auto& [address, count] : step.expected) {
      EXPECT_EQ(fetches(address), count) << step.name << ": " << address.toStdString();
      total += static_cast<std::size_t>(count);
    }
    // The total must match too, so no address outside the list was fetched.
    EXPECT_EQ(images.requests.size(), total) << step.name;
  }
  EXPECT_TRUE(says(QStringLiteral("Harbor Dental North")));
}

TEST_F(SettingsAccountTest, MarketplaceLinkOpensTheIntegrationPage) {
  account(tidewick::Json::object());
  sectionButton(QStringLiteral("Open App Marketplace"))->click();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url.toString(),
            QStringLiteral("https://app.example.com/v2/location/") + kLocation + QStringLiteral("/integration"));
}

// ---- Help & Support ----

class SettingsSupportTest : public SettingsFixture {
 protected:
  void support(bool paired, const std::optional<QByteArray>& history = std::nullopt) {
    // The history is put in preferences before the updater is built, because each updater reads it
    // once.
    if (history)
      preferences.domains[platform::kPreferencesDomain][AutoUpdate::historyKey] = platform::PlistValue{*history};
    // The history is read once per run: each case is a new run.
    closeWindow();
    caseUpdater = std::make_unique<AutoUpdate>(preferences, UpdaterPlatform{.clock = clock,
                                                                            .https = updateFeed,
                                                                            .alert = updateAlert,
                                                                            .computerName = computerName,
                                                                            .processes = processes,
                                                                            .fileSystem = fileSystem,
                                                                            .bundle = {},
                                                                            .installFolders = {},
                                                                            .terminate = [] {}});
    caseUpdater->start(QStringLiteral("https://cloud.example"));
    // Its launch check is dropped so the feed is not asked during the test.
    dropLaunchCheck(*caseUpdater);
    shownUpdater = caseUpdater.get();
    window(paired, paired ? std::optional(accountReply()) : std::nullopt);
    model().setSettingsSection(MacSettingsSection::support);
    settle();
  }
  // The entries after the Diagnostics heading.
  Texts diagnostics() const {
    const Texts all = texts();
    const auto heading = std::find(all.begin(), all.end(), "DIAGNOSTICS");
    // Everything after the DIAGNOSTICS heading, or nothing if the heading is not shown.
    return heading == all.end() ? Texts{} : Texts(heading + 1, all.end());
  }
  static QByteArray history(const std::string& body) {
    // A preferences plist with automatic installs off, around the given entries.
    return QByteArray::fromStdString(
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>automatic</key><false/>)" + body +
        "</dict></plist>");
  }
  static std::string check(const char* key, long long at, const char* outcome) {
    // One plist entry under `key`: a dict with the time, a manual trigger and the outcome.
    return std::string("<key>") + key + "</key><dict><key>at</key><integer>" + std::to_string(at) +
           "</integer><key>trigger</key><string>manual</string><key>outcome</key><string>" + outcome +
           "</string></dict>";
  }
};

TEST_F(SettingsSupportTest, UnpairedHasNoReportRows) {
  support(false);
  // Unpaired, Diagnostics has no report rows; the version reads Unavailable and no update check is
  // recorded.
  EXPECT_EQ(texts(),
            (Texts{"GUIDES", "Tidewick help", "Sending guide", "CONTACT SUPPORT", "Email support with diagnostics…",
                   "You can review the attachment before sending.", TidewickSettings::kMakerLine.toStdString(),
                   "DIAGNOSTICS", "Tidewick version", "Unavailable", "Last update check", "No check recorded"}));
}

TEST_F(SettingsSupportTest, PairedShowsReportStatuses) {
  support(true);
  // Paired adds the automatic report and crash report statuses between the version and the last
  // check.
  EXPECT_EQ(diagnostics(), (Texts{"Tidewick version", "Unavailable", "Automatic reports", "Not sent yet",
                                  "Crash reports", "Not checked yet", "Last update check", "No check recorded"}));
}

TEST_F(SettingsSupportTest, UpdateHistoryEntries) {
  // The expected texts come from these UpdaterCheck values' own date and summary, so the test does
  // not fix their wording.
  const UpdaterCheck current{1'700'000'000'000, QStringLiteral("manual"), QStringLiteral("current"), std::nullopt};
  const UpdaterCheck blocked{1'690'000'000'000, QStringLiteral("manual"), QStringLiteral("feed_http"), std::nullopt};
  const struct {
    const char* name;
    QByteArray stored;
    Texts expected;
  } cases[] = {
      {"unreadable, no check", QByteArray("bplist00 damaged"), {"Update history is unavailable."}},
      {"check recorded",
       history(check("lastCheck", current.at, "current")),
       {"Last update check", current.displayDate().toStdString(), "Result", current.summary().toStdString()}},
      {"block is the last check",
       history(check("lastCheck", blocked.at, "feed_http") + check("lastBlock", blocked.at, "feed_http")),
       {"Last update check", blocked.displayDate().toStdString(), "Result", blocked.summary().toStdString()}},
      {"block without a check",
       history(check("lastBlock", blocked.at, "feed_http")),
       {"Last update check", "No check recorded", "Last blocked update", blocked.summary().toStdString(),
        blocked.displayDate().toStdString()}},
  };
  for (const auto& c : cases) {
    // A history that cannot be read gives one notice. A block recorded at the same moment as the
    // last check shows only the check. A block with no check shows "No check recorded", then the
    // block's summary before its date.
    support(false, c.stored);
    Texts expected{"Tidewick version", "Unavailable"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(diagnostics(), expected) << c.name;
  }
}

TEST_F(SettingsSupportTest, MakerLineOpensTheTelephoneLink) {
  support(false);
  // The maker line is a button whose link must be a tel: URL.
  sectionButton(TidewickSettings::kMakerLine)->click();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(TidewickSettings::kMakerLink));
  EXPECT_EQ(QUrl(TidewickSettings::kMakerLink).scheme(), QStringLiteral("tel"));
}

TEST_F(SettingsSupportTest, GuideButtonsOpenTheHelpPages) {
  support(false);
  sectionButton(QStringLiteral("Tidewick help"))->click();
  sectionButton(QStringLiteral("Sending guide"))->click();
  // Both guides open the same page. The sending guide goes to its sending-channel part, and help
  // goes to the top.
  ASSERT_EQ(workspace.requests.size(), 2u);
  EXPECT_EQ(workspace.requests[0].url.fragment(), QString());
  EXPECT_EQ(workspace.requests[1].url.fragment(), QStringLiteral("sending-channel"));
  EXPECT_EQ(workspace.requests[0].url.path(), workspace.requests[1].url.path());
}

TEST_F(SettingsSupportTest, AFailedSupportEmailShowsItsErrorUntilOK) {
  support(true);
  TidewickSettings& settings = view();
  sectionButton(QStringLiteral("Email support with diagnostics…"))->click();
  ASSERT_EQ(mail.requests.size(), 1u);
  // Request 0 is answered as a failure. The alert then shows the error text, which must not be
  // empty.
  mail.answer(0, false);
  settle();
  ASSERT_NE(settings.supportEmailAlert(), nullptr);
  EXPECT_EQ(settings.supportEmailAlert()->text(), QStringLiteral("Couldn't open support email"));
  EXPECT_EQ(settings.supportEmailAlert()->informativeText(), *settings.supportEmailError());
  EXPECT_FALSE(settings.supportEmailError()->isEmpty());
  // The error outlives a switch of sections.
  model().setSettingsSection(MacSettingsSection::connection);
  settle();
  EXPECT_TRUE(settings.supportEmailError());
  button(*settings.supportEmailAlert(), QStringLiteral("OK"))->click();
  settle();
  EXPECT_EQ(settings.supportEmailError(), std::nullopt);
  EXPECT_EQ(settings.supportEmailAlert(), nullptr);

  model().setSettingsSection(MacSettingsSection::support);
  settle();
  sectionButton(QStringLiteral("Email support with diagnostics…"))->click();
  // Pressing the button again composes a new mail. When it succeeds, no error or alert remains.
  ASSERT_EQ(mail.requests.size(), 2u);  // composed anew
  mail.answer(1, true);
  settle();
  EXPECT_EQ(settings.supportEmailError(), std::nullopt);
  EXPECT_EQ(settings.supportEmailAlert(), nullptr);
}

}  // namespace
