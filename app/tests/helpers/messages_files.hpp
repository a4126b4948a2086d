// Messages' preference files and account file in a test home: property lists
// built in code (XML, binary, gzip-wrapped) instead of checked-in files.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "app/platform/property_list.hpp"

namespace messages_files {

using platform::PlistValue;

inline PlistValue text(const char* value) { return {QString::fromUtf8(value)}; }
inline PlistValue number(std::int64_t value) { return {value}; }
inline PlistValue flag(bool value) { return {value}; }
PlistValue list(std::initializer_list<PlistValue> items);
PlistValue dict(std::initializer_list<std::pair<const char*, PlistValue>> members);

QByteArray xml(const PlistValue& value);
QByteArray binary(const PlistValue& value);
QByteArray gzip(const QByteArray& bytes);

// Writes `bytes` to `file`, making its folders.
void write(const std::filesystem::path& file, const QByteArray& bytes);
// Writes a preference domain (Library/Preferences/DOMAIN.plist) of `home`.
void writeDomain(const std::filesystem::path& home, const char* domain, const PlistValue& members,
                 bool asBinary = false);

// The account file's top level with the Messages service record `service`.
PlistValue accountFile(const PlistValue& service);
// A Messages service record whose one enabled account sends from `address`
// and has it among its aliases.
PlistValue serviceSendingFrom(const char* address);

// A signed-in Mac as Messages leaves it: the preference domains, two SMS
// account files in ByHost and a binary account file sending from
// "+14155550123" among `otherAccounts` accounts of other services, each with
// `blobBytes` of certificate data. Returns the account file's size.
std::uintmax_t writeSignedInHome(const std::filesystem::path& home, int otherAccounts, int blobBytes);

}  // namespace messages_files
