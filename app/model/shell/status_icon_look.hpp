// What the status item shows: a pure function of a few app model flags,
// which the shell reads and watches where it draws the item.
#pragma once

#include <QString>

struct StatusIconInputs {
  bool paired = false;
  bool needsAttention = false;
  bool showPairSuccess = false;
  bool permissionsReady = false;
  bool isPairing = false;
  bool online = false;
};

struct StatusIconLook {
  // The symbol's name, empty for the app's monogram.
  QString symbol;
  QString description;
  double alpha = 1.0;
  QString toolTip;

  friend bool operator==(const StatusIconLook&, const StatusIconLook&) = default;
};

inline constexpr char16_t kConnectedSymbol[] = u"checkmark.circle.fill";
inline constexpr char16_t kPairingSymbol[] = u"arrow.triangle.2.circlepath";
inline constexpr char16_t kAttentionSymbol[] = u"exclamationmark.triangle.fill";

StatusIconLook statusIconLook(const StatusIconInputs& inputs);
