// The permissions window's content: the walkthrough panel fed from the
// model's permission state, its actions handed to the model.
#pragma once

#include <QWidget>

#include <functional>

#include "app/model/app_model.hpp"

class PermissionsPanel;

class PermissionWindowContent final : public QWidget {
  Q_OBJECT

 public:
  PermissionWindowContent(AppModel& model, std::function<void()> done, QWidget* parent = nullptr);

  PermissionsPanel& panel() const { return *panel_; }

 private:
  void refresh();

  AppModel& model_;
  PermissionsPanel* panel_;
};
