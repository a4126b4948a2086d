/*
 * Tests SetupPanel against a started app model from AppModelFixture. The fixture optionally stores
 * a device token in the keychain, starts the model, and builds the panel with callbacks that log
 * requested settings sections and permission-window openings. The panel shows either the pairing
 * form or the paired menu. Tests drive it through model setters, access() assignments, link
 * handling, clicks and key presses. They then check visibility, the header status, button state,
 * and the HTTPS and workspace requests the model sent. panel() must run before any helper that
 * reads panel_.
 */
#include "app/ui/panel/setup_panel.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/panel/paired_transport_menu.hpp"
#include "app/ui/panel/tidewick_menu.hpp"

namespace {

using namespace app_model_test;
using namespace view_test;

class SetupPanelTest : public AppModelFixture {
 protected:
  // Order matters. The token has to be in the keychain before start() for the model to come up
  // paired, and the panel is built after start() and drawn once so that visibility checks reflect
  // a laid-out widget.
  SetupPanel& panel(bool paired) {
    if (paired) keychainToken(DeviceCredentials::keychainService, QStringLiteral("device-token-1"));
    start();
    panel_ = std::make_unique<SetupPanel>(
        model(), [this](MacSettingsSection section) { sections.push_back(section); }, [this] { ++permissionsOpened; });
    draw(*panel_);
    return *panel_;
  }
  // The paired menu wins whenever it is visible within the panel; otherwise the pairing form is
  // taken as the shown view.
  QWidget& shown() const {
    if (panel_->pairedMenu().isVisibleTo(panel_.get())) return panel_->pairedMenu();
    return panel_->pairingForm();
  }
  // Finds the status line as the first visible label under the shown view's header whose font
  // weight is Medium, which separates it from the title. Returns an empty string when no label
  // matches.
  QString headerStatus() const {
    const auto* header = shown().findChild<TidewickHeader*>();
    for (const auto* text : header->findChildren<QLabel*>()) {
      if (text->isVisibleTo(header) && text->font().weight() == QFont::Medium) return text->text();
    }
    return {};
  }
  // findChild returns the first match, so the code field must be the form's first QLineEdit.
  QLineEdit& codeField() const { return *panel_->pairingForm().findChild<QLineEdit*>(); }
  QAbstractButton& pairButton() const { return *button(panel_->pairingForm(), QStringLiteral("Pair")); }

  // Pairing requests sent to the service, with their bodies.
  std::vector<QString> pairRequests() const {
    // Requests are filtered by path only, so a pairing sent to any host counts. URL and body are
    // joined with a space so tests can check the host with startsWith and the JSON with contains.
    std::vector<QString> found;
    for (const auto& request : https.requests) {
      if (request.url.path() == QStringLiteral("/v1/devices/pair")) {
        found.push_back(request.url.toString() + QStringLiteral(" ") + QString::fromUtf8(request.body));
      }
    }
    return found;
  }
  // The link row is found as the parent of the form's Cancel button. If several buttons read
  // Cancel, the last one found wins.
  QWidget* linkRow() const {
    QPushButton* cancel = nullptr;
    for (auto* candidate : panel_->pairingForm().findChildren<QPushButton*>()) {
      if (candidate->text() == QStringLiteral("Cancel")) cancel = candidate;
    }
    return cancel->parentWidget();
  }

  // Sections in the order the panel asked to open them.
  std::vector<MacSettingsSection> sections;
  int permissionsOpened = 0;

 private:
  std::unique_ptr<SetupPanel> panel_;
};

// With no token the form shows, and its six buttons must appear in exactly this order.
TEST_F(SetupPanelTest, UnpairedFormInOrder) {
  SetupPanel& setup = panel(false);
  ASSERT_TRUE(setup.pairingForm().isVisibleTo(&setup));
  EXPECT_FALSE(setup.pairedMenu().isVisibleTo(&setup));
  EXPECT_EQ(headerStatus(), QStringLiteral("Not paired"));
  EXPECT_EQ(buttonTexts(setup.pairingForm()),
            (std::vector<QString>{QStringLiteral("Connect in your CRM"), QStringLiteral("Pair"),
                                  QStringLiteral("Permissions…"), QStringLiteral("Settings…"),
                                  QStringLiteral("Help & Support…"), QStringLiteral("Quit Tidewick")}));
  EXPECT_EQ(codeField().placeholderText(), QStringLiteral("Pairing code"));
}

TEST_F(SetupPanelTest, PairNeedsACodeBesidesWhitespace) {
  panel(false);
  const struct {
    const char* code;
    bool enabled;
  } cases[] = {
      {"", false}, {"   ", false}, {"\n\t \r\n", false}, {"\u00A0\u2003", false}, {" 12 34 ", true}, {"a", true},
  };
  for (const auto& c : cases) {
    model().setPairingCode(QString::fromUtf8(c.code));
    EXPECT_EQ(pairButton().isEnabled(), c.enabled) << c.code;
  }
}

TEST_F(SetupPanelTest, CodeFieldIsBoundBothWays) {
  panel(false);
  // Typing must reach the model unchanged, surrounding spaces included, and model changes must
  // flow back into the field.
  QTest::keyClicks(&codeField(), QStringLiteral(" 4821 "));
  EXPECT_EQ(model().pairingCode(), QStringLiteral(" 4821 "));
  EXPECT_TRUE(pairButton().isEnabled());
  model().setPairingCode(QStringLiteral("7"));
  EXPECT_EQ(codeField().text(), QStringLiteral("7"));
  model().setPairingCode(QString());
  EXPECT_EQ(codeField().text(), QString());
  EXPECT_FALSE(pairButton().isEnabled());
}

TEST_F(SetupPanelTest, PairingDisablesPairAndSaysSo) {
  SetupPanel& setup = panel(false);
  model().setPairingCode(QStringLiteral("482193"));
  // assignPairing flips the model's pairing state directly, without any request. Pair must stay
  // disabled while pairing is in progress even though a valid code is present.
  access().assignPairing(true);
  EXPECT_EQ(headerStatus(), QStringLiteral("Pairing…"));
  EXPECT_FALSE(setup.canPair());
  EXPECT_FALSE(pairButton().isEnabled());
  access().assignPairing(false);
  EXPECT_TRUE(pairButton().isEnabled());
  EXPECT_EQ(headerStatus(), QStringLiteral("Not paired"));
}

TEST_F(SetupPanelTest, ErrorLineShowsTheWholeText) {
  SetupPanel& setup = panel(false);
  const auto redLines = [&setup] {
    int count = 0;
    for (const auto* shown : setup.pairingForm().findChildren<QLabel*>()) {
      // Adding a bool counts the visible labels drawn in system red.
      count += shown->isVisibleTo(&setup) && shown->palette().color(QPalette::WindowText) == kSystemRed.resolve();
    }
    return count;
  };
  EXPECT_EQ(redLines(), 0);
  const QString error = QStringLiteral(
      "That pairing code has expired or was already used. Create a new code in your CRM and enter it here.");
  access().assignLastError(error);
  draw(setup);
  const QLabel* line = label(setup.pairingForm(), error);
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->wordWrap());
  EXPECT_EQ(line->palette().color(QPalette::WindowText), kSystemRed.resolve());
  // Several lines, as wide as the content.
  EXPECT_GT(line->height(), 2 * line->fontMetrics().height() - 1);
  EXPECT_EQ(line->width(), line->parentWidget()->width());
  access().assignLastError(QString());
  EXPECT_EQ(redLines(), 0);
}

TEST_F(SetupPanelTest, UnpairedRowsOpenTheirPlaces) {
  SetupPanel& setup = panel(false);
  // While unpaired, Permissions… uses the permissions callback rather than a section; Settings…
  // asks for the connection section and Help for support.
  button(setup, QStringLiteral("Permissions…"))->click();
  button(setup, QStringLiteral("Settings…"))->click();
  button(setup, QStringLiteral("Help & Support…"))->click();
  EXPECT_EQ(permissionsOpened, 1);
  EXPECT_EQ(sections, (std::vector<MacSettingsSection>{MacSettingsSection::connection, MacSettingsSection::support}));

  // The CRM button opens the cloud base URL plus "/setup" through the workspace.
  button(setup, QStringLiteral("Connect in your CRM"))->click();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(model().cloudBase() + QStringLiteral("/setup")));
}

TEST_F(SetupPanelTest, PairedStatusLine) {
  SetupPanel& setup = panel(true);
  ASSERT_TRUE(setup.pairedMenu().isVisibleTo(&setup));
  // Permissions are missing until checked.
  EXPECT_EQ(headerStatus(), QStringLiteral("Needs attention"));
  access().assignPermissions(kReady);
  access().assignStatus(QStringLiteral("Connection status unavailable"));
  EXPECT_EQ(headerStatus(), QStringLiteral("Connection status unavailable"));
  access().assignOnline(true);
  EXPECT_EQ(headerStatus(), QStringLiteral("Connected"));
  access().assignLastError(QStringLiteral("Could not start the Mac helper."));
  EXPECT_EQ(headerStatus(), QStringLiteral("Needs attention"));
  access().assignPairing(true);
  EXPECT_EQ(headerStatus(), QStringLiteral("Pairing…"));
  EXPECT_EQ(setup.menuStatus(), QStringLiteral("Pairing…"));
}

TEST_F(SetupPanelTest, PairedMenuFromTheModel) {
  SetupPanel& setup = panel(true);
  access().assignPermissions(kReady);
  access().assignOnline(true);
  access().assignAccountName(QStringLiteral("Harbor Dental"));
  EXPECT_NE(label(setup.pairedMenu(), QStringLiteral("Harbor Dental")), nullptr);
  EXPECT_EQ(setup.pairedMenu().menu().header().indicator(), TidewickBrand::online.resolve());

  // No conversations page: shown, disabled.
  EXPECT_FALSE(button(setup, QStringLiteral("Open Conversations"))->isEnabled());
  // Only once a conversations URL exists does the row enable, and clicking it opens exactly that
  // URL.
  access().assignConversationsURL(QStringLiteral("https://app.example.com/v2/location/abc/conversations"));
  QAbstractButton* open = button(setup, QStringLiteral("Open Conversations"));
  ASSERT_TRUE(open->isEnabled());
  open->click();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url.toString(),
            QStringLiteral("https://app.example.com/v2/location/abc/conversations"));

  model().setPendingReviewCount(3);
  EXPECT_NE(button(setup, QStringLiteral("Review 3 conversations")), nullptr);
  // A count that could not be read is no count at all.
  access().assignSyncCountsUnavailable(true);
  EXPECT_EQ(button(setup, QStringLiteral("Review 3 conversations")), nullptr);
}

// The section is chosen at each click, not when the menu is built. Ready permissions ask for
// preferences; missing disk access asks for connection.
TEST_F(SetupPanelTest, PairedSettingsSectionFollowsAttentionAtTheClick) {
  SetupPanel& setup = panel(true);
  access().assignPermissions(kReady);
  button(setup, QStringLiteral("Settings…"))->click();
  access().assignPermissions(kNoDisk);
  button(setup, QStringLiteral("Settings…"))->click();
  button(setup, QStringLiteral("Help & Support…"))->click();
  EXPECT_EQ(sections, (std::vector<MacSettingsSection>{MacSettingsSection::preferences, MacSettingsSection::connection,
                                                       MacSettingsSection::support}));
  // With disk access missing, the menu gains a "Review permissions…" row that calls the
  // permissions callback.
  button(setup, QStringLiteral("Review permissions…"))->click();
  EXPECT_EQ(permissionsOpened, 1);
}

TEST_F(SetupPanelTest, UnpairingReturnsToTheForm) {
  SetupPanel& setup = panel(true);
  ASSERT_TRUE(setup.pairedMenu().isVisibleTo(&setup));
  // Disconnecting must swap the panel back to the form, with the "Not paired" status.
  model().disconnect();
  EXPECT_TRUE(setup.pairingForm().isVisibleTo(&setup));
  EXPECT_FALSE(setup.pairedMenu().isVisibleTo(&setup));
  EXPECT_EQ(headerStatus(), QStringLiteral("Not paired"));
}

TEST_F(SetupPanelTest, ReturnAndPairStartPairingOnlyWithACode) {
  SetupPanel& setup = panel(false);
  // Neither Return in the field nor submitCode may act on an empty or whitespace-only code. No
  // pairing request is sent, no page is opened, and the model never enters pairing.
  for (const char* blank : {"", "  \n\t "}) {
    model().setPairingCode(QString::fromUtf8(blank));
    QTest::keyClick(&codeField(), Qt::Key_Return);
    setup.submitCode();
  }
  EXPECT_TRUE(pairRequests().empty());
  // A pairing without a code would open the setup page instead.
  EXPECT_TRUE(workspace.requests.empty());
  EXPECT_FALSE(model().isPairing());

  // The sent code has all whitespace removed, so " 48 21 93 " goes out as "482193".
  model().setPairingCode(QStringLiteral(" 48 21 93 "));
  QTest::keyClick(&codeField(), Qt::Key_Return);
  ASSERT_EQ(pairRequests().size(), 1u);
  EXPECT_TRUE(pairRequests()[0].contains(QStringLiteral("\"code\":\"482193\""))) << pairRequests()[0].toStdString();
  EXPECT_EQ(headerStatus(), QStringLiteral("Pairing…"));
  EXPECT_FALSE(pairButton().isEnabled());
  // Once pairing is in progress, further submits send nothing, so the request count stays at one.
  setup.submitCode();
  QTest::keyClick(&codeField(), Qt::Key_Return);
  EXPECT_EQ(pairRequests().size(), 1u);
}

TEST_F(SetupPanelTest, PairButtonPairsAndThePanelTurnsToTheMenu) {
  automation.autoStatus = 0;
  SetupPanel& setup = panel(false);
  model().setPairingCode(QStringLiteral("482193"));
  // Clicking Pair sends one request. The model finishes asynchronously after the 200 reply
  // carrying a token, so the test spins until pairing ends before checking that the menu replaced
  // the form.
  pairButton().click();
  ASSERT_EQ(pairRequests().size(), 1u);
  ASSERT_TRUE(https.answer(
      platform::FakeHttpsClient::reply(200, R"({"ok":true,"token":"device-token-2","location_id":"loc-1"})")));
  ASSERT_TRUE(spinUntil([&] { return !model().isPairing(); }));
  EXPECT_TRUE(setup.pairedMenu().isVisibleTo(&setup));
  EXPECT_FALSE(setup.pairingForm().isVisibleTo(&setup));
}

TEST_F(SetupPanelTest, AFailedPairingShowsItsErrorInTheForm) {
  SetupPanel& setup = panel(false);
  model().setPairingCode(QStringLiteral("482193"));
  pairButton().click();
  // A 400 reply leaves a non-empty last error, which must appear in the form with Pair enabled
  // again for a retry.
  ASSERT_TRUE(https.answer(platform::FakeHttpsClient::reply(400, R"({"ok":false,"error":"bad_code"})")));
  ASSERT_FALSE(model().lastError().isEmpty());
  EXPECT_NE(label(setup.pairingForm(), model().lastError()), nullptr);
  EXPECT_TRUE(pairButton().isEnabled());
}

TEST_F(SetupPanelTest, ACodeFromALinkWaitsInTheFormOnAPairedMac) {
  SetupPanel& setup = panel(true);
  ASSERT_TRUE(setup.pairedMenu().isVisibleTo(&setup));
  // The link carries its own cloud and a code with encoded spaces. On a paired Mac it must bring
  // up the form with the code "482193" and a link row naming the link's host.
  const QUrl link(QStringLiteral("tidewick://pair?cloud=https://127.0.0.1:8443&code=48%2021%2093"));
  model().handle(link);
  ASSERT_TRUE(setup.pairingForm().isVisibleTo(&setup));
  EXPECT_EQ(codeField().text(), QStringLiteral("482193"));
  ASSERT_TRUE(linkRow()->isVisibleTo(&setup));
  EXPECT_NE(label(setup.pairingForm(), QStringLiteral("127.0.0.1")), nullptr);

  // Cancel empties the code and goes back to the menu.
  button(setup, QStringLiteral("Cancel"))->click();
  EXPECT_EQ(model().pairingCode(), QString());
  EXPECT_TRUE(setup.pairedMenu().isVisibleTo(&setup));

  // The form's own Pair starts the pairing with that service.
  model().handle(link);
  ASSERT_TRUE(setup.pairingForm().isVisibleTo(&setup));
  // Pairing from the link's code must go to the link's cloud, so the request URL starts with its
  // host and port.
  pairButton().click();
  ASSERT_EQ(pairRequests().size(), 1u);
  EXPECT_TRUE(pairRequests()[0].startsWith(QStringLiteral("https://127.0.0.1:8443/v1/devices/pair ")));
  EXPECT_EQ(headerStatus(), QStringLiteral("Pairing…"));
}

TEST_F(SetupPanelTest, TheLinkRowShowsOnlyForALinksCode) {
  SetupPanel& setup = panel(false);
  // A typed code shows no link row. A link without a cloud parameter still shows the row, naming
  // the host of the model's current cloud base.
  model().setPairingCode(QStringLiteral("482193"));
  EXPECT_FALSE(linkRow()->isVisibleTo(&setup));
  model().handle(QUrl(QStringLiteral("tidewick://pair?code=777111")));
  EXPECT_TRUE(linkRow()->isVisibleTo(&setup));
  EXPECT_NE(label(setup.pairingForm(), QUrl(model().cloudBase()).host()), nullptr);
}

}  // namespace
