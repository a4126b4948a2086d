#include "app/platform/computer_name.hpp"

#include "common/computer_name.hpp"
#include "common/error.hpp"

namespace platform {

QString SystemComputerName::read() const {
  try {
    return QString::fromStdString(tidewick::computer_name());
  } catch (const tidewick::Error&) {  // an unreadable machine-info file: the host name still serves
  }
  try {
    return QString::fromStdString(tidewick::host_name());
  } catch (const tidewick::Error&) {
    return {};
  }
}

}  // namespace platform
