// Preferences domains, the stand-in for macOS user defaults: one XML property
// list per domain, "<domain>.plist" in the XDG config folder. Values keep
// their property-list type, so a string "false" stays a string.
#pragma once

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/platform/property_list.hpp"

namespace platform {

// The app's domain and the one of earlier builds.
inline const QString kPreferencesDomain = QStringLiteral("com.corviworks.tidewick");
inline const QString kLegacyPreferencesDomain = QStringLiteral("studio.oakmantle.tidewick");

class PreferencesDomain {
 public:
  virtual ~PreferencesDomain() = default;
  // The value stored under `key` with its type; none when absent.
  virtual std::optional<PlistValue> value(const QString& key) const = 0;
  // Stores `value` under `key`; false when it could not be stored.
  virtual bool setValue(const QString& key, const PlistValue& value) = 0;
  // Removes `key`; false when the domain could not be written.
  virtual bool remove(const QString& key) = 0;

  bool hasValue(const QString& key) const { return value(key).has_value(); }
};

class Preferences {
 public:
  virtual ~Preferences() = default;
  // The domain named `name`; null when no domain can have that name.
  virtual std::unique_ptr<PreferencesDomain> domain(const QString& name) = 0;
};

class PreferencesFile;

// The domains as files in `folder` (the XDG config folder by default). A
// missing file reads as an empty domain. A file is read again only after it
// changed on disk, and written only when a value changes, replaced atomically
// with mode 0600 and always within the limits its reader takes. A file that
// cannot be read whole is kept aside as "<file>.damaged-<UTC time>" as soon
// as it is met (the legacy domain's at its next change only), and the members
// of it that can be read are written back (as many as the limits hold); only
// the three newest files kept aside stay.
class FilePreferences final : public Preferences {
 public:
  // Limits of a domain file; a change that would pass them is refused.
  static constexpr std::size_t kMaxBytes = 1 << 20;

  FilePreferences();
  explicit FilePreferences(QString folder);

  std::unique_ptr<PreferencesDomain> domain(const QString& name) override;
  // The file of the domain `name`.
  QString path(const QString& name) const;

 private:
  QString folder_;
  std::mutex mutex_;
  // Each domain's file as last read, shared by the domain objects handed out.
  std::map<QString, std::shared_ptr<PreferencesFile>> files_;
};

}  // namespace platform
