// The three permissions the agent needs, the Full Disk Access probe, and the
// rules that start or stop the agent and offer the permission walkthrough.
#pragma once

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "app/model/common/raw_values.hpp"
#include "app/model/permissions/messages_automation.hpp"
#include "app/platform/disk_read_probe.hpp"

enum class MacPermission { disk, automation, accessibility };

template <>
struct RawValues<MacPermission> {
  static constexpr std::array<std::string_view, 3> texts = {"Full Disk Access", "Messages Automation", "Accessibility"};
};

inline constexpr std::array<MacPermission, 3> kAllMacPermissions = {MacPermission::disk, MacPermission::automation,
                                                                    MacPermission::accessibility};

// The permission's page under Privacy & Security in System Settings.
QString pane(MacPermission permission);

enum class DiskReadStatus { readable, denied, unavailable };

// Probes the Messages database: readable when it opens and starts with the
// SQLite header, denied when the system refused to open or read it.
DiskReadStatus checkDiskRead(const platform::DiskReadProbe& probe, const QString& path);

struct MacPermissions {
  DiskReadStatus disk;
  MessagesAutomation automation;
  bool accessibility;

  bool granted(MacPermission permission) const;
  // The first permission, in case order, that is missing.
  std::optional<MacPermission> next() const;
  bool ready() const { return !next(); }
  // Starts an unsupervised agent when ready; stops a supervised one when not.
  void updateTransport(bool supervised, const std::function<void()>& start, const std::function<void()>& stop) const;

  bool operator==(const MacPermissions&) const = default;
};

// Offers the walkthrough once per stretch in which a paired Mac lacks a permission.
class PermissionWalkthroughPresentation {
 public:
  bool shouldPresent(bool paired, const MacPermissions& permissions);

 private:
  bool presented_ = false;
};
