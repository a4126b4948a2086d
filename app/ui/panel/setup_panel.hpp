// The content of the menu-bar panel: the pairing form while the Mac is not
// paired (or while a code from a pairing link waits for the user's Pair), the
// paired-Mac menu otherwise. It reads the model, follows its change signals,
// and hands every action to the model or to its host.
#pragma once

#include <QWidget>

#include <functional>

#include "app/model/app_model.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class PairedTransportMenu;
class TidewickMenu;

class SetupPanel final : public QWidget {
  Q_OBJECT

 public:
  SetupPanel(AppModel& model, std::function<void(MacSettingsSection)> settings, std::function<void()> permissions,
             QWidget* parent = nullptr);

  // A code with something besides whitespace, and no pairing under way.
  bool canPair() const;
  QString menuStatus() const;
  // Starts pairing when canPair(); the model guards against a second run.
  void submitCode();

  TidewickMenu& pairingForm() const { return *pairingForm_; }
  PairedTransportMenu& pairedMenu() const { return *pairedMenu_; }

 private:
  QWidget* makeFormContent();
  void refresh();
  void applyAppearance();

  AppModel& model_;
  std::function<void(MacSettingsSection)> settings_;
  std::function<void()> permissions_;
  TidewickMenu* pairingForm_;
  PairedTransportMenu* pairedMenu_;
  QLineEdit* code_ = nullptr;
  QPushButton* pair_ = nullptr;
  QWidget* linkRow_ = nullptr;
  QLabel* linkHost_ = nullptr;
  QLabel* error_ = nullptr;
};
