// Keep-awake for tests: counts the activities that hold and keeps their reasons.
#pragma once

#include <QStringList>
#include <memory>

#include "app/platform/keep_awake.hpp"

namespace platform {

class FakeKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<KeepAwakeActivity> begin(const QString& reason) override;

  // Activities begun and not yet dropped.
  int active() const { return *active_; }
  // The reason of every activity begun, in order.
  QStringList reasons;

 private:
  std::shared_ptr<int> active_ = std::make_shared<int>(0);
};

}  // namespace platform
