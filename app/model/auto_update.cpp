/*
 * Keeps the updater's lasting state in the app's preferences domain. The constructor reads the
 * automatic-install flag, which defaults to on. start trims the service base and restores the
 * stored history, and clearDiagnostics wipes that history. The history is a property list,
 * converted to JSON and read as an UpdaterDiagnostics; any failure along the way marks the history
 * unavailable instead of propagating.
 */
#include "app/model/auto_update.hpp"

#include "app/platform/property_list.hpp"
#include "common/error.hpp"

namespace {

// The property list as the JSON the record's reader takes: both codings use
// the same member names.
tidewick::Json toJson(const platform::PlistValue& value) {
  // Types are tried in this order and each branch returns. Dictionaries and arrays recurse, so an
  // unsupported value nested anywhere throws out of the whole conversion.
  if (const auto* text = value.string()) return text->toStdString();
  if (const auto* flag = value.boolean()) return *flag;
  if (const auto* number = value.integer()) return *number;
  if (const auto* real = value.real()) return *real;
  if (const auto* members = value.dictionary()) {
    tidewick::Json object = tidewick::Json::object();
    for (const auto& [key, member] : *members) object[key.toStdString()] = toJson(member);
    return object;
  }
  if (const auto* items = value.array()) {
    tidewick::Json array = tidewick::Json::array();
    for (const auto& item : *items) array.push_back(toJson(item));
    return array;
  }
  throw tidewick::Error("The update history holds a value of an unexpected type.");
}

// Falls back to `absent` for a missing domain, a missing key, or a stored value that is not a
// boolean; a stored false stays false.
bool storedBool(platform::PreferencesDomain* domain, const QString& key, bool absent) {
  if (domain == nullptr) return absent;
  const auto value = domain->value(key);
  return value && value->boolean() ? *value->boolean() : absent;
}

}  // namespace

AutoUpdate::AutoUpdate(platform::Preferences& preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  installsAutomatically_ = storedBool(domain.get(), installsAutomaticallyKey, true);
}

// Function-local statics, built on the first call. The preferences are declared first, so they
// exist before the updater that refers to them and are destroyed after it.
AutoUpdate& AutoUpdate::shared() {
  static platform::FilePreferences preferences;
  static AutoUpdate updater(preferences);
  return updater;
}

void AutoUpdate::setInstallsAutomatically(bool enabled) {
  if (enabled != installsAutomatically_) {
    installsAutomatically_ = enabled;
    Q_EMIT installsAutomaticallyChanged();
  }
  // The preference is written on every call, even when the value is unchanged and no signal was
  // sent.
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) {
    domain->set_value(installsAutomaticallyKey, platform::PlistValue{enabled});
  }
}

UpdaterDiagnostics AutoUpdate::decodeHistory(const QByteArray& bytes) {
  platform::PlistLimits limits;
  // Caps the parse at kHistoryLimit: 1 << 20, which is 1,048,576 bytes.
  limits.max_bytes = kHistoryLimit;
  return UpdaterDiagnostics::fromJson(toJson(platform::parse_property_list(bytes, limits)));
}

void AutoUpdate::start(const QString& cloudBase) {
  qsizetype first = 0;
  qsizetype end = cloudBase.size();
  while (first < end && cloudBase[first] == QLatin1Char('/')) ++first;
  while (end > first && cloudBase[end - 1] == QLatin1Char('/')) --end;
  cloudBase_ = cloudBase.mid(first, end - first);

  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  // With no domain or no stored key, nothing is restored and historyUnavailable keeps its value.
  const auto stored = domain ? domain->value(historyKey) : std::nullopt;
  if (stored) {
    try {
      // A stored value of another type raises the same kind of error, so it too lands in the catch
      // below.
      if (stored->data() == nullptr) throw tidewick::Error("The update history is not data.");
      restore(decodeHistory(*stored->data()));
    } catch (const tidewick::Error&) {
      // The unreadable history stays stored until the next save replaces it.
      historyUnavailable_ = true;
    }
  }
  // The launch-time check and the daily schedule start here with the feed check.
}

void AutoUpdate::restore(const UpdaterDiagnostics& history) {
  // Only the two checks and the feed time are taken; the record's automatic flag is ignored, and
  // the shown flag stays the one read from its own key.
  lastCheck_ = history.lastCheck;
  lastBlock_ = history.lastBlock;
  lastFeedRequestAt_ = history.lastFeedRequestAt;
  // A run that ended mid-check or mid-replacement is recorded here once the
  // check records outcomes.
}

void AutoUpdate::clearDiagnostics() {
  lastCheck_.reset();
  lastBlock_.reset();
  lastFeedRequestAt_.reset();
  // Reset to none rather than false.
  historyUnavailable_.reset();
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) {
    domain->remove(historyKey);
    domain->remove(replacementErrorKey);
  }
}

UpdaterDiagnostics AutoUpdate::diagnostics() const {
  // automatic here is the live install preference, not a stored value.
  return {installsAutomatically_, lastCheck_, lastBlock_, lastFeedRequestAt_, historyUnavailable_};
}
