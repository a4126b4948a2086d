/*
 * Reads, writes and deletes the device token in the keychain and reads a fallback copy from
 * agent.json. A token from any source is accepted only when isUsableToken passes. Every read
 * returns none on any problem instead of reporting it.
 */
#include "app/model/pairing/device_credentials.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/config_files.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

bool DeviceCredentials::isUsableToken(const QString& token) {
  // size() counts UTF-16 units, but since every accepted unit is printable ASCII, the length of a
  // passing token equals its UTF-8 byte count.
  if (token.isEmpty() || token.size() > kMaxTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
}

std::optional<QString> DeviceCredentials::readDeviceToken(const QString& service) const {
  const platform::KeychainRead item = keychain_.read(service, keychainAccount);
  if (item.status != platform::KeychainStatus::ok || item.data.isEmpty()) return std::nullopt;
  // Bytes that are not valid UTF-8 are refused outright rather than decoded lossily by fromUtf8.
  if (!tidewick::valid_utf8(std::string_view(item.data.constData(), static_cast<std::size_t>(item.data.size())))) {
    return std::nullopt;
  }
  QString token = QString::fromUtf8(item.data);
  if (!isUsableToken(token)) return std::nullopt;
  return token;
}

bool DeviceCredentials::saveDeviceToken(const QString& token) const {
  return keychain_.write(keychainService, keychainAccount, token.toUtf8()) == platform::KeychainStatus::ok;
}

void DeviceCredentials::deleteDeviceToken(const QString& service) const { keychain_.remove(service, keychainAccount); }

void DeviceCredentials::deleteDeviceToken() const {
  deleteDeviceToken(keychainService);
  deleteDeviceToken(legacyKeychainService);
}

std::optional<QString> DeviceCredentials::readAgentDeviceToken() const {
  namespace files = tidewick::config_files;
  tidewick::Json conf;
  try {
    // Any missing file, read error or parse error thrown as tidewick::Error counts as no token.
    conf = tidewick::parse_json(tidewick::read_regular_file(files::path(files::default_folder(home_), files::kAgent)));
  } catch (const tidewick::Error&) {
    return std::nullopt;
  }
  if (!conf.is_object()) return std::nullopt;
  const auto token = conf.find(std::string(files::kToken));
  if (token == conf.end() || !token->is_string()) return std::nullopt;
  QString text = QString::fromStdString(token->get_ref<const std::string&>());
  if (!isUsableToken(text)) return std::nullopt;
  return text;
}
