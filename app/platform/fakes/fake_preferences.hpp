// Preferences domains held in memory, with switches for the failures a test
// needs: a domain that cannot be opened, writes that fail.
#pragma once

#include <map>
#include <set>

#include "app/platform/preferences.hpp"

namespace platform {

class FakePreferences final : public Preferences {
 public:
  // Stored values by domain, then key.
  std::map<QString, std::map<QString, PlistValue>> domains;
  // Names for which domain() gives nothing.
  std::set<QString> unopenable;
  // While false every change fails and stores nothing.
  bool writable = true;

  std::unique_ptr<PreferencesDomain> domain(const QString& name) override;
};

}  // namespace platform
