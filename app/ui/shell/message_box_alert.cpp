/*
 * Runs an alert request as a modal message box and answers with the index of the pressed button in
 * the request's own list.
 */
#include "app/ui/shell/message_box_alert.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

std::optional<int> MessageBoxAlert::runModal(const platform::AlertRequest& request) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Tidewick"));
  box.setText(request.message);
  box.setInformativeText(request.informative);
  std::vector<QAbstractButton*> buttons;
  for (const QString& title : request.buttons) {
    // Roles only order the buttons; the answer is the index in the request.
    buttons.push_back(box.addButton(title, buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  }
  if (!buttons.empty()) box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
  box.exec();
  // A box closed without any listed button, including one whose request listed none, falls through
  // to no answer.
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    if (box.clickedButton() == buttons[index]) return static_cast<int>(index);
  }
  return std::nullopt;
}
