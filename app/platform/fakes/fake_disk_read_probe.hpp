// File starts and errors the test scripts per path; any other path is missing.
#pragma once

#include <cerrno>
#include <map>
#include <vector>

#include "app/platform/disk_read_probe.hpp"

namespace platform {

class FakeDiskReadProbe final : public DiskReadProbe {
 public:
  std::map<QString, DiskRead> files;
  // Every path probed, in order.
  mutable std::vector<QString> probed;

  DiskRead readStart(const QString& path, std::size_t count) const override {
    probed.push_back(path);
    const auto found = files.find(path);
    if (found == files.end()) return {ENOENT, {}};
    DiskRead read = found->second;
    read.bytes.truncate(static_cast<qsizetype>(count));
    return read;
  }
};

}  // namespace platform
