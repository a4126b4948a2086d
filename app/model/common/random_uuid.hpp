// A fresh random UUID in its standard text form: 36 characters, upper-case
// hexadecimal digits in groups of 8-4-4-4-12. Qt draws version-4 UUIDs from
// the system's cryptographic generator (getrandom), so they serve as request
// ids that must never repeat and as folder names nobody can guess.
#pragma once

#include <QString>
#include <QUuid>

inline QString randomUuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
