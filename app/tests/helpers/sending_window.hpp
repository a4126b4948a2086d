// A window with a group reply in flight, as far as quitting goes: it refuses
// to close until let go, and counts the refusals.
#pragma once

#include <QCloseEvent>
#include <QWidget>

class SendingWindow final : public QWidget {
 public:
  void letGo() { refusing_ = false; }
  int refused() const { return refused_; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (refusing_) {
      ++refused_;
      event->ignore();
      return;
    }
    QWidget::closeEvent(event);
  }

 private:
  bool refusing_ = true;
  int refused_ = 0;
};
