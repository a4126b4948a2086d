/*
 * value and forChild both work from one process() snapshot, so every Environment gets them alike.
 */
#include "app/platform/environment.hpp"

namespace platform {

std::optional<QString> Environment::value(const QString& name) const {
  const QProcessEnvironment all = process();
  // contains tells an unset variable from one set to an empty string.
  if (!all.contains(name)) return std::nullopt;
  return all.value(name);
}

QProcessEnvironment Environment::forChild() const {
  QProcessEnvironment child = process();
  child.remove(QStringLiteral("TIDEWICK_CONFIG_DIR"));
  return child;
}

QProcessEnvironment SystemEnvironment::process() const { return QProcessEnvironment::systemEnvironment(); }

}  // namespace platform
