// An application-modal alert: the app waits for the user's answer.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

struct AlertRequest {
  QString message;
  QString informative;
  QStringList buttons;  // in order; the first is the default

  bool operator==(const AlertRequest&) const = default;
};

class ModalAlert {
 public:
  virtual ~ModalAlert() = default;

  // Shows `request` and returns once the user has answered: the index of the
  // button chosen, none when the alert went away without one.
  virtual std::optional<int> runModal(const AlertRequest& request) = 0;
};

}  // namespace platform
