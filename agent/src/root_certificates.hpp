// The public root certificates the agent trusts, compiled in at build time
// (plus the test authority in test builds): one PEM text.
#pragma once

#include <string_view>

namespace transport {

extern const std::string_view kRootCertificates;

}  // namespace transport
