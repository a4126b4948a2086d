// Property lists, XML or binary, read through one checked door: libplist 2.2
// overflows its stack on deep nesting, expands shared references of a binary
// list into copies without bound and reads integers unsigned. So every input is
// size-capped, then walked by our own iterative pass (XML element nesting and
// count; the binary object graph with cycle detection and a cap on the
// expanded size) before libplist sees it, and integers are handed on as signed
// 64-bit.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "app/platform/file_system.hpp"

namespace platform {

// A date of a property list: time since 2001-01-01 00:00:00 UTC.
struct PlistDate {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  bool operator==(const PlistDate&) const = default;
};

// A keyed-archive object reference.
struct PlistUid {
  std::uint64_t value = 0;
  bool operator==(const PlistUid&) const = default;
};

struct PlistMember;

// One value of a property list with its type.
struct PlistValue {
  using Array = std::vector<PlistValue>;
  using Dictionary = std::vector<PlistMember>;  // members in the file's order

  std::variant<QString, bool, std::int64_t, double, QByteArray, PlistDate, PlistUid, Array, Dictionary> value;

  const QString* string() const { return std::get_if<QString>(&value); }
  const bool* boolean() const { return std::get_if<bool>(&value); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  const double* real() const { return std::get_if<double>(&value); }
  const QByteArray* data() const { return std::get_if<QByteArray>(&value); }
  const PlistDate* date() const { return std::get_if<PlistDate>(&value); }
  const PlistUid* uid() const { return std::get_if<PlistUid>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  // The member `key` of a dictionary; null when absent or not a dictionary.
  const PlistValue* member(const QString& key) const;

  bool operator==(const PlistValue& other) const;
};

// One member of a dictionary, used as std::pair<QString, PlistValue> would be.
// A struct of its own because clang cannot instantiate that pair inside
// PlistValue before PlistValue's definition ends.
struct PlistMember {
  PlistMember() = default;
  PlistMember(QString key, PlistValue value) : first(std::move(key)), second(std::move(value)) {}

  QString first;
  PlistValue second;
  bool operator==(const PlistMember&) const = default;
};

inline bool PlistValue::operator==(const PlistValue& other) const { return value == other.value; }

struct PlistLimits {
  std::size_t maxBytes = 0;
  // Levels of XML elements (the <plist> element is the first) or of binary objects.
  int maxDepth = 64;
  // Values a binary list may expand to once its shared references are
  // copied; elements of an XML list.
  std::size_t maxValues = 100'000;
};

// Checks `bytes` against `limits` and parses them (binary when they start
// with "bplist00", else XML). Throws tidewick::Error: "The property list is too
// large.", "The property list is nested too deeply.", "The property list
// refers to itself.", "The property list is damaged." or "The property list
// could not be read.".
PlistValue parsePropertyList(const QByteArray& bytes, const PlistLimits& limits);

// What an XML property list takes of the limits, counted as the reader
// counts: its bytes and its elements.
struct PlistXmlExtent {
  std::size_t bytes = 0;
  std::size_t elements = 0;
};
// Throws tidewick::Error "The property list is damaged." for markup the
// reader refuses.
PlistXmlExtent measurePropertyListXml(const QByteArray& xml);

// For a list that cannot be read whole: the members of an XML list's top
// dictionary, each read on its own under `limits`; a member the reader
// refuses is left out. Empty for a binary list, a list whose top is no
// dictionary, or markup that cannot be delimited.
PlistValue::Dictionary readableMembers(const QByteArray& bytes, const PlistLimits& limits);

// Reads the regular file at `path` (anything else is refused before it is
// read) and parses it as above. A failed open or read throws the system error
// (ENOENT for a missing file).
PlistValue readPropertyListFile(const QString& path, const PlistLimits& limits);
// The same read through `fileSystem`.
PlistValue readPropertyListFile(FileSystem& fileSystem, const QString& path, const PlistLimits& limits);

// `value` as an XML property list. Strings are written as UTF-8.
QByteArray propertyListXml(const PlistValue& value);
// `value` as a binary property list ("bplist00").
QByteArray propertyListBinary(const PlistValue& value);

}  // namespace platform
