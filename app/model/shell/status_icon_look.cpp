#include "app/model/shell/status_icon_look.hpp"

#include "app/model/app_model.hpp"

StatusIconInputs StatusIconInputs::of(const AppModel& model) {
  return {.paired = model.paired(),
          .needsAttention = model.needsAttention(),
          .showPairSuccess = model.showPairSuccess(),
          .permissionsReady = model.permissions().ready(),
          .isPairing = model.isPairing(),
          .online = model.online()};
}

std::vector<QMetaObject::Connection> StatusIconInputs::watch(const AppModel& model, const QObject* receiver,
                                                             const std::function<void()>& changed) {
  // needsAttention() reads the permissions, the Messages setup, the sync
  // counts and issues, the billing status and the last error.
  using Signal = void (AppModel::*)();
  const Signal changes[] = {&AppModel::pairedChanged,
                            &AppModel::diskAccessChanged,
                            &AppModel::messagesAutomationChanged,
                            &AppModel::hasAccessibilityAccessChanged,
                            &AppModel::messagesSetupChanged,
                            &AppModel::diagnosticEventsChanged,
                            &AppModel::syncCountsUnavailableChanged,
                            &AppModel::unreadableMessageCountChanged,
                            &AppModel::receiptReportErrorCountChanged,
                            &AppModel::billingStatusChanged,
                            &AppModel::lastErrorChanged,
                            &AppModel::pairingStateChanged,
                            &AppModel::onlineChanged};
  std::vector<QMetaObject::Connection> connections;
  for (const Signal change : changes) connections.push_back(QObject::connect(&model, change, receiver, changed));
  return connections;
}

StatusIconLook statusIconLook(const StatusIconInputs& inputs) {
  // Attention counts only while paired.
  const bool attention = inputs.paired && inputs.needsAttention;
  const QString name = QStringLiteral("Tidewick");
  const QString needsAttention = QStringLiteral("Tidewick needs attention");
  StatusIconLook look{.symbol = {},
                      .description = name,
                      .alpha = inputs.online || attention ? 1.0 : 0.55,
                      .toolTip = attention ? needsAttention : name};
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
