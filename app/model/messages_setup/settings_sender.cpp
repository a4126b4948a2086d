#include "app/model/messages_setup/settings_sender.hpp"

#include <algorithm>
#include <iterator>

namespace MessagesSettingsSender {

std::variant<Options, Failure> Options::make(const QString& selected, const std::vector<QString>& addresses) {
  // The rules are checked in this order; the first broken one decides.
  const Failure invalid{Failure::Kind::options};
  if (addresses.empty()) return invalid;
  for (auto it = addresses.begin(); it != addresses.end(); ++it) {
    if (std::find(std::next(it), addresses.end(), *it) != addresses.end()) return invalid;
  }
  if (std::find(addresses.begin(), addresses.end(), selected) == addresses.end()) return invalid;
  if (std::any_of(addresses.begin(), addresses.end(), [](const QString& a) { return a.isEmpty(); })) return invalid;
  return Options(selected, addresses);
}

}  // namespace MessagesSettingsSender

namespace {

// now - then as a signed 64-bit age, or none when the difference does not fit
// (then no window can hold it).
std::optional<std::int64_t> ageOf(std::int64_t now, std::int64_t then) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(now, then, &difference)) return std::nullopt;
  return difference;
}

bool within(std::optional<std::int64_t> elapsed, std::int64_t window) {
  return elapsed && *elapsed >= 0 && *elapsed < window;
}

}  // namespace

void SettingsSenderObservation::record(const SenderReadResult& read, std::int64_t at) {
  result = read;
  checkedAt = at;
  if (const QString* address = std::get_if<QString>(&read)) lastSelection = Selection{*address, at};
}

std::optional<QString> SettingsSenderObservation::currentAddress(std::int64_t at) const {
  if (!result) return std::nullopt;
  const QString* address = std::get_if<QString>(&*result);
  if (address == nullptr) return std::nullopt;
  // A read stamped after `at` (the clock was set back) is not fresh.
  if (!within(ageOf(at, checkedAt), kFreshForMs)) return std::nullopt;
  return *address;
}

bool SettingsSenderObservation::needsPassiveRead(std::int64_t at, bool accountSenderMissing) const {
  if (!accountSenderMissing) return false;
  if (!result) return true;
  return !within(ageOf(at, checkedAt), kRereadAfterMs);
}
