// Application-modal alerts as message boxes.
#pragma once

#include "app/platform/modal_alert.hpp"

class MessageBoxAlert final : public platform::ModalAlert {
 public:
  std::optional<int> runModal(const platform::AlertRequest& request) override;
};
