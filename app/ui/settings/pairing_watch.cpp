#include "app/ui/settings/pairing_watch.hpp"

#include "app/model/app_model.hpp"

PairingWatch::PairingWatch(const AppModel& model, QObject* parent)
    : QObject(parent), model_(model), paired_(model.paired()) {
  // A pairing ends in the new status; an unpairing resets the connection,
  // the counts and the report statuses.
  for (const auto signal :
       {&AppModel::statusChanged, &AppModel::onlineChanged, &AppModel::isPairingChanged,
        &AppModel::lastLocationIdChanged, &AppModel::lastErrorChanged, &AppModel::settingsSectionChanged,
        &AppModel::pendingReviewCountChanged, &AppModel::diagnosticsStatusChanged, &AppModel::incidentStatusChanged,
        &AppModel::conversationSyncChanged}) {
    connect(&model_, signal, this, &PairingWatch::check);
  }
}

void PairingWatch::check() {
  if (model_.paired() == paired_) return;
  paired_ = model_.paired();
  Q_EMIT changed();
}
