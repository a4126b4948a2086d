/*
 * Tests the paired menu widget, which is built from PairedTransportMenu::Inputs and Actions. Each
 * test starts from connected(), changes a field or two, and passes the result to the constructor
 * or to setInputs. It then reads back the visible button texts, the header indicator colour, or
 * which Recorder callbacks ran. Table-driven tests reuse one menu across cases, so setInputs must
 * fully replace the earlier rows and colours.
 */
#include "app/ui/panel/paired_transport_menu.hpp"

#include <gtest/gtest.h>

#include <QPushButton>

#include <string>
#include <vector>

#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/primary_button_style.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/panel/tidewick_menu.hpp"

namespace {

using namespace view_test;

// Logs the name of each action as it fires, so click order can be compared as a vector. The
// lambdas capture this, so the Recorder must outlive any menu built from actions().
struct Recorder {
  std::vector<std::string> calls;
  // The five callbacks fill Actions positionally. RowsCallTheirActions confirms that "Open
  // Conversations" fires openCRM and that the review row fires openReview.
  PairedTransportMenu::Actions actions() {
    return {[this] { calls.push_back("openReview"); }, [this] { calls.push_back("openCRM"); },
            [this] { calls.push_back("openSettings"); }, [this] { calls.push_back("openHelp"); },
            [this] { calls.push_back("review"); }};
  }
};

// The baseline every test modifies field by field: account name, status "Connected", flags for a
// menu with no attention, ready permissions and an enabled conversations row, and no pending
// review count.
PairedTransportMenu::Inputs connected() {
  return {QStringLiteral("Harbor Dental"), QStringLiteral("Connected"), false, true, true, std::nullopt};
}

TEST(PairedTransportMenu, ReviewRowByCount) {
  const struct {
    std::optional<int> count;
    const char* label;  // empty: no review row
  } cases[] = {{std::nullopt, ""},
               {0, ""},
               {-2, ""},
               {1, "Review 1 conversation"},
               {2, "Review 2 conversations"},
               {1204, "Review 1204 conversations"}};
  Recorder recorder;
  PairedTransportMenu menu(connected(), recorder.actions());
  for (const auto& c : cases) {
    auto inputs = connected();
    inputs.pendingReviewCount = c.count;
    menu.setInputs(inputs);
    std::vector<QString> expected = {QStringLiteral("Open Conversations"), QStringLiteral("Settings…"),
                                     QStringLiteral("Help & Support…"), QStringLiteral("Quit Tidewick")};
    // An empty label means no review row. Otherwise the row sits right after "Open Conversations";
    // for example, count 1 expects five rows with "Review 1 conversation" second. Only positive
    // counts make a row, and 1 takes the singular form.
    if (*c.label) expected.insert(expected.begin() + 1, QString::fromUtf8(c.label));
    draw(menu);
    EXPECT_EQ(buttonTexts(menu), expected) << c.label;
  }
}

TEST(PairedTransportMenu, PermissionsFirstAsAFilledButton) {
  Recorder recorder;
  auto inputs = connected();
  // With permissions not ready, a "Review permissions…" row must lead the menu, drawn with the
  // primary style and wired to the review action.
  inputs.permissionsReady = false;
  PairedTransportMenu menu(inputs, recorder.actions());
  draw(menu);
  const auto buttons = visibleButtons(menu);
  ASSERT_FALSE(buttons.empty());
  EXPECT_EQ(buttons.front()->text(), QStringLiteral("Review permissions…"));
  // qobject_cast returns non-null only when the button's style object really is a
  // TidewickPrimaryButtonStyle.
  EXPECT_NE(qobject_cast<TidewickPrimaryButtonStyle*>(buttons.front()->style()), nullptr);
  buttons.front()->click();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"review"});

  inputs.permissionsReady = true;
  // Updating the inputs on the existing menu must drop the permissions row again, leaving "Open
  // Conversations" first.
  menu.setInputs(inputs);
  EXPECT_EQ(visibleButtons(menu).front()->text(), QStringLiteral("Open Conversations"));
}

// Only the exact, case-sensitive status "Connected" without attention gives the online colour.
// needsAttention gives the warning colour whatever the status. Any other text, including a
// lowercase or trailing-space variant, falls back to the palette's secondary label colour.
TEST(PairedTransportMenu, IndicatorColour) {
  const QColor secondary = secondaryLabel(QWidget().palette());
  const struct {
    const char* status;
    bool attention;
    QColor dot;
  } cases[] = {
      {"Connected", false, TidewickBrand::online.resolve()},
      {"Connected", true, TidewickBrand::warning.resolve()},
      {"Needs attention", true, TidewickBrand::warning.resolve()},
      {"connected", false, secondary},
      {"Connected ", false, secondary},
      {"Connection status unavailable", false, secondary},
  };
  Recorder recorder;
  PairedTransportMenu menu(connected(), recorder.actions());
  for (const auto& c : cases) {
    auto inputs = connected();
    inputs.status = QString::fromUtf8(c.status);
    inputs.needsAttention = c.attention;
    menu.setInputs(inputs);
    // The indicator is read straight from the header after setInputs, with no draw in between.
    EXPECT_EQ(menu.menu().header().indicator(), c.dot) << c.status << " " << c.attention;
  }
}

TEST(PairedTransportMenu, RowsCallTheirActions) {
  Recorder recorder;
  auto inputs = connected();
  // A count of 4 adds the "Review 4 conversations" row that the loop clicks.
  inputs.pendingReviewCount = 4;
  PairedTransportMenu menu(inputs, recorder.actions());
  draw(menu);
  // Rows are clicked in display order. The recorded order then proves each row is wired to its own
  // slot, not merely that every slot fired.
  for (const char* text : {"Open Conversations", "Review 4 conversations", "Settings…", "Help & Support…"}) {
    QAbstractButton* row = button(menu, QString::fromUtf8(text));
    ASSERT_NE(row, nullptr) << text;
    row->click();
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"openCRM", "openReview", "openSettings", "openHelp"}));

  // Without a conversations page the row stays, disabled.
  inputs.canOpenCRM = false;
  menu.setInputs(inputs);
  QAbstractButton* open = button(menu, QStringLiteral("Open Conversations"));
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(open->isEnabled());
  // Clicking a disabled button emits nothing, so the log stays at the four earlier calls.
  open->click();
  EXPECT_EQ(recorder.calls.size(), 4u);
}

}  // namespace
