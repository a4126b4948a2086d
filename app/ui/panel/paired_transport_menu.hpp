// The panel's content while the Mac is paired: the account and connection
// state in the header, then the actions (permissions, the CRM, review,
// settings, help). It keeps no state; the host hands in values and actions.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class MenuRow;
class QPushButton;
class TidewickMenu;

class PairedTransportMenu final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    QString account;
    QString status;
    bool needsAttention = false;
    bool permissionsReady = false;
    bool canOpenCRM = false;
    std::optional<int> pendingReviewCount;
  };
  struct Actions {
    std::function<void()> openReview;
    std::function<void()> openCRM;
    std::function<void()> openSettings;
    std::function<void()> openHelp;
    std::function<void()> review;
  };

  PairedTransportMenu(const Inputs& inputs, Actions actions, QWidget* parent = nullptr);

  void setInputs(const Inputs& inputs);
  TidewickMenu& menu() const { return *menu_; }

  // "Review 1 conversation", "Review 2 conversations".
  static QString reviewLabel(int count);

 private:
  QColor indicator() const;

  Inputs inputs_;
  Actions actions_;
  TidewickMenu* menu_;
  QPushButton* reviewPermissions_;
  MenuRow* openConversations_;
  MenuRow* reviewConversations_;
};
