// What the status item shows: a pure function of a few app model flags,
// recomputed whenever the model announces a change of one of them.
#pragma once

#include <QMetaObject>
#include <QString>

#include <functional>
#include <vector>

class AppModel;
class QObject;

struct StatusIconInputs {
  bool paired = false;
  bool needsAttention = false;
  bool showPairSuccess = false;
  bool permissionsReady = false;
  bool isPairing = false;
  bool online = false;

  static StatusIconInputs of(const AppModel& model);
  // Calls `changed` after every change of a value `of` reads, as long as
  // `receiver` lives; the connections, to end it sooner.
  static std::vector<QMetaObject::Connection> watch(const AppModel& model, const QObject* receiver,
                                                    const std::function<void()>& changed);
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
