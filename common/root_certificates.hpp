// The public root certificates the programs trust, compiled in at build time
// (plus the test authority in test builds): one PEM text.
#pragma once

#include <string_view>

namespace tidewick {

extern const std::string_view kRootCertificates;

}  // namespace tidewick
