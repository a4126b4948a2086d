// The stand-in for `ditto -x -k`: unpacks a ZIP archive into a folder.
#pragma once

#include <QString>

#include <cstdint>

namespace platform {

// What one archive may unpack to: an update's bundle is a few megabytes in a
// few entries, so anything near these is a compression bomb.
struct UnpackLimits {
  std::uint64_t bytes = std::uint64_t{1} << 30;  // the download's own cap
  std::uint64_t entries = 20000;
};

// Unpacks `archive` into the existing folder `folder`. Refuses (false) any
// entry with an absolute path or one that climbs out with "..", any link
// whose target is absolute or leaves the folder once resolved, and an archive
// past `limits`; stops at the first fault, leaving what was unpacked so far.
// Writes only below `folder` by absolute paths and never changes the working
// folder, so it may run on any thread.
bool unpackZip(const QString& archive, const QString& folder, const UnpackLimits& limits = {});

// Removes `folder` and everything below it, read-only folders too; true when
// nothing is left.
bool removeTree(const QString& folder);

// Removes the folder `folder` (not a link to one) with everything below it,
// read-only folders too, unless someone holds a lock (flock) on it, as the
// install script does on its work folder; holds that lock itself meanwhile.
// Links below it are removed, never followed. True once it is gone.
bool removeFolderUnlessLocked(const QString& folder);

// Whether someone holds a lock (flock) on the folder `folder` (not a link to
// one), as the install script does on its work folder for its whole life.
bool folderLocked(const QString& folder);

// Gives the folder `folder` (not a link to one) its owner's write
// permission, which moving it to another parent needs; true once it has it.
bool makeOwnerWritable(const QString& folder);

}  // namespace platform
