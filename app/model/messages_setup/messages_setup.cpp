/*
 * Reads the current user's Messages setup from the plist files in the home folder's
 * Library/Preferences and from the account store. probe builds one Preferences cache per call,
 * which reads each domain's file at most once and keeps a failed read as none. Most results are
 * optional, unset meaning the files said nothing rather than no. prettyAlias gives ten-digit
 * numbers, or eleven led by 1, the +1 (xxx) xxx-xxxx form and leaves other text alone.
 */
#include "app/model/messages_setup/messages_setup.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/model/common/plist_values.hpp"
#include "common/error.hpp"

namespace {

using platform::PlistValue;

constexpr std::size_t kPreferenceFileLimit = 16 * 1024 * 1024;

// Domain names double as file names: each is read from the same name plus .plist in the folder.
const QString kMadrid = QStringLiteral("com.apple.madrid");
const QString kIMessage = QStringLiteral("com.apple.imservice.ids.iMessage");
const QString kSms = QStringLiteral("com.apple.sms");

std::optional<PlistValue> readPropertyList(platform::FileSystem& fileSystem, const std::filesystem::path& file) {
  try {
    platform::PlistLimits limits;
    limits.maxBytes = kPreferenceFileLimit;
    return platform::readPropertyListFile(fileSystem, QString::fromStdString(file.string()), limits);
  } catch (const tidewick::Error&) {
    return std::nullopt;
  }
}

// The preference domains of one probe, each file read at most once.
class Preferences {
 public:
  Preferences(platform::FileSystem& fileSystem, std::filesystem::path folder)
      : fileSystem_(fileSystem), folder_(std::move(folder)) {}

  // The current user's value of `key` in `domain`, or null.
  const PlistValue* value(const QString& domain, const QString& key) {
    auto found = domains_.find(domain);
    // A failed read is cached as none too, so a broken file is not read again within one probe.
    if (found == domains_.end()) found = domains_.emplace(domain, readPropertyList(fileSystem_, file(domain))).first;
    return found->second ? found->second->member(key) : nullptr;
  }

  bool fileExists(const QString& domain) const {
    return fileSystem_.status(QString::fromStdString(file(domain).string())).has_value();
  }

 private:
  std::filesystem::path file(const QString& domain) const { return folder_ / (domain.toStdString() + ".plist"); }

  platform::FileSystem& fileSystem_;
  std::filesystem::path folder_;
  std::map<QString, std::optional<PlistValue>> domains_;
};

// A list of texts: a list's text elements in order, the others dropped;
// none for anything that is no list.
std::optional<QStringList> stringArray(const PlistValue* value) {
  const PlistValue::Array* items = value == nullptr ? nullptr : value->array();
  if (items == nullptr) return std::nullopt;
  QStringList texts;
  for (const PlistValue& item : *items) {
    // Other elements are skipped, so a list of "a", 3 and "b" gives "a" and "b".
    if (const QString* text = item.string()) texts.append(*text);
  }
  return texts;
}

struct Aliases {
  QStringList all;
  QStringList selected;
};

Aliases idsAliases(Preferences& preferences) {
  const PlistValue* aliases = preferences.value(kMadrid, QStringLiteral("IMD-IDS-Aliases"));
  // A missing or non-dictionary entry gives two empty lists; a missing key inside it gives one.
  if (plist_values::dictionary(aliases) == nullptr) return {};
  return {stringArray(aliases->member(QStringLiteral("allAliases"))).value_or(QStringList()),
          stringArray(aliases->member(QStringLiteral("selectedAliases"))).value_or(QStringList())};
}

std::optional<bool> iCloudOn(Preferences& preferences) {
  const PlistValue* value = preferences.value(kMadrid, QStringLiteral("CloudKitSyncingEnabled"));
  if (const std::optional<bool> flag = plist_values::boolean(value)) return flag;
  if (value == nullptr) return std::nullopt;
  // Numbers count as on unless zero, so 1 and 0.5 mean on and 0 means off; any other type is
  // unknown.
  if (const std::int64_t* number = value->integer()) return *number != 0;
  if (const double* number = value->real()) return *number != 0;
  return std::nullopt;
}

// The names in `folder` in the order the listing gives them; none when the
// folder cannot be listed.
std::optional<std::vector<std::string>> listing(platform::FileSystem& fileSystem, const std::filesystem::path& folder) {
  const auto entries = fileSystem.list(QString::fromStdString(folder.string()));
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : *entries) names.push_back(entry.name.toStdString());
  return names;
}

bool isSmsAccountFile(std::string_view name) {
  // Any name starting with the SMS service prefix and ending in .plist counts, whatever lies
  // between.
  return name.starts_with("com.apple.imservice.SMS") && name.ends_with(".plist");
}

// Whether any account of an SMS account file may relay SMS.
bool canRelaySms(platform::FileSystem& fileSystem, const std::filesystem::path& file) {
  const std::optional<PlistValue> top = readPropertyList(fileSystem, file);
  const PlistValue::Dictionary* accounts =
      plist_values::dictionary(top ? top->member(QStringLiteral("Accounts")) : nullptr);
  if (accounts == nullptr) return false;
  for (const auto& [id, account] : *accounts) {
    if (account.dictionary() != nullptr &&
        plist_values::boolean(account.member(QStringLiteral("canRelaySMS"))) == true) {
      return true;
    }
  }
  return false;
}

std::optional<bool> smsRelayOnMac(platform::FileSystem& fileSystem, Preferences& preferences,
                                  const std::filesystem::path& byHost) {
  const std::optional<bool> approved =
      plist_values::boolean(preferences.value(kSms, QStringLiteral("hasBeenApprovedForSMSRelay")));
  if (approved == true) return true;
  const std::optional<std::vector<std::string>> names = listing(fileSystem, byHost);
  // An unlistable ByHost folder gives unknown, even when the approval flag is false.
  if (!names) return std::nullopt;
  bool seen = false;
  for (const std::string& name : *names) {
    if (!isSmsAccountFile(name)) continue;
    seen = true;
    if (canRelaySms(fileSystem, byHost / name)) return true;
  }
  if (seen) return false;
  // With no account files, only an explicit false approval says no; otherwise unknown.
  if (approved == false) return false;
  return std::nullopt;
}

}  // namespace

MessagesSetup::MessagesSetup(platform::FileSystem& fileSystem, std::filesystem::path home)
    : fileSystem_(fileSystem), home_(std::move(home)), accountFile_(fileSystem) {}

MessagesSetupStatus MessagesSetup::probe() {
  const std::filesystem::path folder = home_ / "Library/Preferences";
  // A fresh cache each probe, so files changed since the last probe are read again.
  Preferences preferences(fileSystem_, folder);
  const Aliases aliases = idsAliases(preferences);

  std::optional<QStringList> accounts = stringArray(preferences.value(kIMessage, QStringLiteral("OnlineAccounts")));
  // The fallback is taken only when OnlineAccounts is absent or no list; an empty OnlineAccounts
  // list is kept as it is.
  if (!accounts) accounts = stringArray(preferences.value(kIMessage, QStringLiteral("ActiveAccounts")));

  MessagesSetupStatus status;
  // Signed in when either list names anything; signed out only when the iMessage file exists
  // without one; with no file, signedIn is not set here.
  if ((accounts && !accounts->isEmpty()) || !aliases.selected.isEmpty()) {
    status.signedIn = true;
  } else if (preferences.fileExists(kIMessage)) {
    status.signedIn = false;
  }
  status.iCloudOn = iCloudOn(preferences);
  const MessagesDefaultSender::Status sender = accountFile_.read(MessagesDefaultSender::accountStoreURL(home_));
  status.smsOnMac = smsRelayOnMac(fileSystem_, preferences, folder / "ByHost");
  // Selected aliases win; with none selected, every alias is listed.
  status.reachedAt = aliases.selected.isEmpty() ? aliases.all : aliases.selected;
  status.defaultSender = sender.address();
  status.defaultSenderIssue = sender.issue();
  status.defaultSenderDiagnosticCode = sender.diagnosticCode();
  return status;
}

QString MessagesSetup::prettyAlias(const QString& address) {
  const QString dash = QString::fromUtf8("\u2014");
  // Empty input and an em dash both come back as the em dash.
  if (address.isEmpty() || address == dash) return dash;
  if (address.contains(QLatin1Char('@'))) return address;
  QString digits;
  for (const QChar c : address) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
  }
  // Non-digits are dropped and the leading 1 of eleven digits removed: "+1 555 010 0199" becomes
  // 5550100199 and then "+1 (555) 010-0199".
  if (digits.size() == 11 && digits.front() == QLatin1Char('1')) digits.remove(0, 1);
  // Any other count of digits returns the address as given.
  if (digits.size() != 10) return address;
  return QStringLiteral("+1 (") + digits.left(3) + QStringLiteral(") ") + digits.mid(3, 3) + QLatin1Char('-') +
         digits.mid(6);
}
