// Renders the menu-bar panel, the paired-Mac menu, the permissions window, the
// default-sender row, the sender window and the settings window in each of
// their states to PNG files, each from an app model on the fake platform put into that state;
// then the tray icon's looks, and the panel as the shell places it, with and
// without a tray host (scripts/screens.sh starts one).
// scripts/screens.sh runs it under Xvfb, so the files show what the desktop's
// window system draws.
//
//   tidewick-render-screens OUTPUT_FOLDER
#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/transcription/transcription_settings.hpp"
#include "app/platform/contacts_linux.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/transcription_agent.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/tests/programs/group_screens.hpp"
#include "app/tests/programs/review_screens.hpp"
#include "app/tests/programs/screen_files.hpp"
#include "app/ui/messages_setup/messages_default_sender_view.hpp"
#include "app/ui/messages_setup/messages_sender_picker.hpp"
#include "app/ui/panel/setup_panel.hpp"
#include "app/ui/permissions/permission_window_content.hpp"
#include "app/ui/settings/tidewick_settings.hpp"
#include "app/ui/shell/app_delegate.hpp"
#include "app/ui/shell/status_icon.hpp"

namespace {

using app_model_test::kReady;
using D = DiskReadStatus;
using A = MessagesAutomation;

// The test fixture's model and fakes, used outside a test. Permissions come
// from the fake platform's answers and the account from the fake service's
// reply, through the model's own checks and refresh.
class Harness final : public app_model_test::AppModelFixture {
 public:
  // Builds one screen's model. A paired harness puts a device token in the fake keychain before
  // start(), so the model finds it when it starts. The order matters: the disk fake is wired in
  // before setPlatform writes its files, and both happen before start(), so the model's first
  // permission check already sees a readable disk, allowed automation and trusted accessibility.
  explicit Harness(bool paired) {
    if (paired) keychainToken(DeviceCredentials::keychainService, QStringLiteral("device-token-1"));
    // Points the fixture's disk reader at diskFake, so the chat.db entries that setPlatform writes
    // are what the model reads.
    diskRead = &diskFake;
    messagesApp.isRunning = true;
    setPlatform({D::readable, A::allowed, true});
    start();
    settle();
  }
  // A held transcription command ends before the model goes.
  ~Harness() override {
    // Only screens that call transcriptionAgent() have an agent; the others have nothing held to
    // let go.
    if (!agent) return;
    // Releases the held command, then waits until the settings are no longer busy. This happens
    // before the members and the fixture's model are destroyed, so no command is still running
    // against them.
    agent->release();
    settleTranscription();
  }
  // Overrides the fixture's test body with nothing: the harness serves as plain state and is never
  // run as a test.
  void TestBody() override {}
  using AppModelFixture::access;
  using AppModelFixture::automation;
  using AppModelFixture::clock;
  using AppModelFixture::https;
  using AppModelFixture::mail;
  using AppModelFixture::model;
  using AppModelFixture::preferences;
  using AppModelFixture::senderListings;
  using AppModelFixture::senderSelections;
  using AppModelFixture::settingsSender;
  using AppModelFixture::updater;
  using AppModelFixture::workspace;

  // What the settings window needs besides the model.
  // Only the transcription screens put a stand-in agent in the bundle.
  std::optional<app_model_test::TranscriptionAgent> agent;
  // The members are built in the order they are declared. The runner uses bundle(), clock and
  // processes from the fixture, and transcription takes runner and alert by reference. Moving
  // transcription above either of them would build it on members that do not exist yet.
  ReviewCommandRunner runner{bundle(), QProcessEnvironment::systemEnvironment(), clock, processes};
  platform::FakeModalAlert alert;
  TranscriptionSettings transcription{runner, alert};
  // A second fake HTTPS client, separate from the fixture's https. It is handed to the settings
  // window and the shell, and no code in this file answers it.
  platform::FakeHttpsClient images;

  app_model_test::TranscriptionAgent& transcriptionAgent() {
    if (!agent) agent.emplace(std::filesystem::path(bundle().toStdString()));
    return *agent;
  }
  // One status read of the transcription settings, waited for.
  void readTranscription() {
    // The refresh reports through its callback, and the spin runs the event loop until that
    // callback has set the flag, so the status read has finished when this returns.
    bool read = false;
    transcription.refresh([&read] { read = true; });
    app_model_test::spinUntil([&read] { return read; });
  }
  void settleTranscription() {
    // Spins until busy() is false. The destructor relies on this after release() so that no held
    // command outlives the harness.
    app_model_test::spinUntil([this] { return !transcription.busy(); });
  }

  // What the platform answers the next permission check.
  void setPlatform(const MacPermissions& permissions) {
    // The Messages database path under the fixture's home directory: the file whose presence and
    // error code stand for the disk permission.
    const QString chatDb = QString::fromStdString((home() / "Library/Messages/chat.db").string());
    // Cleared first so the previous state's entry cannot linger. Any disk status other than
    // readable or denied, such as D::unavailable, leaves the file absent.
    diskFake.files.erase(chatDb);
    // Readable: no error, and 16 bytes of content holding the header string with its trailing NUL
    // (the explicit length keeps that NUL). Denied: EACCES and no content.
    if (permissions.disk == D::readable) diskFake.files[chatDb] = {0, QByteArray("SQLite format 3\0", 16)};
    if (permissions.disk == D::denied) diskFake.files[chatDb] = {EACCES, {}};
    accessibility.trusted = permissions.accessibility;
    // Each automation status becomes a different reply for the fake automation check to return.
    // notChecked clears the reply, so the check is left without an answer.
    switch (permissions.automation) {
      case A::allowed:
        automation.autoStatus = std::optional<int>(0);
        break;
      case A::needsConsent:
        automation.autoStatus = std::optional<int>(-1744);
        break;
      case A::denied:
        automation.autoStatus = std::optional<int>(-1743);
        break;
      case A::messagesClosed:
        automation.autoStatus = std::optional<int>(-600);
        break;
      case A::unavailable:
        automation.autoStatus = std::optional<int>(1);
        break;
      case A::notChecked:  // the check is still out
        automation.autoStatus.reset();
        break;
    }
  }
  // Sets the fake answers, asks the model to check again, then settles. Without the settle, the
  // queued check would not have run before the screen is built.
  void checkPermissions(const MacPermissions& permissions) {
    setPlatform(permissions);
    model().checkPermissions();
    settle();
  }
  // Runs what the model queued, answering the account refresh.
  void settle() {
    // Runs five rounds of about 20 ms each. In every round, the inner loop answers each pending
    // account request with kAccount until none is left. Later rounds pick up refreshes that
    // earlier answers or queued work started. The whole settle takes at least 100 ms.
    for (int round = 0; round < 5; ++round) {
      QTest::qWait(20);
      while (https.answer(QStringLiteral("/v1/devices/me"), platform::FakeHttpsClient::reply(200, kAccount))) {
      }
    }
  }

  // The smallest account reply the harness gives: online, with a name and a conversations page.
  // Unlike account() below, it carries no location_id.
  static inline const QByteArray kAccount =
      R"({"ok":true,"online":true,"account_name":"Harbor Dental – Downtown",)"
      R"("conversations_url":"https://app.example.com/v2/location/abc/conversations"})";
};

// `made`: the view of its own; `onScreen`: what happens once it shows.
// The settings window, its two alerts and its open menu take the section to show.
enum class View { panel, permissions, made, settings, syncAlert, supportAlert, openMenu };

// Built positionally in screens(), in this field order. Entries leave out trailing fields to take
// their defaults, so inserting a field in the middle would shift every later value.
struct Screen {
  const char* name;
  View view;
  bool paired;
  std::function<void(Harness&)> state;
  // When set, main() holds a view_test::DarkAppearance for this screen while it is built and
  // captured.
  bool dark = false;
  // Read only for View::made, and main() calls it without a check, so every View::made entry must
  // give it.
  std::function<std::unique_ptr<QWidget>(Harness&)> made = nullptr;
  // Runs after the widget is shown and pending events are processed. For View::openMenu, it runs
  // instead while the pop-up is open.
  std::function<void(Harness&)> onScreen = nullptr;
  // What the settings window shows, and the UI step that opens its alert or menu.
  MacSettingsSection section = MacSettingsSection::preferences;
  // Called without a check for syncAlert, openMenu and supportAlert, so those entries must give
  // it.
  std::function<void(TidewickSettings&)> act = nullptr;
};

// Used both as location_id and inside the conversations URL, so the two fields of the reply name
// the same location.
const QString kLocation = QStringLiteral("abcdefghij0123456789");

// A reply of the account service with `extra` on top.
void account(Harness& h, const tidewick::Json& extra = tidewick::Json::object()) {
  // The base account reply: online, with location, name and a conversations URL built from
  // kLocation.
  tidewick::Json reply = {{"online", true},
                          {"location_id", kLocation.toStdString()},
                          {"account_name", "Harbor Dental – Downtown"},
                          {"conversations_url", "https://app.example.com/v2/location/" + kLocation.toStdString() +
                                                    "/conversations/conversations"}};
  // The extra fields are put on top of the base. settings-account-missing uses this to give an
  // empty account_name and a URL for another site.
  reply.update(extra);
  // Permissions are marked ready before the reply is applied, so these screens show a fully
  // permitted, paired account.
  h.access().assignPermissions(kReady);
  h.access().applyAccountReply(reply);
  h.access().assignLastError(QString());  // the fixture's bundle has no agent to start
}

// The base reply plus location, agency, company, user, marketplace, plan, subscription and billing
// fields, for the account-section screens.
void fullAccount(Harness& h) {
  account(h, {{"location_name", "Downtown"},
              {"agency_name", "Bright Agency"},
              {"company_name", "Harbor Dental Group"},
              {"user_name", "Ada Lovelace"},
              {"user_email", "ada@harbordental.example"},
              {"marketplace_status_label", "Active"},
              {"marketplace_plan_name", "Growth"},
              {"subscription_label", "Tidewick Pro"},
              {"billing_status", "complimentary"}});
}

void transcriptionOn(Harness& h) {
  h.transcriptionAgent().answer("status", R"({"downloadBytes":1,"enabled":true,"installed":true,"language":"fr"})");
  h.readTranscription();
}

// Finds the sync-mode combo box by its accessible name and selects the entry with this text.
// activated is emitted by hand because setCurrentIndex alone emits only currentIndexChanged, which
// Qt does not treat as a user choice. If no entry has the text, findText returns -1.
void chooseMode(TidewickSettings& settings, const QString& mode) {
  for (auto* menu : settings.findChildren<QComboBox*>()) {
    if (menu->accessibleName() != QStringLiteral("Start conversation sync")) continue;
    const int index = menu->findText(mode);
    menu->setCurrentIndex(index);
    Q_EMIT menu->activated(index);
  }
}

// Gives the same combo box focus and opens its pop-up, as a click would. captureWithMenu then
// grabs the screen area under the pop-up.
void openModes(TidewickSettings& settings) {
  for (auto* menu : settings.findChildren<QComboBox*>()) {
    if (menu->accessibleName() != QStringLiteral("Start conversation sync")) continue;
    menu->setFocus();
    menu->showPopup();
  }
}

// What a minute of an open window brings: the sender selected in Messages
// Settings read again, and a new review count.
void readSenderAgain(Harness& h) {
  // Changes what the fake Messages Settings reports, then asks the model to read it again while
  // the menu is open. The review count becomes 3.
  h.settingsSender = QStringLiteral("dr.harbor@icloud.com");
  h.model().refreshSenderForMenu();
  h.model().setPendingReviewCount(3);
}

// Wraps body in a property-list dictionary whose first key, automatic, is false. The result is the
// update history that is stored in the fake preferences.
QByteArray history(const std::string& body) {
  return QByteArray::fromStdString(
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>automatic</key><false/>)" + body +
      "</dict></plist>");
}

// Paired and permitted; this build's fixture has no agent to start, so the
// gate's complaint about that is taken back.
void connectedAccount(Harness& h) { h.access().assignLastError(QString()); }

// Runs a full permission check with these answers, then clears the last error, for the same reason
// as connectedAccount.
void permissions(Harness& h, MacPermissions permissions) {
  h.checkPermissions(permissions);
  h.access().assignLastError(QString());
}

// ---- The default-sender row and the sender window ----

using MessagesSettingsSender::Failure;
using MessagesSettingsSender::Options;

const QString kAccountSender = QStringLiteral("+1 (415) 555-0123");
const QString kSettingsSender = QStringLiteral("dr.harbor@icloud.com");

// The row as the settings window's Connection section holds it.
std::function<std::unique_ptr<QWidget>(Harness&)> senderRow(std::optional<QString> address,
                                                            std::optional<QString> issue,
                                                            std::function<SettingsSenderObservation(Harness&)> observed,
                                                            bool actions = true) {
  // Captures by value, so the address, issue and observation function outlive this call until
  // main() builds the row. The row sits in a 460-pixel-wide section with 20 and 16 pixel margins.
  return [=](Harness& h) {
    auto section = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(section.get());
    layout->setContentsMargins(20, 16, 20, 16);
    // The same no-op action is given for both of the row's actions. When actions is false, both
    // are null, as sender-row-unavailable-no-actions asks.
    std::function<void()> action = actions ? std::function<void()>([] {}) : nullptr;
    layout->addWidget(new MessagesDefaultSenderView(h.clock, address, issue, observed(h), action, action));
    section->setFixedWidth(460);
    return section;
  };
}

// Records the read as taken age milliseconds before the fake clock's wall time. For example,
// 30'000 dates it 30 seconds back and 3'600'000 dates it one hour back.
SettingsSenderObservation readAgo(Harness& h, const SenderReadResult& read, std::int64_t age) {
  SettingsSenderObservation observation;
  observation.record(read, h.clock.wallMs() - age);
  return observation;
}

// The sender window: the picker as its whole content, the window as tall as it.
std::unique_ptr<QWidget> senderWindow(Harness& h) {
  // Zero margins and a fixed-size constraint keep the window exactly at the picker's size hint, so
  // it resizes with each state the picker shows.
  auto window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(new MessagesSenderPicker(h.model(), [] {}));
  return window;
}

// Completes the most recent listing request that the picker made on the fake, so a request must
// already exist. Processing events afterwards lets the picker lay out and draw the answer before
// capture.
void answerListing(Harness& h, const MessagesSettingsSender::OptionsResult& result) {
  auto done = h.senderListings.back();
  done(result);
  QApplication::processEvents();
}

// Options::make returns a variant. std::get throws std::bad_variant_access if it did not produce
// Options for these addresses.
Options offered(const QString& selected, const std::vector<QString>& addresses) {
  return std::get<Options>(Options::make(selected, addresses));
}

// Three addresses: the account's sender, the one selected in Messages Settings, and one more.
const std::vector<QString> kOffered = {kAccountSender, kSettingsSender, QStringLiteral("frontdesk@harbordental.com")};

// Built once, on first call. Each name is the file name saveScreen writes, and main() renders the
// entries in this order.
const std::vector<Screen>& screens() {
  static const std::vector<Screen> all = {
      // The panel.
      {"panel-unpaired", View::panel, false, [](Harness&) {}},
      {"panel-unpaired-error", View::panel, false,
       [](Harness& h) {
         // A pairing attempt that the fake service rejects with a 400 and bad_code, so the panel
         // shows the failed pairing.
         h.model().setPairingCode(QStringLiteral("482 193"));
         h.model().pair();
         h.https.answer(QStringLiteral("/v1/devices/pair"),
                        platform::FakeHttpsClient::reply(400, R"({"ok":false,"error":"bad_code"})"));
       }},
      {"panel-link-code", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         // A pairing link handled while already paired, this one naming its own cloud address
         // along with the code.
         h.model().handle(QUrl(QStringLiteral("tidewick://pair?cloud=https://127.0.0.1:8443&code=482193")));
       }},
      {"panel-link-code-unpaired", View::panel, false,
       [](Harness& h) { h.model().handle(QUrl(QStringLiteral("tidewick://pair?code=482193"))); }},
      {"panel-pairing", View::panel, false,
       [](Harness& h) {
         // The pair request is left unanswered, because settle answers only the account path, so
         // the panel stays in its pairing state.
         h.model().setPairingCode(QStringLiteral("482193"));
         h.model().pair();
       }},
      {"panel-connected", View::panel, true, connectedAccount},
      {"panel-connected-dark", View::panel, true, connectedAccount, true},
      {"panel-needs-attention", View::panel, true, [](Harness& h) { permissions(h, {D::denied, A::allowed, true}); }},
      // The paired-Mac menu's states.
      {"menu-review-1", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.model().setPendingReviewCount(1);
       }},
      {"menu-review-12", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.model().setPendingReviewCount(12);
       }},
      {"menu-count-unavailable", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.model().setPendingReviewCount(12);
         // Same count as menu-review-12, but with the counts marked unavailable, to show how the
         // menu renders that flag.
         h.access().assignSyncCountsUnavailable(true);
       }},
      {"menu-no-conversations-page", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.access().assignConversationsURL(QString());
       }},
      {"menu-status-unavailable", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.access().assignOnline(false);
         h.access().assignStatus(QStringLiteral("Connection status unavailable"));
       }},
      {"menu-pairing", View::panel, true,
       [](Harness& h) {
         connectedAccount(h);
         h.model().setPairingCode(QStringLiteral("482193"));
         h.model().pair();
       }},
      // The permissions window, each permission missing in turn.
      {"permissions-disk-denied", View::permissions, true,
       [](Harness& h) { permissions(h, {D::denied, A::allowed, true}); }},
      {"permissions-disk-unavailable", View::permissions, true,
       [](Harness& h) { permissions(h, {D::unavailable, A::allowed, true}); }},
      {"permissions-disk-and-accessibility", View::permissions, true,
       [](Harness& h) { permissions(h, {D::denied, A::allowed, false}); }},
      {"permissions-automation-consent", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::needsConsent, true}); }},
      {"permissions-automation-checking", View::permissions, false,
       [](Harness& h) {
         // The consent request waits for the user's answer.
         permissions(h, {D::readable, A::needsConsent, true});
         // After the check has set needsConsent, the fake's reply is cleared, so the consent
         // request started next gets no answer.
         h.automation.autoStatus.reset();
         h.model().requestMessagesAutomation();
       }},
      {"permissions-automation-denied", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::denied, true}); }},
      {"permissions-automation-messages-closed", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::messagesClosed, true}); }},
      {"permissions-automation-unavailable", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::unavailable, true}); }},
      {"permissions-accessibility", View::permissions, true,
       [](Harness& h) { permissions(h, {D::readable, A::allowed, false}); }},
      {"permissions-repairing", View::permissions, true,
       [](Harness& h) {
         // Ready once (the setup is complete), then Accessibility lost.
         permissions(h, {D::readable, A::allowed, false});
         // The completed-setup flag is set with Accessibility still not trusted: the window for a
         // setup that was once ready.
         h.access().assignCompletedPermissionSetup(true);
       }},
      {"permissions-action-error", View::permissions, true,
       [](Harness& h) {
         permissions(h, {D::denied, A::allowed, true});
         // The fake workspace's automatic answer is turned off before the model asks it to open
         // the disk settings. The settle afterwards runs what the model queued.
         h.workspace.autoAnswer = false;
         h.model().openPermissionSettings(MacPermission::disk);
         h.settle();
       }},
      {"permissions-all-granted", View::permissions, true, [](Harness& h) { permissions(h, kReady); }},
      {"permissions-all-granted-dark", View::permissions, true, [](Harness& h) { permissions(h, kReady); }, true},
      // The default-sender row.
      {"sender-row-settings", View::made, true, [](Harness&) {}, false,
       senderRow(kAccountSender, std::nullopt, [](Harness& h) { return readAgo(h, kSettingsSender, 30'000); })},
      {"sender-row-account-file", View::made, true, [](Harness&) {}, false,
       senderRow(kAccountSender, std::nullopt, [](Harness&) { return SettingsSenderObservation(); })},
      {"sender-row-unavailable-last-seen", View::made, true, [](Harness&) {}, false,
       senderRow(std::nullopt, std::nullopt,
                 [](Harness& h) {
                   // The last good read was an hour ago, and a settings-kind failure was recorded
                   // a minute ago (60'000 ms) on top of it.
                   SettingsSenderObservation observation = readAgo(h, kSettingsSender, 3'600'000);
                   observation.record(Failure{Failure::Kind::settings}, h.clock.wallMs() - 60'000);
                   return observation;
                 })},
      {"sender-row-unavailable-no-actions", View::made, true, [](Harness&) {}, false,
       senderRow(
           std::nullopt, QStringLiteral("Messages isn’t signed in."),
           [](Harness&) { return SettingsSenderObservation(); }, false)},
      {"sender-row-long-address", View::made, true, [](Harness&) {}, false,
       senderRow(std::nullopt, std::nullopt,
                 [](Harness& h) {
                   // Read just now (age 0), with an address far longer than the 460-pixel row.
                   return readAgo(
                       h, QStringLiteral("front.desk.reception.harbor.dental.downtown@practice-mail.example.com"), 0);
                 })},
      {"sender-row-dark", View::made, true, [](Harness&) {}, true,
       senderRow(std::nullopt, std::nullopt, [](Harness& h) { return readAgo(h, kSettingsSender, 200'000); })},
      // The sender window: the picker in each state.
      {"sender-picker-running", View::made, true, [](Harness&) {}, false, senderWindow},
      {"sender-picker-loaded", View::made, true, [](Harness&) {}, false, senderWindow,
       [](Harness& h) { answerListing(h, offered(kAccountSender, kOffered)); }},
      {"sender-picker-one-address", View::made, true, [](Harness&) {}, false, senderWindow,
       [](Harness& h) { answerListing(h, offered(kAccountSender, {kAccountSender})); }},
      {"sender-picker-changed", View::made, true, [](Harness&) {}, false, senderWindow,
       [](Harness& h) {
         // First the full listing. Then the button whose object name is the Messages Settings
         // address is clicked, and that selection request is completed with the same address.
         // Finally, a new listing with it selected is answered.
         answerListing(h, offered(kAccountSender, kOffered));
         // The user picks the second address; Messages takes it.
         for (QWidget* top : QApplication::topLevelWidgets()) {
           if (auto* pick = top->findChild<QAbstractButton*>(kSettingsSender)) pick->click();
         }
         // The second member of the latest selection request on the fake is its completion. The
         // click above must have made that request.
         auto done = h.senderSelections.back().second;
         done(kSettingsSender);
         answerListing(h, offered(kSettingsSender, kOffered));
       }},
      {"sender-picker-failed", View::made, true, [](Harness&) {}, false, senderWindow,
       [](Harness& h) { answerListing(h, Failure::menuAction(-25212)); }},
      {"sender-picker-tab-failed", View::made, true, [](Harness&) {}, false, senderWindow,
       [](Harness& h) { answerListing(h, Failure{Failure::Kind::settingsTab}); }},
      {"sender-picker-dark", View::made, true, [](Harness&) {}, true, senderWindow,
       [](Harness& h) { answerListing(h, offered(kSettingsSender, kOffered)); }},
      // The settings window, section by section.
      {"settings-connection-unpaired", View::settings, false, [](Harness&) {}, false, nullptr, nullptr, MacSettingsSection::connection},
      {"settings-connection-paired", View::settings, true,
       [](Harness& h) {
         // Paired with 12 reviews waiting. The setup's default sender is written without the
         // formatting used in kAccountSender.
         account(h);
         h.model().setPendingReviewCount(12);
         MessagesSetupStatus setup;
         setup.defaultSender = QStringLiteral("+14155550123");
         h.access().setMessagesSetup(setup);
       },
       false, nullptr, nullptr, MacSettingsSection::connection},
      {"settings-connection-cards", View::settings, true,
       [](Harness& h) {
         // Billing past due, and Messages not signed in with iCloud and SMS off. One unreadable
         // item, three receipt errors and a save error are added, so every warning card of the
         // section appears at once.
         account(h, {{"billing_status", "past_due"}});
         MessagesSetupStatus setup;
         setup.signedIn = false;
         setup.iCloudOn = false;
         setup.smsOnMac = false;
         h.access().setMessagesSetup(setup);
         h.access().setUnreadable(1);
         h.access().setReceiptErrors(3);
         h.access().assignLastError(QStringLiteral("Could not save conversation sync. Try again."));
       },
       false, nullptr, nullptr, MacSettingsSection::connection},
      {"settings-connection-counts-unavailable", View::settings, true,
       [](Harness& h) {
         // Billing pending, four unreadable items and counts unavailable.
         account(h, {{"billing_status", "pending"}});
         h.access().setUnreadable(4);
         h.access().assignSyncCountsUnavailable(true);
       },
       false, nullptr, nullptr, MacSettingsSection::connection},
      {"settings-account", View::settings, true, fullAccount, false, nullptr, nullptr, MacSettingsSection::account},
      {"settings-account-dark", View::settings, true, fullAccount, true, nullptr, nullptr, MacSettingsSection::account},
      {"settings-account-missing", View::settings, true,
       [](Harness& h) { account(h, {{"account_name", ""}, {"conversations_url", "https://elsewhere.example/x"}}); },
       false, nullptr, nullptr, MacSettingsSection::account},
      {"settings-account-unavailable", View::settings, true, [](Harness& h) { h.access().assignPermissions(kReady); },
       false, nullptr, nullptr, MacSettingsSection::account},
      {"settings-preferences-unpaired", View::settings, false, [](Harness&) {}},
      {"settings-preferences-review", View::settings, true, [](Harness& h) { account(h); }},
      {"settings-preferences-automatic", View::settings, true,
       [](Harness& h) {
         // Sync on both directions, with contacts created and transcription on, for the fullest
         // preferences section.
         account(h);
         h.model().setConversationSyncMode(ConversationSyncMode::both);
         h.model().setCreatesMissingContacts(true);
         transcriptionOn(h);
       }},
      {"settings-preferences-automatic-dark", View::settings, true,
       [](Harness& h) {
         account(h);
         h.model().setConversationSyncMode(ConversationSyncMode::inbound);
         transcriptionOn(h);
       },
       true},
      {"settings-preferences-transcription-busy", View::settings, false,
       [](Harness& h) {
         // Transcription reads as on first. The agent then holds its next command, so the language
         // change to German stays in progress and the window shows it busy. The destructor
         // releases it.
         transcriptionOn(h);
         h.transcriptionAgent().hold();
         h.transcription.setLanguage(QStringLiteral("de"));
       }},
      {"settings-preferences-transcription-failed", View::settings, false,
       [](Harness& h) {
         // The agent answers status with empty output and 1 as its last argument. One read is
         // taken, for the failed-read state.
         h.transcriptionAgent().answer("status", "", 1);
         h.readTranscription();
       }},
      {"settings-confirm-mode", View::syncAlert, true, [](Harness& h) { account(h); }, false,
       nullptr, nullptr, MacSettingsSection::preferences,
       [](TidewickSettings& s) { chooseMode(s, QStringLiteral("On incoming messages")); }},
      {"settings-confirm-mode-with-contacts", View::syncAlert, true,
       [](Harness& h) {
         account(h);
         h.model().setConversationSyncMode(ConversationSyncMode::inbound);
         h.model().setCreatesMissingContacts(true);
       },
       false, nullptr, nullptr, MacSettingsSection::preferences,
       [](TidewickSettings& s) { chooseMode(s, QStringLiteral("On any new message")); }},
      {"settings-confirm-contacts", View::syncAlert, true,
       [](Harness& h) {
         account(h);
         h.model().setConversationSyncMode(ConversationSyncMode::outbound);
       },
       false, nullptr, nullptr, MacSettingsSection::preferences,
       [](TidewickSettings& s) {
         // Clicks the checkbox found by its label; main() then captures the settings window's sync
         // alert.
         for (auto* box : s.findChildren<QCheckBox*>()) {
           if (box->text() == QStringLiteral("Create a contact when there’s no match")) box->click();
         }
       }},
      {"settings-dropdown-open-before-sender-reread", View::openMenu, true, [](Harness& h) { account(h); }, false,
       nullptr, nullptr, MacSettingsSection::preferences, openModes},
      {"settings-dropdown-open-after-sender-reread", View::openMenu, true, [](Harness& h) { account(h); }, false,
       nullptr, readSenderAgain, MacSettingsSection::preferences, openModes},
      {"settings-support-email-error", View::supportAlert, true, [](Harness& h) { account(h); }, false,
       nullptr, nullptr, MacSettingsSection::support,
       [](TidewickSettings& s) {
         // Clicks the support button found by its label. main() then answers the fake mail request
         // as not taken and captures the support email alert.
         for (auto* button : s.findChildren<QPushButton*>()) {
           if (button->text() == QStringLiteral("Email support with diagnostics…")) button->click();
         }
       }},
      {"settings-support-unpaired", View::settings, false, [](Harness&) {}, false, nullptr, nullptr, MacSettingsSection::support},
      {"settings-support-paired-history", View::settings, true,
       [](Harness& h) {
         account(h);
         // Stores an update history with a last check and a last block in the fake preferences
         // before the updater starts, so the support section has both to show.
         h.preferences.domains[platform::kPreferencesDomain][AutoUpdate::historyKey] = platform::PlistValue{history(
             "<key>lastCheck</key><dict><key>at</key><integer>1765700000000</integer><key>trigger</key>"
             "<string>manual</string><key>outcome</key><string>current</string></dict>"
             "<key>lastBlock</key><dict><key>at</key><integer>1765000000000</integer><key>trigger</key>"
             "<string>daily</string><key>outcome</key><string>feed_http</string></dict>")};
         // Starting the updater lets it read that history. Clearing the posted meta-calls right
         // after drops what it queued.
         h.updater.start(QStringLiteral("https://cloud.example"));
         QCoreApplication::removePostedEvents(&h.updater, QEvent::MetaCall);  // no launch check
       },
       false, nullptr, nullptr, MacSettingsSection::support},
      {"settings-support-history-unavailable", View::settings, false,
       [](Harness& h) {
         // Data that is not a valid property list, for the history-unavailable state.
         h.preferences.domains[platform::kPreferencesDomain][AutoUpdate::historyKey] =
             platform::PlistValue{QByteArray("bplist00 damaged")};
         h.updater.start(QStringLiteral("https://cloud.example"));
         QCoreApplication::removePostedEvents(&h.updater, QEvent::MetaCall);  // no launch check
       },
       false, nullptr, nullptr, MacSettingsSection::support},
  };
  return all;
}

// What the window system shows of `widget`; the widget's own drawing where
// the platform cannot read the screen back.
QImage capture(QWidget& widget) {
  // Sizes the widget to its hint and places it at the screen's origin. It then waits until the
  // window is exposed, plus 200 ms for drawing, and grabs the window from the screen. A null grab
  // falls back to the widget rendering itself.
  widget.adjustSize();
  widget.move(0, 0);
  widget.show();
  if (!QTest::qWaitForWindowExposed(&widget)) std::fprintf(stderr, "window not exposed\n");
  QTest::qWait(200);
  QImage image;
  if (QScreen* screen = widget.screen()) image = screen->grabWindow(widget.winId()).toImage();
  if (image.isNull()) image = widget.grab().toImage();
  return image;
}

// The window with its open pop-up menu, as the screen shows both; `then`
// runs while the menu is open.
QImage captureWithMenu(QWidget& window, const std::function<void(QWidget&)>& open, const std::function<void()>& then) {
  // The same steps as capture, then the pop-up is opened and given 300 ms. If then is given, it
  // runs and gets another 300 ms, so the menu's reaction to the change is drawn.
  window.adjustSize();
  window.move(0, 0);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "window not exposed\n");
  QTest::qWait(200);
  open(window);
  QTest::qWait(300);
  if (then) then();
  QTest::qWait(300);
  // The area to grab is the window frame joined with the open pop-up's frame. It is grabbed from
  // the whole screen (window id 0), since the pop-up is a window of its own. With no screen, the
  // result is a null image.
  QRect area = window.frameGeometry();
  if (QWidget* menu = QApplication::activePopupWidget()) area |= menu->frameGeometry();
  QScreen* screen = window.screen();
  return screen ? screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage() : QImage();
}

// Every look the status item can take (one row each, with its description),
// drawn as a tray draws it on a light and on a dark bar, four times its size.
QImage statusIconSheet() {
  // Six flags give 64 combinations: bit 0 is paired and so on, up to bit 5 for online. A look
  // equal to one already kept is dropped, so each distinct look gets one row, in the order first
  // reached.
  std::vector<StatusIconLook> looks;
  for (int bits = 0; bits < 64; ++bits) {
    const StatusIconLook look = statusIconLook({.paired = (bits & 1) != 0,
                                                .needsAttention = (bits & 2) != 0,
                                                .showPairSuccess = (bits & 4) != 0,
                                                .permissionsReady = (bits & 8) != 0,
                                                .isPairing = (bits & 16) != 0,
                                                .online = (bits & 32) != 0});
    if (std::find(looks.begin(), looks.end(), look) == looks.end()) looks.push_back(look);
  }
  // Each cell is 22 × 4 = 88 pixels. The sheet is 420 + 2 × 88 = 596 pixels wide, with one
  // 88-pixel row per distinct look.
  constexpr int kTray = 22, kScale = 4, kCell = kTray * kScale, kText = 420;
  QImage sheet(kText + 2 * kCell, static_cast<int>(looks.size()) * kCell, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  int y = 0;
  for (const StatusIconLook& look : looks) {
    painter.setPen(Qt::black);
    // The description and alpha of the look fill the text column, wrapped and centred vertically
    // within the row.
    painter.drawText(QRect(8, y, kText - 16, kCell), Qt::AlignVCenter | Qt::TextWordWrap,
                     look.description + QStringLiteral("  (alpha %1)").arg(look.alpha));
    // A light bar with a black icon tint and a dark bar with a white tint, side by side.
    const std::pair<QColor, QColor> bars[] = {{QColor(0xEC, 0xEC, 0xEC), Qt::black},
                                              {QColor(0x2B, 0x2B, 0x2B), Qt::white}};
    int x = kText;
    for (const auto& [bar, tint] : bars) {
      painter.fillRect(x, y, kCell, kCell, bar);
      // The icon is taken at 18 pixels (the tray size minus 4) and drawn 8 pixels in from each
      // side of its 88-pixel cell, so it fills 72 pixels: four times its size.
      painter.drawPixmap(QRect(x + kScale * 2, y + kScale * 2, kCell - kScale * 4, kCell - kScale * 4),
                         statusIcon(look, tint).pixmap(QSize(kTray - 4, kTray - 4)));
      x += kCell;
    }
    y += kCell;
  }
  return sheet;
}

// The shell of an unpaired app, launched with or without a tray host; its
// panel opened as a click or a link opens it. With a tray the picture is the
// screen's top right corner, tray and panel; without, the panel's window.
QImage shellPanel(bool trayHost) {
  // An unpaired harness. The shell gets the same model, clock, updater, transcription settings,
  // runner and fakes that the settings screens use, plus a contacts source with no contacts.
  Harness harness(false);
  platform::NoContacts contacts;
  AppDelegate shell(harness.model(), harness.clock, harness.updater, harness.transcription, harness.runner, contacts,
                    harness.images, harness.workspace, trayHost);
  shell.applicationDidFinishLaunching({});
  QTest::qWait(1500);  // the tray host embeds the icon
  // Only with a tray host is the model asked to reveal the menu-bar item.
  if (trayHost) harness.model().revealMenuBarExtra();
  QTest::qWait(2500);  // the panel waits for the icon's place, then opens
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  if (trayHost) {
    const QRect area = screen->geometry();
    // Crops the screen's top-right 640 × 560 pixels, where the tray and the panel below it are
    // placed. This needs a screen at least that large.
    return screen->grabWindow(0).toImage().copy(area.width() - 640, 0, 640, 560);
  }
  // Without a tray, the panel is the visible top-level window titled Tidewick. If no such window
  // is found, the result is a null image.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->windowTitle() == QStringLiteral("Tidewick")) {
      return screen->grabWindow(window->winId()).toImage();
    }
  }
  return {};
}

}  // namespace

// Returns 2 for wrong usage, and 1 when the folder cannot be made or any screen fails to render or
// save.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tidewick-render-screens OUTPUT_FOLDER\n");
    return 2;
  }
  const QDir output(QString::fromLocal8Bit(argv[1]));
  // mkpath on "." creates the output folder, with any parent folders, when it does not exist.
  if (!output.mkpath(QStringLiteral("."))) return 1;
  int failures = 0;
  for (const Screen& screen : screens()) {
    // Declared before the harness, so the dark appearance is in place while the model and widgets
    // are built, and is removed only after this screen's harness is gone.
    std::optional<view_test::DarkAppearance> dark;
    if (screen.dark) dark.emplace();
    // A fresh harness for every screen, so no state from one screen carries into the next.
    Harness harness(screen.paired);
    screen.state(harness);
    std::unique_ptr<QWidget> widget;
    QWidget* shown = nullptr;
    if (screen.view == View::panel) {
      widget = std::make_unique<SetupPanel>(
          harness.model(), [](MacSettingsSection) {}, [] {});
    } else if (screen.view == View::permissions) {
      widget = std::make_unique<PermissionWindowContent>(harness.model(), [] {});
    } else if (screen.view == View::made) {
      widget = screen.made(harness);
    } else {
      // The section is set before the window is constructed, so the window opens on it.
      harness.model().setSettingsSection(screen.section);
      auto settings = std::make_unique<TidewickSettings>(
          harness.model(), harness.clock, [] {}, harness.transcription, harness.updater, harness.images,
          harness.workspace);
      if (screen.view == View::syncAlert) {
        // The window is shown before the step that opens the alert, and the alert, not the window,
        // is what gets captured.
        settings->show();
        screen.act(*settings);
        shown = settings->syncAlert();
      } else if (screen.view == View::openMenu) {
        // Captured here together with its pop-up, and saved directly. The shared path below is
        // skipped because the menu must be open at the moment of the grab.
        settings->setWindowTitle(QString::fromLatin1(screen.name));
        const QImage image = captureWithMenu(
            *settings, [&screen](QWidget& window) { screen.act(static_cast<TidewickSettings&>(window)); },
            screen.onScreen ? std::function<void()>([&] { screen.onScreen(harness); }) : nullptr);
        if (!saveScreen(output, screen.name, image)) ++failures;
        continue;
      } else if (screen.view == View::supportAlert) {
        settings->show();
        screen.act(*settings);
        // The answer comes after the click, because the click is what makes the mail request the
        // fake answers.
        harness.mail.answer(0, false);  // no mail program took the draft
        shown = settings->supportEmailAlert();
      }
      widget = std::move(settings);
    }
    // Steps that need the widget on screen run only after it is shown and its pending events have
    // run.
    if (screen.onScreen) {
      widget->show();
      QApplication::processEvents();
      screen.onScreen(harness);
    }
    if (!shown) shown = widget.get();
    // Only the screen's own widget takes the screen's name as its title; an alert keeps its own.
    if (shown == widget.get()) widget->setWindowTitle(QString::fromLatin1(screen.name));
    if (!saveScreen(output, screen.name, capture(*shown))) ++failures;
  }
  // The review and group screens are rendered into the same folder with the same capture, and
  // their failures are added to the count.
  failures += renderReviewScreens(output, capture);
  failures += renderGroupScreens(output, capture);

  std::vector<std::pair<const char*, QImage>> shell = {{"status-icons", statusIconSheet()}};
  // The tray picture is made only when a system tray is available. The icon sheet and the no-tray
  // panel are always made.
  if (QSystemTrayIcon::isSystemTrayAvailable()) shell.emplace_back("shell-panel-tray", shellPanel(true));
  shell.emplace_back("shell-panel-no-tray", shellPanel(false));
  for (const auto& [name, image] : shell) {
    if (!saveScreen(output, name, image)) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
