// The process environment: what the app reads of it, and the environment its
// child programs get.
#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The whole environment of this process.
  virtual QProcessEnvironment process() const = 0;

  // One variable; none when unset.
  std::optional<QString> value(const QString& name) const;
  // The environment for a child program: this process's without
  // TIDEWICK_CONFIG_DIR, which only the agent honours, so the agents the app
  // starts always use the app's folder, ~/.tidewick.
  QProcessEnvironment forChild() const;
};

// The environment of this process as it is at each call.
class SystemEnvironment final : public Environment {
 public:
  QProcessEnvironment process() const override;
};

}  // namespace platform
