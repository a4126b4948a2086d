// Starting the app when the user logs in.
#pragma once

namespace platform {

class LoginItem {
 public:
  virtual ~LoginItem() = default;

  virtual bool enabled() const = 0;
  // Each answers whether the change was made.
  virtual bool registerItem() = 0;
  virtual bool unregisterItem() = 0;
};

}  // namespace platform
