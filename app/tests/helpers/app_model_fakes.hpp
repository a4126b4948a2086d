// Every desktop facility the app model takes (but its Full Disk Access probe),
// as a fake, and an updater with a feed client of its own, so that its checks
// never meet the model's requests. The model's tests and its fuzz targets
// build their models on these.
#pragma once

#include <QString>

#include "app/model/updater/auto_update.hpp"
#include "app/platform/fakes/fake_accessibility.hpp"
#include "app/platform/fakes/fake_automation.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_computer_name.hpp"
#include "app/platform/fakes/fake_environment.hpp"
#include "app/platform/fakes/fake_https_client.hpp"
#include "app/platform/fakes/fake_keep_awake.hpp"
#include "app/platform/fakes/fake_keychain.hpp"
#include "app/platform/fakes/fake_login_item.hpp"
#include "app/platform/fakes/fake_mail_composer.hpp"
#include "app/platform/fakes/fake_messages_app.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/platform/fakes/fake_preferences.hpp"
#include "app/platform/fakes/fake_workspace.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/process_launcher.hpp"

struct AppModelFakes {
  // `bundle`: the app bundle the updater reads its own version from.
  explicit AppModelFakes(const QString& bundle = {})
      : updater(preferences, UpdaterPlatform{.clock = clock,
                                             .https = updateFeed,
                                             .alert = updateAlert,
                                             .computerName = computerName,
                                             .processes = processes,
                                             .fileSystem = fileSystem,
                                             .bundle = bundle,
                                             .installFolders = {},
                                             .terminate = [] {}}) {}

  platform::FakeClock clock;
  platform::FakePreferences preferences;
  platform::FakeKeychain keychain;
  platform::FakeKeepAwake keepAwake;
  platform::FakeLoginItem loginItem;
  platform::FakeWorkspace workspace;
  platform::FakeMailComposer mail;
  platform::FakeHttpsClient https;
  platform::FakeEnvironment environment;
  // The agent and its commands run as real processes (the test kit's stand-ins).
  platform::QtProcessLauncher processes;
  platform::FakeAccessibilityTrust accessibility;
  platform::FakeMessagesApp messagesApp;
  platform::FakeAutomationPermission automation;
  platform::FakeComputerName computerName;
  platform::LinuxFileSystem fileSystem;
  platform::FakeHttpsClient updateFeed;
  platform::FakeModalAlert updateAlert;
  AutoUpdate updater;
};
