// Keeping the computer from idle sleep while the app works: an activity holds
// it off from the moment it begins until it is dropped.
#pragma once

#include <QString>
#include <memory>

namespace platform {

class KeepAwakeActivity {
 public:
  virtual ~KeepAwakeActivity() = default;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;

  // Holds off idle system sleep (not the display's) until the activity goes.
  // Never fails: where the system offers no way, nothing is held.
  virtual std::unique_ptr<KeepAwakeActivity> begin(const QString& reason) = 0;
};

}  // namespace platform
