// Whether this Mac is paired, for the settings window's parts that show or
// hide what only a paired Mac has. The model has no change signal for it:
// pairing and unpairing always change one of the fields watched here, so the
// state is read again after each of them and `changed` says when it differs.
#pragma once

#include <QObject>

class AppModel;

class PairingWatch final : public QObject {
  Q_OBJECT

 public:
  explicit PairingWatch(const AppModel& model, QObject* parent = nullptr);

  bool paired() const { return paired_; }

 Q_SIGNALS:
  void changed();

 private:
  void check();

  const AppModel& model_;
  bool paired_;
};
