/*
 * Fills sixteen bytes from the system's secure generator, sets the version-4 and variant bits, and
 * returns them as an upper-case UUID string without braces.
 */
#include "app/model/request_id.hpp"

#include <QByteArray>
#include <QRandomGenerator>
#include <QUuid>

#include <array>

QString newRequestId() {
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
  QByteArray bytes(reinterpret_cast<const char*>(words.data()), 16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
}
