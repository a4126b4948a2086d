// Linux has no Messages app: it never runs and cannot be launched.
#pragma once

#include "app/platform/messages_app.hpp"

namespace platform {

class AbsentMessagesApp final : public MessagesApp {
 public:
  bool running() const override { return false; }
  void activate(std::function<void(bool ok)> done) override;
};

}  // namespace platform
