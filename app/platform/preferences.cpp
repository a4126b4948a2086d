#include "app/platform/preferences.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/platform/replace_file.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace platform {

namespace {

Q_LOGGING_CATEGORY(preferencesLog, "com.corviworks.tidewick.preferences")

constexpr PlistLimits kDomainLimits{FilePreferences::kMaxBytes};
// Files kept aside because they could not be read whole: the newest stay.
constexpr qsizetype kKeptDamagedFiles = 3;

std::int64_t nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// What tells one version of a file from another without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// File times may come from a clock that steps once a tick (older kernels,
// file systems without fine-grained times), so a file changed in the tick it
// was read in can change again leaving the same stamp. Only a stamp from
// before the read's tick tells that the file is still the one read.
bool settledBefore(const FileStamp& stamp, const timespec& tick) {
  return std::max(stamp.modified, stamp.changed) < nanoseconds(tick);
}

// Errors that say what stands at the file's place is no domain file. Others
// (out of descriptors or memory, an I/O error) may pass and leave the file
// alone.
bool isDamage(int number) {
  return number == EISDIR || number == EINVAL || number == EFBIG || number == EACCES || number == EPERM ||
         number == ELOOP;
}

// Of the members read from a damaged file, as many as a file within the
// limits holds, the smallest first so that the user's choices beside a huge
// value stay; the others are dropped and logged. The kept ones keep their order.
PlistValue::Dictionary fitWithinLimits(PlistValue::Dictionary members, const QString& path) {
  const auto drop = [&](const PlistMember& member, const char* why) {
    qCWarning(preferencesLog) << "Preferences file" << path << "dropped the member" << member.first << why;
  };
  // Each member adds its own lines and elements to those of the empty domain
  // (and 7 bytes more, as "<dict/>" opens into "<dict>" ... "</dict>").
  const QByteArray empty = propertyListXml(PlistValue{PlistValue::Dictionary{}});
  const PlistXmlExtent base = measurePropertyListXml(empty);
  struct Share {
    std::size_t index = 0;
    std::size_t bytes = 0;
    std::size_t elements = 0;
    double weight = 0;  // of the tighter limit
  };
  std::vector<Share> shares;
  for (std::size_t i = 0; i < members.size(); ++i) {
    try {
      const QByteArray alone = propertyListXml(PlistValue{PlistValue::Dictionary{members[i]}});
      const PlistXmlExtent extent = measurePropertyListXml(alone);
      Share share{i, extent.bytes - base.bytes, extent.elements - base.elements};
      share.weight = std::max(static_cast<double>(share.bytes) / static_cast<double>(kDomainLimits.maxBytes),
                              static_cast<double>(share.elements) / static_cast<double>(kDomainLimits.maxValues));
      shares.push_back(share);
    } catch (const tidewick::Error&) {
      drop(members[i], "(cannot be written)");
    }
  }
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.weight < b.weight; });
  std::vector<bool> kept(members.size(), false);
  std::size_t bytes = base.bytes;
  std::size_t elements = base.elements;
  for (const Share& share : shares) {
    if (bytes + share.bytes > kDomainLimits.maxBytes || elements + share.elements > kDomainLimits.maxValues) {
      drop(members[share.index], "(the file's limits are full)");
      continue;
    }
    bytes += share.bytes;
    elements += share.elements;
    kept[share.index] = true;
  }
  PlistValue::Dictionary fitted;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (kept[i]) fitted.push_back(std::move(members[i]));
  }
  return fitted;
}

}  // namespace

// One domain file as this process last read it.
class PreferencesFile {
 public:
  // `healsOnRead`: a damaged file is set aside and written back as soon as a
  // read meets it, not only at the next change.
  PreferencesFile(QString path, bool healsOnRead) : path_(std::move(path)), healsOnRead_(healsOnRead) {}

  std::optional<PlistValue> value(const QString& key) {
    const std::lock_guard lock(mutex_);
    refresh();
    if (healsOnRead_ && needsSettingAside()) store(members_);
    for (const auto& [name, item] : members_) {
      if (name == key) return item;
    }
    return std::nullopt;
  }

  bool setValue(const QString& key, const PlistValue& value) {
    const std::lock_guard lock(mutex_);
    refresh();
    if (unread_) return false;
    PlistValue::Dictionary next = members_;
    const auto found = std::find_if(next.begin(), next.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == next.end()) {
      next.emplace_back(key, value);
    } else if (found->second == value && !needsSettingAside()) {
      return true;
    } else {
      found->second = value;
    }
    return store(std::move(next));
  }

  bool remove(const QString& key) {
    const std::lock_guard lock(mutex_);
    refresh();
    if (unread_) return false;
    PlistValue::Dictionary next = members_;
    const auto erased = std::erase_if(next, [&](const auto& entry) { return entry.first == key; });
    if (erased == 0 && !needsSettingAside()) return true;
    return store(std::move(next));
  }

 private:
  // A damaged file is set aside and written back healthy the first time it
  // is met; when that fails, the next change tries again.
  bool needsSettingAside() const { return damaged_ && !setAsideTried_; }

  // Brings the members up to date with the file, reading it only when its
  // stamp is not the one of the last read.
  void refresh() {
    timespec tick{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &tick);
    const std::optional<FileStamp> stamp = stampOf(path_);
    if (stamp && stamp == known_) return;
    known_.reset();
    load();
    setAsideTried_ = false;
    if (!trimmed_) {  // what earlier runs left aside
      trimmed_ = true;
      trimDamagedFiles({});
    }
    if (stamp && !unread_ && settledBefore(*stamp, tick)) known_ = stamp;
  }

  // A missing file is an empty domain. Of one that cannot be read whole
  // (malformed, past the limits, not a dictionary, not a readable regular
  // file) the members that can be read one by one count, as many as a file
  // within the limits holds, and the file is damaged.
  void load() {
    members_.clear();
    damaged_ = false;
    unread_ = false;
    std::string bytes;
    try {
      bytes = tidewick::read_regular_file(QFile::encodeName(path_).toStdString(), kDomainLimits.maxBytes);
    } catch (const tidewick::Error& error) {
      const auto* system = error.find<tidewick::SystemError>();
      const int number = system != nullptr ? system->number : EIO;
      if (number == ENOENT) return;
      damaged_ = isDamage(number);
      unread_ = !damaged_;
      if (unread_) qCWarning(preferencesLog) << "Preferences file" << path_ << "could not be read:" << error.what();
      return;
    }
    const QByteArray contents(bytes.data(), static_cast<qsizetype>(bytes.size()));
    try {
      PlistValue read = parsePropertyList(contents, kDomainLimits);
      if (auto* members = std::get_if<PlistValue::Dictionary>(&read.value)) {
        members_ = std::move(*members);
        return;
      }
    } catch (const tidewick::Error&) {
    }
    damaged_ = true;
    members_ = fitWithinLimits(readableMembers(contents, kDomainLimits), path_);
  }

  // Writes `next` as the whole domain, after setting a damaged file aside.
  bool store(PlistValue::Dictionary next) {
    if (damaged_) setAsideTried_ = true;
    QByteArray xml;
    try {
      xml = propertyListXml(PlistValue{next});
      // A file its own reader refused would be set aside at the next read.
      parsePropertyList(xml, kDomainLimits);
    } catch (const tidewick::Error& error) {
      qCWarning(preferencesLog) << "Preferences change to" << path_ << "not stored:" << error.what();
      return false;
    }
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QFileInfo::exists(folder)) {
      if (!QDir().mkpath(folder)) return false;
      QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Moved aside first, so the write never replaces what could not be read;
    // moved back when the write fails, so a read still finds the choices.
    std::optional<QString> aside;
    if (damaged_ && !(aside = setAside())) return false;
    // Private before the first byte is written.
    if (const auto failure = replaceFile(path_, xml, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      qCWarning(preferencesLog) << "Preferences file" << path_ << "not written:" << *failure;
      if (aside) ::rename(QFile::encodeName(*aside).constData(), QFile::encodeName(path_).constData());
      return false;
    }
    if (aside) {
      qCWarning(preferencesLog) << "Preferences file" << path_ << "could not be read whole; kept as" << *aside;
      trimDamagedFiles(*aside);
    }
    members_ = std::move(next);
    damaged_ = false;
    // Written in this tick: its stamp is trusted only after one more read.
    known_.reset();
    return true;
  }

  // The damaged file moved to a name of its own, or none when it could not be.
  std::optional<QString> setAside() {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = damagedPrefix() + stamp;
    struct stat taken {};
    for (int n = 2; ::lstat(QFile::encodeName(aside).constData(), &taken) == 0; ++n) {
      aside = damagedPrefix() + stamp + QLatin1Char('-') + QString::number(n);
    }
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(aside).constData()) != 0) return std::nullopt;
    return aside;
  }

  QString damagedPrefix() const { return path_ + QStringLiteral(".damaged-"); }

  // Removes all but the newest files kept aside: `newest` (the one just set
  // aside, whatever the clock said), then by the time and number in their names.
  void trimDamagedFiles(const QString& newest) const {
    const QFileInfo prefix(damagedPrefix());
    const QDir folder = prefix.absoluteDir();
    QStringList names = folder.entryList(QDir::Files | QDir::System | QDir::Hidden);
    names.removeIf([&](const QString& name) { return !name.startsWith(prefix.fileName()); });
    if (names.size() <= kKeptDamagedFiles) return;
    const QString newestName = QFileInfo(newest).fileName();
    const auto order = [&](const QString& name) {
      const QString rest = name.mid(prefix.fileName().size());
      const qsizetype dash = rest.indexOf(QLatin1Char('-'));
      bool numbered = true;
      const int number = dash < 0 ? 1 : rest.mid(dash + 1).toInt(&numbered);
      return std::pair(name == newestName, std::pair(rest.left(dash), numbered ? number : 0));
    };
    std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) { return order(a) > order(b); });
    for (qsizetype i = kKeptDamagedFiles; i < names.size(); ++i) {
      if (::unlink(QFile::encodeName(folder.filePath(names[i])).constData()) == 0) {
        qCInfo(preferencesLog) << "Removed the older damaged preferences file" << names[i];
      }
    }
  }

  std::mutex mutex_;
  QString path_;
  bool healsOnRead_;
  PlistValue::Dictionary members_;
  // The stamp of the file the members were read from, once it is known to
  // tell that file from any later one; none: read the file at the next use.
  std::optional<FileStamp> known_;
  bool damaged_ = false;        // the members are what could be read of a file not yet set aside
  bool unread_ = false;         // the file could not be read for now: no values, no changes
  bool setAsideTried_ = false;  // for the damaged file last read
  bool trimmed_ = false;        // the files earlier runs kept aside were trimmed
};

namespace {

class FileDomain final : public PreferencesDomain {
 public:
  explicit FileDomain(std::shared_ptr<PreferencesFile> file) : file_(std::move(file)) {}

  std::optional<PlistValue> value(const QString& key) const override { return file_->value(key); }
  bool setValue(const QString& key, const PlistValue& value) override { return file_->setValue(key, value); }
  bool remove(const QString& key) override { return file_->remove(key); }

 private:
  std::shared_ptr<PreferencesFile> file_;
};

// A domain name is one plain file name.
bool validDomainName(const QString& name) {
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
  if (!validDomainName(name) || folder_.isEmpty()) return nullptr;
  const std::lock_guard lock(mutex_);
  std::shared_ptr<PreferencesFile>& file = files_[name];
  // The legacy suite is only read, never changed, even when damaged.
  if (!file) file = std::make_shared<PreferencesFile>(path(name), name != kLegacyPreferencesDomain);
  return std::make_unique<FileDomain>(file);
}

}  // namespace platform
