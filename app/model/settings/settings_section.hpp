// The sections of the settings window; the raw values are their titles.
#pragma once

#include <array>
#include <string_view>

#include "app/model/common/raw_values.hpp"

enum class MacSettingsSection { connection, account, preferences, support };

template <>
struct RawValues<MacSettingsSection> {
  static constexpr std::array<std::string_view, 4> texts = {"Connection", "Account", "Preferences", "Help & Support"};
};

inline constexpr std::array<MacSettingsSection, 4> kMacSettingsSections = {
    MacSettingsSection::connection, MacSettingsSection::account, MacSettingsSection::preferences,
    MacSettingsSection::support};
