// The status item's symbol, transparency and tool tip for each model state.
#include "app/model/shell/status_icon_look.hpp"

#include <gtest/gtest.h>

#include "app/tests/helpers/qstring_printer.hpp"

// The monogram is an empty symbol string. Alpha is 0.55 only when the app is neither paired nor
// online. Attention counts only while paired. Even when pairing or pair success picks the symbol
// and description, the tool tip still says attention.
TEST(StatusIconLook, FirstMatchingRuleWinsAndAttentionCountsOnlyWhilePaired) {
  const QString monogram;
  const QString check = QString::fromUtf16(kConnectedSymbol);
  const QString arrows = QString::fromUtf16(kPairingSymbol);
  const QString triangle = QString::fromUtf16(kAttentionSymbol);
  const QString tidewick = QStringLiteral("Tidewick");
  const QString attention = QStringLiteral("Tidewick needs attention");
  struct Case {
    const char* what;
    StatusIconInputs in;
    StatusIconLook look;
  };
  // A pair-success check is shown only with permissionsReady. Without it the next rule applies,
  // here the attention triangle.
  const Case cases[] = {
      {"unpaired, offline", {}, {monogram, tidewick, 0.55, tidewick}},
      {"paired, online, nothing wrong",
       {.paired = true, .permissionsReady = true, .online = true},
       {monogram, tidewick, 1.0, tidewick}},
      {"paired, offline, attention", {.paired = true, .needsAttention = true}, {triangle, attention, 1.0, attention}},
      {"unpaired with attention: no triangle", {.needsAttention = true}, {monogram, tidewick, 0.55, tidewick}},
      {"unpaired with attention, online",
       {.needsAttention = true, .online = true},
       {monogram, tidewick, 1.0, tidewick}},
      {"pair success, permissions ready",
       {.paired = true, .showPairSuccess = true, .permissionsReady = true, .online = true},
       {check, QStringLiteral("Tidewick connected"), 1.0, tidewick}},
      {"pair success with attention keeps the check, tool tip says attention",
       {.paired = true, .needsAttention = true, .showPairSuccess = true, .permissionsReady = true},
       {check, QStringLiteral("Tidewick connected"), 1.0, attention}},
      {"pair success, a permission missing: the next rule",
       {.paired = true, .needsAttention = true, .showPairSuccess = true},
       {triangle, attention, 1.0, attention}},
      {"pairing wins over attention",
       {.paired = true, .needsAttention = true, .isPairing = true},
       {arrows, QStringLiteral("Tidewick is pairing"), 1.0, attention}},
      {"pairing, unpaired, offline",
       {.isPairing = true},
       {arrows, QStringLiteral("Tidewick is pairing"), 0.55, tidewick}},
  };
  for (const Case& c : cases) {
    const StatusIconLook look = statusIconLook(c.in);
    EXPECT_EQ(look.symbol, c.look.symbol) << c.what;
    EXPECT_EQ(look.description, c.look.description) << c.what;
    // EXPECT_DOUBLE_EQ tolerates the last few units of rounding in the alpha values.
    EXPECT_DOUBLE_EQ(look.alpha, c.look.alpha) << c.what;
    EXPECT_EQ(look.toolTip, c.look.toolTip) << c.what;
  }
}
