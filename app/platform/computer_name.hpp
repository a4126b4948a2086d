// The computer's name, as the Mac's localised computer name would be read:
// the same name the agent reports (the pretty host name, else the host name).
#pragma once

#include <QString>

namespace platform {

class ComputerName {
 public:
  virtual ~ComputerName() = default;
  // The name; the host name when there is no pretty name or it cannot be
  // read; empty only when neither can be had.
  virtual QString read() const = 0;
};

class SystemComputerName final : public ComputerName {
 public:
  QString read() const override;
};

}  // namespace platform
