// The Messages app for tests: runs when the test says so; every activation is
// kept until the test answers it, or answered on its own (later) with
// `autoAnswer` when that is set.
#pragma once

#include <QObject>
#include <optional>
#include <vector>

#include "app/platform/messages_app.hpp"

namespace platform {

class FakeMessagesApp final : public QObject, public MessagesApp {
  Q_OBJECT

 public:
  bool running() const override { return isRunning; }
  void activate(std::function<void(bool ok)> done) override;

  // Answers activation `index` now; false when there is none or it was answered.
  bool answer(std::size_t index, bool ok);

  bool isRunning = false;
  std::optional<bool> autoAnswer;
  std::vector<std::function<void(bool)>> activations;  // each empty once answered
};

}  // namespace platform
