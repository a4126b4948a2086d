// How Messages is set up, read from its preference files and account file
// under the user's home folder, without starting Messages or asking it
// anything: iMessage sign-in, Messages in iCloud, SMS relay, the addresses
// iMessage reaches and the default sender.
#pragma once

#include <QString>

#include <filesystem>

#include "app/model/messages_setup/messages_default_sender.hpp"
#include "app/model/messages_setup/messages_setup_status.hpp"

class MessagesSetup {
 public:
  // `home`: the user's home folder; everything read is under it.
  MessagesSetup(platform::FileSystem& fileSystem, std::filesystem::path home);

  // Reads the preferences afresh; the parsed account file is kept while the
  // file is unchanged, so one object serves one thread (the main thread).
  // Never fails: what cannot be read is absent.
  MessagesSetupStatus probe();

  // The display form of an address: "—" for none, an e-mail address as it
  // is, a North American number as "+1 (415) 555-0123", anything else as it is.
  static QString prettyAlias(const QString& address);

 private:
  platform::FileSystem& fileSystem_;
  std::filesystem::path home_;
  MessagesDefaultSender::CachedReader accountFile_;
};
