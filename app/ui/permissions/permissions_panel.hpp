// The permission walkthrough: the three permissions as a step list on the
// left, the first missing one as the current step on the right (or the
// all-passed form), and the error of the last permission action below. It
// keeps no state; the host hands in values and actions.
#pragma once

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "app/model/permissions/mac_permissions.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;
class PermissionStepRow;

class PermissionsPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 590;
  static constexpr int kHeight = 265;

  struct Inputs {
    MacPermissions permissions{DiskReadStatus::unavailable, MessagesAutomation::notChecked, false};
    bool repairing = false;
    bool checking = false;
    std::optional<QString> actionError;
  };
  struct Actions {
    std::function<void(MacPermission)> perform;
    std::function<void(MacPermission)> openSettings;
    std::function<void()> refresh;
    std::function<void()> done;
  };

  PermissionsPanel(const Inputs& inputs, Actions actions, QWidget* parent = nullptr);

  void setInputs(const Inputs& inputs);

  static QString title(MacPermission permission);
  static QString detail(MacPermission permission, const MacPermissions& permissions);
  static QString actionName(MacPermission permission, const MacPermissions& permissions);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyAppearance();

  Inputs inputs_;
  Actions actions_;
  QWidget* stepList_;
  std::array<PermissionStepRow*, 3> rows_{};
  QStackedWidget* forms_;
  QWidget* passedForm_;
  QWidget* stepForm_;
  QLabel* passedMark_;
  QLabel* caption_;
  QLabel* stepTitle_;
  QLabel* stepDetail_;
  QPushButton* primary_;
  QLabel* actionError_;
};
