// The row "New conversations from": the address Messages on this Mac starts
// new conversations from (a fresh read of Messages Settings, else the account
// file's), with a button to check or change it. It keeps no state of its own;
// the host hands in values and actions, and whether the Settings read is
// still fresh is decided from the clock each time the row is drawn.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "app/model/messages_setup/settings_sender.hpp"
#include "app/platform/clock.hpp"

class QLabel;
class QMenu;
class QPushButton;
class MiddleElidedLabel;

class MessagesDefaultSenderView final : public QWidget {
  Q_OBJECT

 public:
  // `address`: the account file's sender in display form; `issue`: why the
  // account file gave none.
  MessagesDefaultSenderView(platform::Clock& clock, std::optional<QString> address, std::optional<QString> issue,
                            SettingsSenderObservation observation = {}, std::function<void()> openSettings = nullptr,
                            std::function<void()> changeSender = nullptr, QWidget* parent = nullptr);

  // New values from the host.
  void setSender(std::optional<QString> address, std::optional<QString> issue, SettingsSenderObservation observation);

  // The hover help of the sender line.
  QString senderHelp() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::optional<QString> displayedAddress() const;
  QString displayedIssue() const;
  void refresh();
  void applyAppearance();
  void showContextMenu(const QPoint& at);

  platform::Clock& clock_;
  std::optional<QString> address_;
  std::optional<QString> issue_;
  SettingsSenderObservation observation_;
  std::function<void()> openSettings_;
  std::function<void()> changeSender_;
  std::function<void()> buttonAction_;
  // What the row shows now, to notice when the fresh read has gone stale.
  std::optional<QString> shown_;

  QWidget* senderLine_;
  QLabel* heading_;
  MiddleElidedLabel* addressLabel_;
  QPushButton* button_;
  QMenu* contextMenu_;
  QLabel* lastSeen_;
  QLabel* caption_;
};
