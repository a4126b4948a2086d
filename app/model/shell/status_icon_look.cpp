/*
 * Derives the status item's symbol, description, opacity and tool tip from the input flags.
 */
#include "app/model/shell/status_icon_look.hpp"

StatusIconLook statusIconLook(const StatusIconInputs& inputs) {
  // Attention counts only while paired.
  const bool attention = inputs.paired && inputs.needsAttention;
  const QString name = QStringLiteral("Tidewick");
  const QString needsAttention = QStringLiteral("Tidewick needs attention");
  StatusIconLook look{.symbol = {},
                      .description = name,
                      .alpha = inputs.online || attention ? 1.0 : 0.55,
                      .toolTip = attention ? needsAttention : name};
  // Pair success, shown only once permissions are ready, comes before pairing, and pairing comes
  // before attention. For example, a Mac that is paired, needs attention and is pairing shows the
  // pairing symbol but keeps the attention tool tip and full opacity.
  if (inputs.showPairSuccess && inputs.permissionsReady) {
    look.symbol = QString::fromUtf16(kConnectedSymbol);
    look.description = QStringLiteral("Tidewick connected");
  } else if (inputs.isPairing) {
    look.symbol = QString::fromUtf16(kPairingSymbol);
    look.description = QStringLiteral("Tidewick is pairing");
  } else if (attention) {
    look.symbol = QString::fromUtf16(kAttentionSymbol);
    look.description = needsAttention;
  }
  return look;
}
