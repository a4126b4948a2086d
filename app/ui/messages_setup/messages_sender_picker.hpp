// The content of the sender window: the numbers and e-mail addresses Messages
// on this Mac offers for new conversations, the one in use marked, and a
// change made by picking another, confirmed by reading Messages Settings back.
// Every run, successful or not, ends with `refreshSender`.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include "app/model/app_model.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

class MessagesSenderPicker final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 400;  // margins included
  static constexpr int kMargin = 24;

  explicit MessagesSenderPicker(
      AppModel& model, std::function<void()> refreshSender = [] {}, QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  const std::optional<MessagesSettingsSender::Options>& options() const { return options_; }
  const std::optional<QString>& error() const { return error_; }
  bool changed() const { return changed_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Outcome {
    std::optional<MessagesSettingsSender::Options> options;
    std::optional<QString> error;
    bool changed = false;

    static Outcome failed(QString message) {
      Outcome outcome;
      outcome.error = std::move(message);
      return outcome;
    }
  };

  // Reads the addresses (no selection) or changes the default to `selection`
  // and confirms it; ignored while a run is in progress.
  void run(std::optional<QString> selection);
  void finish(Outcome outcome);
  void render();
  void applyAppearance();

  AppModel& model_;
  std::function<void()> refreshSender_;
  std::optional<MessagesSettingsSender::Options> options_;
  bool busy_ = false;
  std::optional<QString> error_;
  bool changed_ = false;

  QWidget* progress_;
  QWidget* list_;
  QVBoxLayout* rows_;
  QLabel* errorLabel_;
  QLabel* changedLabel_;
  QPushButton* reload_;
  QLabel* existing_;
};
