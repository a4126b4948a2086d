// The app's property-list door: the size cap, the XML and binary depth and
// graph checks, libplist behind them and the conversion to our values, then
// the XML writer the preferences use on what was read.
#include <QByteArray>

#include "app/platform/property_list.hpp"
#include "common/error.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The preferences domains' cap; the defaults for depth and expanded size.
  platform::PlistLimits limits;
  limits.maxBytes = 1024 * 1024;
  platform::PlistValue value;
  try {
    value = platform::parsePropertyList(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
                                        limits);
  } catch (const tidewick::Error&) {
    return 0;
  }
  try {
    (void)platform::propertyListXml(value);
  } catch (const tidewick::Error&) {
  }
  return 0;
}
