// The install script the updater hands the swap of the bundles to.
#pragma once

#include <string_view>

namespace updater_detail {

extern const std::string_view kInstallScript;

}  // namespace updater_detail
