// The app model talking to the cloud stand-in over real HTTPS.
#pragma once

#include <functional>
#include <string>

#include "app/platform/https_client.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "testing/cloud_standin.hpp"

namespace app_model_test {

class CloudModelFixture : public AppModelFixture {
 protected:
  CloudModelFixture() {
    standardValues()[QStringLiteral("cloudBase")] = platform::PlistValue{base()};
    computerName.name = QStringLiteral("Front Desk Mac");
    // Every refresh starts with the permission check, which asks this.
    automation.autoStatus = 0;
  }
  // Full Disk Access: the home's Messages database can be read.
  void grantDiskAccess() { writeFile(home() / "Library/Messages/chat.db", std::string("SQLite format 3\0", 16)); }
  // All three permissions, so the gate runs the agent.
  void grantPermissions() {
    grantDiskAccess();
    accessibility.trusted = true;
  }

  platform::HttpsClient& httpsClient() override { return client; }

  QString base() const { return QString::fromStdString(cloud.base()); }

  // Runs `operation`, handing it a completion, and the event loop until it completes.
  static bool await(const std::function<void(std::function<void()>)>& operation) {
    auto done = std::make_shared<bool>(false);
    operation([done] { *done = true; });
    return spinUntil([done] { return *done; });
  }
  bool pair(const QString& code) {
    model().setPairingCode(code);
    return await([this](std::function<void()> done) { model().pair(std::move(done)); });
  }
  bool refresh() {
    return await([this](std::function<void()> done) { access().refresh(std::move(done)); });
  }
  std::size_t sent(const std::string& method, const std::string& target) const {
    return cloud.requests(method, target).size();
  }

  testkit::CloudStandIn cloud;
  platform::QtHttpsClient client;
};

}  // namespace app_model_test
