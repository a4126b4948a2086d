// Finding and looking at widgets in view tests: buttons and labels by their
// text as the user sees them, pixels of a drawn widget, and the appearance.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace view_test {

// The buttons under `root` that a user sees, top to bottom.
inline std::vector<QAbstractButton*> visibleButtons(const QWidget& root) {
  std::vector<QAbstractButton*> found;
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(&root)) found.push_back(button);
  }
  std::stable_sort(found.begin(), found.end(), [&root](const QWidget* a, const QWidget* b) {
    return a->mapTo(&root, QPoint()).y() < b->mapTo(&root, QPoint()).y();
  });
  return found;
}

inline QAbstractButton* button(const QWidget& root, const QString& text) {
  for (auto* candidate : visibleButtons(root)) {
    if (candidate->text() == text) return candidate;
  }
  return nullptr;
}

inline std::vector<QString> buttonTexts(const QWidget& root) {
  std::vector<QString> texts;
  for (const auto* candidate : visibleButtons(root)) texts.push_back(candidate->text());
  return texts;
}

inline QLabel* label(const QWidget& root, const QString& text) {
  for (auto* candidate : root.findChildren<QLabel*>()) {
    if (candidate->text() == text && candidate->isVisibleTo(&root)) return candidate;
  }
  return nullptr;
}

// Lays `widget` out as shown and draws it.
inline QImage draw(QWidget& widget) {
  widget.adjustSize();
  widget.show();
  QApplication::processEvents();
  return widget.grab().toImage();
}

inline QRgb pixelAt(const QImage& image, const QWidget& root, const QWidget& child, QPoint offset) {
  const QPoint at = child.mapTo(&root, offset) * image.devicePixelRatio();
  return image.pixel(at) & 0xFFFFFF;
}

// Switches the application to a dark palette for its lifetime.
class DarkAppearance {
 public:
  DarkAppearance() : saved_(QApplication::palette()) {
    QPalette dark = saved_;
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) dark.setColor(role, QColor(0x1E1E1E));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) dark.setColor(role, Qt::white);
    QColor placeholder(Qt::white);
    placeholder.setAlpha(128);
    dark.setColor(QPalette::PlaceholderText, placeholder);
    QApplication::setPalette(dark);
  }
  ~DarkAppearance() { QApplication::setPalette(saved_); }

 private:
  QPalette saved_;
};

}  // namespace view_test
