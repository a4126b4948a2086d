// An environment the test writes.
#pragma once

#include "app/platform/environment.hpp"

namespace platform {

class FakeEnvironment final : public Environment {
 public:
  QProcessEnvironment variables;

  QProcessEnvironment process() const override { return variables; }
};

}  // namespace platform
