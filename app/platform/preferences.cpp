#include "app/platform/preferences.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

#include "app/platform/replace_file.hpp"
#include "common/error.hpp"

namespace platform {

namespace {

constexpr PlistLimits kDomainLimits{FilePreferences::kMaxBytes};

class FileDomain final : public PreferencesDomain {
 public:
  explicit FileDomain(QString path) : path_(std::move(path)) {}

  std::optional<PlistValue> value(const QString& key) const override {
    const PlistValue members = load();
    if (const PlistValue* found = members.member(key)) return *found;
    return std::nullopt;
  }

  bool set_value(const QString& key, const PlistValue& value) override {
    PlistValue members = load();
    auto& entries = std::get<PlistValue::Dictionary>(members.value);
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != entries.end()) {
      found->second = value;
    } else {
      entries.emplace_back(key, value);
    }
    return save(members);
  }

  bool remove(const QString& key) override {
    PlistValue members = load();
    auto& entries = std::get<PlistValue::Dictionary>(members.value);
    const auto kept =
        std::remove_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
    if (kept == entries.end()) return true;
    entries.erase(kept, entries.end());
    return save(members);
  }

 private:
  // The domain's members; an empty dictionary for a file that is missing,
  // unreadable, malformed or not a dictionary.
  PlistValue load() const {
    try {
      PlistValue read = read_property_list_file(path_, kDomainLimits);
      if (read.dictionary() != nullptr) return read;
    } catch (const tidewick::Error&) {
    }
    return {PlistValue::Dictionary{}};
  }

  bool save(const PlistValue& members) const {
    QByteArray xml;
    try {
      xml = property_list_xml(members);
    } catch (const tidewick::Error&) {
      return false;
    }
    // A file this change could not read back would lose the whole domain.
    if (static_cast<std::size_t>(xml.size()) > kDomainLimits.max_bytes) return false;
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QFileInfo::exists(folder)) {
      if (!QDir().mkpath(folder)) return false;
      QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Private before the first byte is written.
    return !replace_file(path_, xml, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }

  QString path_;
};

// A domain name is one plain file name.
bool valid_domain_name(const QString& name) {
  return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

}  // namespace

FilePreferences::FilePreferences()
    : FilePreferences(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) {}

FilePreferences::FilePreferences(QString folder) : folder_(std::move(folder)) {}

QString FilePreferences::path(const QString& name) const {
  return folder_ + QLatin1Char('/') + name + QStringLiteral(".plist");
}

std::unique_ptr<PreferencesDomain> FilePreferences::domain(const QString& name) {
  if (!valid_domain_name(name) || folder_.isEmpty()) return nullptr;
  return std::make_unique<FileDomain>(path(name));
}

}  // namespace platform
