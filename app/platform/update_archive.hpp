// The stand-in for `ditto -x -k`: unpacks a ZIP archive into a folder.
#pragma once

#include <QString>

namespace platform {

// Unpacks `archive` into the existing folder `folder`. Refuses (false) any
// entry with an absolute path or one that climbs out with "..", and any link
// whose target is absolute or leaves the folder once resolved; stops at the
// first fault, leaving what was unpacked so far.
bool unpack_zip(const QString& archive, const QString& folder);

}  // namespace platform
