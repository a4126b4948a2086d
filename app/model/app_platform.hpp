// What the app model needs of the desktop; tests hand in fakes.
#pragma once

#include <QCoreApplication>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/model/messages_setup/messages_setup_status.hpp"
#include "app/model/messages_setup/settings_sender.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/automation.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/computer_name.hpp"
#include "app/platform/disk_read_probe.hpp"
#include "app/platform/environment.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/https_client.hpp"
#include "app/platform/keep_awake.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/login_item.hpp"
#include "app/platform/mail_composer.hpp"
#include "app/platform/messages_app.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/platform/workspace.hpp"

struct AppPlatform {
  platform::Clock& clock;
  platform::Preferences& preferences;
  platform::Keychain& keychain;
  platform::KeepAwake& keepAwake;
  platform::LoginItem& loginItem;
  platform::Workspace& workspace;
  platform::MailComposer& mail;
  platform::HttpsClient& https;
  platform::Environment& environment;
  platform::ProcessLauncher& processes;
  platform::AccessibilityTrust& accessibility;
  platform::DiskReadProbe& diskRead;
  platform::MessagesApp& messagesApp;
  platform::AutomationPermission& automation;
  platform::ComputerName& computerName;
  platform::FileSystem& fileSystem;
  std::filesystem::path home;  // the user's home folder; ~/.tidewick lives there
  QString bundle;              // the app bundle's folder (the one holding Contents/)
  // The readiness probe of the Messages setup, the passive read of the sender
  // selected in Messages Settings (none: skipped while the app drives that
  // window), and the opening of that window (none: it opened; otherwise why
  // not).
  std::function<MessagesSetupStatus()> probeMessagesSetup;
  std::function<std::optional<SenderReadResult>()> readSettingsSender;
  std::function<void(std::function<void(std::optional<MessagesSettingsSender::Failure>)>)> openMessagesSettings;
  // The sender picker's runs in that window: the offered addresses, and
  // choosing one (the address once Messages shows it).
  std::function<void(std::function<void(MessagesSettingsSender::OptionsResult)>)> availableSenderAddresses;
  std::function<void(const QString&, std::function<void(SenderReadResult)>)> selectSender;
  // Asks the app to quit. The shell stops the model only once the quit has
  // begun, since a window may still refuse it.
  std::function<void()> quit = [] { QCoreApplication::quit(); };
};
