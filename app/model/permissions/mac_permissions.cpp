/*
 * Maps each permission to its settings pane and probes Full Disk Access by reading the first bytes
 * of the Messages database. Readiness and the walkthrough offer are then decided from a
 * MacPermissions value. next walks kAllMacPermissions in order, and ready means next found
 * nothing.
 */
#include "app/model/permissions/mac_permissions.hpp"

#include <cerrno>

// The return after the switch covers enum values outside the three cases.
QString pane(MacPermission permission) {
  switch (permission) {
    case MacPermission::disk:
      return QStringLiteral("Privacy_AllFiles");
    case MacPermission::automation:
      return QStringLiteral("Privacy_Automation");
    case MacPermission::accessibility:
      return QStringLiteral("Privacy_Accessibility");
  }
  return {};
}

DiskReadStatus checkDiskRead(const platform::DiskReadProbe& probe, const QString& path) {
  // The explicit length of 16 keeps the trailing NUL as part of the header to match.
  static const QByteArray header("SQLite format 3\0", 16);
  const platform::DiskRead read = probe.readStart(path, static_cast<std::size_t>(header.size()));
  // EACCES or EPERM means the system refused. Any other error, or bytes that differ from the
  // header (a 10-byte file, say), is unavailable.
  if (read.error == EACCES || read.error == EPERM) return DiskReadStatus::denied;
  if (read.error != 0) return DiskReadStatus::unavailable;
  return read.bytes == header ? DiskReadStatus::readable : DiskReadStatus::unavailable;
}

bool MacPermissions::granted(MacPermission permission) const {
  switch (permission) {
    case MacPermission::disk:
      return disk == DiskReadStatus::readable;
    case MacPermission::automation:
      return automation == MessagesAutomation::allowed;
    case MacPermission::accessibility:
      return accessibility;
  }
  return false;
}

std::optional<MacPermission> MacPermissions::next() const {
  for (MacPermission permission : kAllMacPermissions) {
    if (!granted(permission)) return permission;
  }
  return std::nullopt;
}

// start needs ready and unsupervised, stop needs supervised and not ready; a supervised, ready
// agent triggers neither.
void MacPermissions::updateTransport(bool supervised, const std::function<void()>& start,
                                     const std::function<void()>& stop) const {
  if (ready() && !supervised) start();
  if (supervised && !ready()) stop();
}

// presented_ resets whenever the Mac is unpaired or ready, so a permission lost after being
// granted offers the walkthrough again.
bool PermissionWalkthroughPresentation::shouldPresent(bool paired, const MacPermissions& permissions) {
  if (!paired || permissions.ready()) {
    presented_ = false;
    return false;
  }
  if (presented_) return false;
  presented_ = true;
  return true;
}
