/*
 * Connects the model to a PermissionsPanel: each click in the panel becomes a model call, and each
 * listed model signal makes refresh rebuild the panel's inputs from the model. The host's done
 * callback passes to the panel unchanged.
 */
#include "app/ui/permissions/permission_window_content.hpp"

#include <QBoxLayout>

#include "app/ui/permissions/permissions_panel.hpp"

PermissionWindowContent::PermissionWindowContent(AppModel& model, std::function<void()> done, QWidget* parent)
    : QWidget(parent), model_(model) {
  PermissionsPanel::Actions actions;
  // Each click starts its own step; the model guards the consent request.
  actions.perform = [this](MacPermission permission) { model_.performPermissionStep(permission); };
  actions.openSettings = [this](MacPermission permission) { model_.openPermissionSettings(permission); };
  actions.refresh = [this] { model_.checkPermissions(); };
  actions.done = std::move(done);
  // Empty inputs at first; the refresh at the end of the constructor fills them.
  panel_ = new PermissionsPanel({}, std::move(actions), this);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->addWidget(panel_);
  for (const auto signal : {&AppModel::diskAccessChanged, &AppModel::messagesAutomationChanged,
                            &AppModel::hasAccessibilityAccessChanged, &AppModel::completedPermissionSetupChanged,
                            &AppModel::checkingMessagesAutomationChanged, &AppModel::permissionActionErrorChanged}) {
    connect(&model_, signal, this, &PermissionWindowContent::refresh);
  }
  refresh();
}

void PermissionWindowContent::refresh() {
  // The panel gets a fresh snapshot of these four values each time, so it never reads the model
  // itself.
  panel_->setInputs({model_.permissions(), model_.completedPermissionSetup(), model_.checkingMessagesAutomation(),
                     model_.permissionActionError()});
}
