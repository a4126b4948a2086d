// A computer name the test chooses.
#pragma once

#include "app/platform/computer_name.hpp"

namespace platform {

class FakeComputerName final : public ComputerName {
 public:
  QString name;

  QString read() const override { return name; }
};

}  // namespace platform
