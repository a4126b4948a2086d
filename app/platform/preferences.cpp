#include "app/platform/preferences.hpp"

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "app/platform/replace_file.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace platform {

namespace {

Q_LOGGING_CATEGORY(preferencesLog, "com.corviworks.tidewick.preferences")

constexpr PlistLimits kDomainLimits{FilePreferences::kMaxBytes};

class FileDomain final : public PreferencesDomain {
 public:
  explicit FileDomain(QString path) : path_(std::move(path)) {}

  std::optional<PlistValue> value(const QString& key) const override {
    const PlistValue members = load().members;
    if (const PlistValue* found = members.member(key)) return *found;
    return std::nullopt;
  }

  bool setValue(const QString& key, const PlistValue& value) override {
    Loaded loaded = load();
    auto& entries = std::get<PlistValue::Dictionary>(loaded.members.value);
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != entries.end()) {
      found->second = value;
    } else {
      entries.emplace_back(key, value);
    }
    return save(loaded);
  }

  bool remove(const QString& key) override {
    Loaded loaded = load();
    auto& entries = std::get<PlistValue::Dictionary>(loaded.members.value);
    const auto kept =
        std::remove_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
    if (kept == entries.end()) return true;
    entries.erase(kept, entries.end());
    return save(loaded);
  }

 private:
  // The domain's members and whether the file holds more than they are.
  struct Loaded {
    PlistValue members{PlistValue::Dictionary{}};
    bool damaged = false;
  };

  // A missing file is an empty domain. Of one that cannot be read whole
  // (unreadable, malformed, too large, not a dictionary) the members that
  // can be read one by one count, and the file is damaged.
  Loaded load() const {
    std::string bytes;
    try {
      bytes = tidewick::read_regular_file(QFile::encodeName(path_).toStdString(), kDomainLimits.max_bytes);
    } catch (const tidewick::Error& error) {
      const auto* system = error.find<tidewick::SystemError>();
      return {.damaged = system == nullptr || system->number != ENOENT};
    }
    const QByteArray contents(bytes.data(), static_cast<qsizetype>(bytes.size()));
    try {
      PlistValue read = parsePropertyList(contents, kDomainLimits);
      if (read.dictionary() != nullptr) return {std::move(read)};
    } catch (const tidewick::Error&) {
    }
    return {{readableMembers(contents, kDomainLimits)}, true};
  }

  // Moves a damaged file aside, so the write that follows never replaces
  // what could not be read.
  bool keepDamagedFile() const {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = path_ + QStringLiteral(".damaged-") + stamp;
    struct stat taken {};
    for (int n = 2; ::lstat(QFile::encodeName(aside).constData(), &taken) == 0; ++n) {
      aside = path_ + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    }
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(aside).constData()) != 0) return false;
    qCWarning(preferencesLog) << "Preferences file" << path_ << "could not be read whole; kept as" << aside;
    return true;
  }

  bool save(const Loaded& loaded) const {
    QByteArray xml;
    try {
      xml = propertyListXml(loaded.members);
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
    if (loaded.damaged && !keepDamagedFile()) return false;
    // Private before the first byte is written.
    return !replaceFile(path_, xml, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
