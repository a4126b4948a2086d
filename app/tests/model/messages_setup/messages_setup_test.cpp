/*
 * Tests MessagesSetup::probe against preference files written into a temporary home folder and
 * read through the real Linux file system. Each table case writes files through a callback into a
 * fresh home folder, then compares the whole probed status. No table case writes the account file,
 * so the expected default-sender fields are always those of a missing file. Later tests cover the
 * account-file answer and the cached reader, which re-reads a file when its device, inode, size or
 * modification time changes. They also cover prettyAlias formatting.
 */
#include "app/model/messages_setup/messages_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/file_system.hpp"
#include "app/tests/helpers/messages_files.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

using MessagesDefaultSender::ReadIssue;
using MessagesDefaultSender::Status;
using namespace messages_files;

// Lets gtest print a mismatched status as its compact JSON, so failure messages show readable
// fields.
void PrintTo(const MessagesSetupStatus& status, std::ostream* out) { *out << tidewick::compact(status.toJson()); }

namespace {

// The probes read real files of a temporary home folder.
platform::LinuxFileSystem linuxFiles;

// These are the preference domains the tests write for the probe. Per the cases below, kMadrid
// holds aliases and cloud syncing, kIMessage holds account lists, and kSms holds the relay
// approval.
const char* const kMadrid = "com.apple.madrid";
const char* const kIMessage = "com.apple.imservice.ids.iMessage";
const char* const kSms = "com.apple.sms";

// The probe scans this folder for SMS account files.
std::filesystem::path byHost(const std::filesystem::path& home) { return home / "Library/Preferences/ByHost"; }

// The file is a binary plist whose top-level "Accounts" dictionary maps account names to
// per-account dictionaries.
void writeSmsAccounts(const std::filesystem::path& home, const std::string& name, const PlistValue& accounts) {
  write(byHost(home) / name, binary(dict({{"Accounts", accounts}})));
}

// Builds one account entry. canRelay is left untyped so tests can pass booleans, numbers or texts.
PlistValue relay(PlistValue canRelay) { return dict({{"canRelaySMS", canRelay}}); }

// Both lists sit under "IMD-IDS-Aliases", the nesting the probe expects.
PlistValue aliases(PlistValue all, PlistValue selected) {
  return dict({{"IMD-IDS-Aliases", dict({{"allAliases", all}, {"selectedAliases", selected}})}});
}

QStringList texts(std::initializer_list<const char*> items) {
  QStringList list;
  for (const char* item : items) list.append(QString::fromUtf8(item));
  return list;
}

// What the probe gives besides the account file's answer, with no account file.
struct Expected {
  // Every field defaults to absent, so {} means nothing is known and {true} sets only signedIn.
  std::optional<bool> signedIn = std::nullopt;
  std::optional<bool> iCloudOn = std::nullopt;
  std::optional<bool> smsOnMac = std::nullopt;
  QStringList reachedAt = {};
};

MessagesSetupStatus withoutAccountFile(const Expected& e) {
  // The issue and code are taken from Status::failed rather than spelled out, so cases follow any
  // change to that message.
  const Status missing = Status::failed(ReadIssue::missingFile);
  return {e.signedIn, e.iCloudOn, e.smsOnMac, e.reachedAt, std::nullopt, missing.issue(), missing.diagnosticCode()};
}

struct Case {
  const char* name;
  std::function<void(const std::filesystem::path& home)> files;
  Expected expected;
};

// Each case gets a new TempDir and a new MessagesSetup, so neither files nor cached reads carry
// over between cases.
void expectProbes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    testkit::TempDir home;
    c.files(home.path());
    EXPECT_EQ(MessagesSetup(linuxFiles, home.path()).probe(), withoutAccountFile(c.expected)) << c.name;
  }
}

}  // namespace

TEST(MessagesSetupProbe, NothingSetUpLeavesEverythingButTheAddressesAbsent) {
  testkit::TempDir home;
  const MessagesSetupStatus status = MessagesSetup(linuxFiles, home.path()).probe();
  EXPECT_EQ(status, withoutAccountFile({}));
  // The exact text, arrows included, is checked once here. Other cases compare through
  // withoutAccountFile.
  EXPECT_EQ(tidewick::compact(status.toJson()),
            "{\"reachedAt\":[],\"defaultSenderIssue\":\"Tidewick couldn\xE2\x80\x99t find the Messages account file "
            "(MSG-01). You can see the default sending address in Messages \xE2\x86\x92 Settings \xE2\x86\x92 "
            "iMessage.\",\"defaultSenderDiagnosticCode\":\"MSG-01\"}");
}

TEST(MessagesSetupProbe, SignedInFromTheAccountListElseTheSelectedAliasesElseThePreferenceFile) {
  const auto accounts = [](std::initializer_list<std::pair<const char*, PlistValue>> members) {
    // The pairs are copied into a vector because an initializer_list's storage ends with the call,
    // while the returned callback runs later.
    return [members = std::vector(members)](const std::filesystem::path& home) {
      PlistValue::Dictionary dictionary;
      for (const auto& [key, value] : members) dictionary.emplace_back(QString::fromUtf8(key), value);
      writeDomain(home, kIMessage, {std::move(dictionary)});
    };
  };
  // The cases show this rule. An OnlineAccounts list decides when it is a list: it gives true with
  // at least one text and false otherwise, even with ActiveAccounts present. Without such a list,
  // ActiveAccounts decides. If only the file exists, the answer is false.
  expectProbes({
      {"an online account", accounts({{"OnlineAccounts", list({text("A")})}}), {true}},
      {"an empty online list hides the active accounts",
       accounts({{"OnlineAccounts", list({})}, {"ActiveAccounts", list({text("A")})}}),
       {false}},
      {"a mixed online list with one text",
       accounts({{"OnlineAccounts", list({number(1), text("A"), flag(true)})}}),
       {true}},
      {"an online list without texts counts as empty",
       accounts({{"OnlineAccounts", list({number(1)})}, {"ActiveAccounts", list({text("A")})}}),
       {false}},
      {"no online list: the active accounts", accounts({{"ActiveAccounts", list({text("A")})}}), {true}},
      {"an online text is no list: the active accounts",
       accounts({{"OnlineAccounts", text("A")}, {"ActiveAccounts", list({text("B")})}}),
       {true}},
      {"neither list, preference file present", accounts({{"Other", flag(true)}}), {false}},
      {"a damaged preference file still exists",
       [](const std::filesystem::path& home) {
         // Unparsable bytes still count as an existing preference file, giving false rather than
         // absent.
         write(home / "Library/Preferences/com.apple.imservice.ids.iMessage.plist", "junk");
       },
       {false}},
      {"only selected aliases, no preference file",
       [](const std::filesystem::path& home) {
         // With no iMessage file, a non-empty selected-alias list gives true. An empty one, as in
         // the next case, leaves signedIn absent.
         writeDomain(home, kMadrid, aliases(list({text("a@b.co"), text("+14155550123")}), list({text("a@b.co")})));
       },
       {true, std::nullopt, std::nullopt, texts({"a@b.co"})}},
      {"only all aliases, no preference file",
       [](const std::filesystem::path& home) { writeDomain(home, kMadrid, aliases(list({text("a@b.co")}), list({}))); },
       {std::nullopt, std::nullopt, std::nullopt, texts({"a@b.co"})}},
      {"an empty online list but selected aliases",
       [&](const std::filesystem::path& home) {
         // The selected aliases turn the false from the empty online list into true.
         accounts({{"OnlineAccounts", list({})}})(home);
         writeDomain(home, kMadrid, aliases(list({}), list({text("a@b.co")})));
       },
       {true, std::nullopt, std::nullopt, texts({"a@b.co"})}},
  });
}

TEST(MessagesSetupProbe, ReachedAtIsTheSelectedAliasesElseAllAsStored) {
  const auto madrid = [](PlistValue value) {
    return [value](const std::filesystem::path& home) { writeDomain(home, kMadrid, value, true); };
  };
  // reachedAt is the selected list when it holds any text, otherwise all aliases. Non-text entries
  // are dropped, and stored order, spelling and duplicates are kept. If IMD-IDS-Aliases is not a
  // dictionary, the result is an empty list.
  expectProbes({
      {"selected aliases win",
       madrid(aliases(list({text("x@y.co")}), list({text("tel:+14155550123")}))),
       {true, std::nullopt, std::nullopt, texts({"tel:+14155550123"})}},
      {"all aliases in stored order, unformatted, duplicates kept",
       madrid(
           aliases(list({text("mailto:B@Example.com"), text("4155550123"), text("mailto:B@Example.com")}), list({}))),
       {std::nullopt, std::nullopt, std::nullopt,
        texts({"mailto:B@Example.com", "4155550123", "mailto:B@Example.com"})}},
      {"texts only from mixed lists",
       madrid(aliases(list({number(5), text("a@b.co"), dict({})}), list({flag(true)}))),
       {std::nullopt, std::nullopt, std::nullopt, texts({"a@b.co"})}},
      {"no selected list",
       madrid(dict({{"IMD-IDS-Aliases", dict({{"allAliases", list({text("a")})}})}})),
       {std::nullopt, std::nullopt, std::nullopt, texts({"a"})}},
      {"the aliases are a list, not a dictionary", madrid(dict({{"IMD-IDS-Aliases", list({text("a")})}})), {}},
      {"the aliases are a text", madrid(dict({{"IMD-IDS-Aliases", text("a")}})), {}},
  });
}

TEST(MessagesSetupProbe, ICloudIsABooleanOrTheTruthOfANumber) {
  const auto syncing = [](PlistValue value) {
    return [value](const std::filesystem::path& home) {
      writeDomain(home, kMadrid, dict({{"CloudKitSyncingEnabled", value}}));
    };
  };
  // A boolean is taken as is, and any non-zero number counts as true, including -1 and 0.5. Texts
  // and lists leave iCloudOn absent.
  expectProbes({
      {"true", syncing(flag(true)), {std::nullopt, true}},
      {"false", syncing(flag(false)), {std::nullopt, false}},
      {"1", syncing(number(1)), {std::nullopt, true}},
      {"0", syncing(number(0)), {std::nullopt, false}},
      {"2", syncing(number(2)), {std::nullopt, true}},
      {"-1", syncing(number(-1)), {std::nullopt, true}},
      {"0.0", syncing(PlistValue{0.0}), {std::nullopt, false}},
      {"0.5", syncing(PlistValue{0.5}), {std::nullopt, true}},
      {"a text", syncing(text("1")), {}},
      {"a list", syncing(list({flag(true)})), {}},
  });
}

TEST(MessagesSetupProbe, SmsRelayFromTheApprovalElseTheByHostAccountFiles) {
  const auto approval = [](PlistValue value) {
    return [value](const std::filesystem::path& home) {
      writeDomain(home, kSms, dict({{"hasBeenApprovedForSMSRelay", value}}));
    };
  };
  const auto emptyByHost = [](const std::filesystem::path& home) { std::filesystem::create_directories(byHost(home)); };
  // An SMS account file needs the exact, case-sensitive prefix at the start of the name and a name
  // ending exactly in ".plist".
  const std::string file = "com.apple.imservice.SMS.0A1B2C3D.plist";
  // A relaying account in any SMS account file gives true and overrides an approval of false. A
  // true approval gives true even when every account refuses.
  expectProbes({
      {"approved, no ByHost folder", approval(flag(true)), {std::nullopt, std::nullopt, true}},
      {"approved as 1, every account refusing",
       [&](const std::filesystem::path& home) {
         approval(number(1))(home);
         writeSmsAccounts(home, file, dict({{"A", relay(flag(false))}}));
       },
       {std::nullopt, std::nullopt, true}},
      {"every account refusing",
       [&](const auto& home) {
         // canRelaySMS counts when it is true or a non-zero number. Number 0 refuses like false.
         writeSmsAccounts(home, file, dict({{"A", relay(flag(false))}, {"B", relay(number(0))}}));
       },
       {std::nullopt, std::nullopt, false}},
      {"no accounts",
       [&](const auto& home) { writeSmsAccounts(home, file, dict({})); },
       {std::nullopt, std::nullopt, false}},
      {"accounts without the key, or not dictionaries",
       [&](const auto& home) {
         // A text "yes" does not count as relaying, and non-dictionary accounts are skipped.
         writeSmsAccounts(home, file, dict({{"A", dict({})}, {"B", flag(true)}, {"C", relay(text("yes"))}}));
       },
       {std::nullopt, std::nullopt, false}},
      {"no Accounts dictionary",
       [&](const auto& home) {
         // An Accounts entry that is a list still counts as an SMS account file, so the answer is
         // false rather than absent.
         write(byHost(home) / file, xml(dict({{"Accounts", list({})}})));
       },
       {std::nullopt, std::nullopt, false}},
      {"one account relaying, as 1",
       [&](const auto& home) {
         writeSmsAccounts(home, file, dict({{"A", relay(flag(false))}, {"B", relay(number(1))}}));
       },
       {std::nullopt, std::nullopt, true}},
      {"an unreadable file beside one relaying",
       [&](const std::filesystem::path& home) {
         // An unreadable file does not stop the scan; the readable one still decides.
         write(byHost(home) / "com.apple.imservice.SMS.1.plist", "bplist00 damaged");
         writeSmsAccounts(home, "com.apple.imservice.SMS.2.plist", dict({{"A", relay(flag(true))}}));
       },
       {std::nullopt, std::nullopt, true}},
      {"only unreadable files, approval missing",
       [&](const std::filesystem::path& home) {
         // An empty file and a folder with a matching name still count as account files present,
         // giving false.
         write(byHost(home) / "com.apple.imservice.SMS.1.plist", "");
         std::filesystem::create_directories(byHost(home) / "com.apple.imservice.SMS.2.plist");
       },
       {std::nullopt, std::nullopt, false}},
      {"a relaying file overrides an approval of false",
       [&](const std::filesystem::path& home) {
         approval(flag(false))(home);
         writeSmsAccounts(home, file, dict({{"A", relay(flag(true))}}));
       },
       {std::nullopt, std::nullopt, true}},
      {"no SMS account file, approval false",
       [&](const std::filesystem::path& home) {
         // An approval of false counts only when the ByHost folder exists. Without the folder, or
         // when ByHost is a plain file, smsOnMac stays absent.
         approval(flag(false))(home);
         emptyByHost(home);
       },
       {std::nullopt, std::nullopt, false}},
      {"no SMS account file, approval missing", emptyByHost, {}},
      {"no SMS account file, approval a text",
       [&](const std::filesystem::path& home) {
         // A text approval is ignored, as if missing.
         approval(text("true"))(home);
         emptyByHost(home);
       },
       {}},
      {"no ByHost folder, approval false", approval(flag(false)), {}},
      {"ByHost is a file, approval false",
       [&](const std::filesystem::path& home) {
         approval(flag(false))(home);
         write(byHost(home), "x");
       },
       {}},
      {"names that are no SMS account file",
       [&](const std::filesystem::path& home) {
         const PlistValue relaying = dict({{"A", relay(flag(true))}});
         // These names differ in case, suffix or leading text, so no SMS account file is found.
         writeSmsAccounts(home, "com.apple.imservice.sms.0A1B2C3D.plist", relaying);
         writeSmsAccounts(home, "com.apple.imservice.SMS.0A1B2C3D.plist.bak", relaying);
         writeSmsAccounts(home, "com.apple.imservice.SMS.0A1B2C3D.PLIST", relaying);
         writeSmsAccounts(home, "x.com.apple.imservice.SMS.0A1B2C3D.plist", relaying);
       },
       {}},
      {"the bare prefix is an SMS account file",
       [&](const auto& home) {
         // The prefix followed straight by ".plist" matches.
         writeSmsAccounts(home, "com.apple.imservice.SMS.plist", dict({{"A", relay(flag(true))}}));
       },
       {std::nullopt, std::nullopt, true}},
  });
}

// Every case here writes the same madrid content in a different form. Only the plain XML and
// binary forms are read; every other form leaves all fields absent.
TEST(MessagesSetupProbe, PreferenceFilesThatCannotBeReadCountAsEmpty) {
  const auto madridFile = [](QByteArray bytes) {
    return [bytes](const std::filesystem::path& home) {
      write(home / "Library/Preferences/com.apple.madrid.plist", bytes);
    };
  };
  const PlistValue readable =
      dict({{"CloudKitSyncingEnabled", flag(true)}, {"IMD-IDS-Aliases", dict({{"allAliases", list({text("a")})}})}});
  std::string deep;
  // 100 nested arrays; the probe is expected to reject this depth.
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  QByteArray oversized = xml(readable);
  // The padding goes before the closing tag, so the XML stays valid and only the size, over 16
  // MiB, causes rejection.
  oversized.insert(oversized.indexOf("</plist>"), QByteArray(16 * 1024 * 1024, ' '));
  expectProbes({
      {"XML", madridFile(xml(readable)), {std::nullopt, true, std::nullopt, texts({"a"})}},
      {"binary", madridFile(binary(readable)), {std::nullopt, true, std::nullopt, texts({"a"})}},
      {"damaged", madridFile(binary(readable).chopped(1)), {}},
      {"gzip-wrapped", madridFile(gzip(xml(readable))), {}},
      {"nested too deeply", madridFile(QByteArray("<?xml version=\"1.0\"?><plist>") + deep.c_str() + "</plist>"), {}},
      {"over 16 MiB", madridFile(oversized), {}},
      {"a list at the top", madridFile(xml(list({readable}))), {}},
      {"a folder",
       [](const auto& home) {
         std::filesystem::create_directories(home / "Library/Preferences/com.apple.madrid.plist");
       },
       {}},
  });
}

TEST(MessagesSetupProbe, CarriesTheAccountFilesAnswer) {
  testkit::TempDir home;
  const std::filesystem::path file = MessagesDefaultSender::accountStoreURL(home.path());
  write(file, gzip(binary(accountFile(serviceSendingFrom("Me@Example.com")))));
  MessagesSetup setup(linuxFiles, home.path());
  EXPECT_EQ(
      setup.probe(),
      (MessagesSetupStatus{
          std::nullopt, std::nullopt, std::nullopt, {}, QStringLiteral("me@example.com"), std::nullopt, std::nullopt}));

  // The same setup is reused. The new file differs in size, so it is read again. This address
  // yields the selectedAddress issue with code MSG-12.
  write(file, binary(accountFile(serviceSendingFrom("4155550123"))));
  const Status unreadable = Status::failed(ReadIssue::selectedAddress);
  EXPECT_EQ(
      setup.probe(),
      (MessagesSetupStatus{
          std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, unreadable.issue(), QStringLiteral("MSG-12")}));
}

TEST(MessagesSetupProbe, ASignedInMacAsMessagesLeavesIt) {
  testkit::TempDir home;
  // One helper writes every file, so all four answers and the sender come out present.
  writeSignedInHome(home.path(), 20, 2048);
  EXPECT_EQ(MessagesSetup(linuxFiles, home.path()).probe(),
            (MessagesSetupStatus{true, true, true, texts({"+14155550123", "me@example.com"}),
                                 QStringLiteral("+14155550123"), std::nullopt, std::nullopt}));
}

namespace {

// Sets the modification time of `file`, to the nanosecond.
void setModified(const std::filesystem::path& file, timespec modified) {
  // Both the access and the modification time are set. Flag 0 follows symlinks.
  const timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec modifiedTime(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mtim;
}

QByteArray sendingFrom(const char* address) { return xml(accountFile(serviceSendingFrom(address))); }

}  // namespace

// Each step changes one part of the file's identity and shows whether the reader re-reads or keeps
// its result.
TEST(MessagesSetupAccountFileKept, AFileIsReadAgainWhenAnythingOfItsIdentityChanged) {
  testkit::TempDir home;
  const std::filesystem::path file = MessagesDefaultSender::accountStoreURL(home.path());
  const QByteArray first = sendingFrom("+14155550123");
  const QByteArray second = sendingFrom("+14155550124");
  // Equal sizes ensure that only the time, and later the inode, can trigger a re-read.
  ASSERT_EQ(first.size(), second.size());
  // A fixed time well in the past keeps the kept result from being refused as modified in the
  // current tick.
  const timespec past{1'700'000'000, 123'456'789};
  MessagesDefaultSender::CachedReader reader(linuxFiles);
  const Status a = Status::available(QStringLiteral("+14155550123"));
  const Status b = Status::available(QStringLiteral("+14155550124"));

  write(file, first);
  setModified(file, past);
  EXPECT_EQ(reader.read(file), a);

  // Rewritten in place with the same size and time: the kept result stands.
  write(file, second);
  setModified(file, past);
  EXPECT_EQ(reader.read(file), a) << "kept while device, inode, size and time are unchanged";

  // One nanosecond later.
  setModified(file, {past.tv_sec, past.tv_nsec + 1});
  // A one-nanosecond difference is enough to re-read and return b.
  EXPECT_EQ(reader.read(file), b);

  // Replaced by another file (another inode) with the same size and time.
  const std::filesystem::path replacement = file.parent_path() / "new";
  write(replacement, first);
  setModified(replacement, {past.tv_sec, past.tv_nsec + 1});
  std::filesystem::rename(replacement, file);
  // The renamed file has a new inode, so it is re-read and returns a, even though size and time
  // match the kept entry.
  EXPECT_EQ(reader.read(file), a);

  // Grown, same time.
  write(file, sendingFrom("+141555501245"));
  setModified(file, {past.tv_sec, past.tv_nsec + 1});
  // One more digit changes the size, so the file is read again despite the unchanged time.
  EXPECT_EQ(reader.read(file), Status::available(QStringLiteral("+141555501245")));

  // Gone, then back.
  std::filesystem::remove(file);
  // A missing file gives missingFile. When the file comes back, it is read again rather than
  // answered from an earlier result.
  EXPECT_EQ(reader.read(file), Status::failed(ReadIssue::missingFile));
  write(file, first);
  EXPECT_EQ(reader.read(file), a);
}

TEST(MessagesSetupAccountFileKept, AFileModifiedInTheCurrentTickIsNeverKept) {
  testkit::TempDir home;
  const std::filesystem::path file = MessagesDefaultSender::accountStoreURL(home.path());
  MessagesDefaultSender::CachedReader reader(linuxFiles);
  // A time ahead of the clock stands for "modified in this very tick": a
  // rewrite may keep that time, so the result must not be kept.
  timespec ahead{};
  ::clock_gettime(CLOCK_REALTIME, &ahead);
  // An hour ahead puts the modification time at or after the current tick, so neither read may be
  // kept.
  ahead.tv_sec += 3600;
  write(file, sendingFrom("+14155550123"));
  setModified(file, ahead);
  EXPECT_EQ(reader.read(file), Status::available(QStringLiteral("+14155550123")));
  write(file, sendingFrom("+14155550124"));
  setModified(file, ahead);
  EXPECT_EQ(reader.read(file), Status::available(QStringLiteral("+14155550124")));
}

TEST(MessagesSetupAccountFileKept, AKeptFileThatBecameUnreadableIsAccessDenied) {
  testkit::TempDir home;
  const std::filesystem::path file = MessagesDefaultSender::accountStoreURL(home.path());
  write(file, sendingFrom("+14155550123"));
  // A past time lets the first read be kept.
  setModified(file, {1'700'000'000, 0});
  MessagesSetup setup(linuxFiles, home.path());
  ASSERT_EQ(setup.probe().defaultSender, QStringLiteral("+14155550123"));
  const timespec before = modifiedTime(file);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // chmod leaves the modification time unchanged, so the file's identity looks the same to the
  // reader.
  ASSERT_EQ(modifiedTime(file).tv_nsec, before.tv_nsec);
  const Status denied = Status::accessDenied();
  // The check runs through testkit::run_without_file_override and reports by exit code: 0 when the
  // sender is absent and the status carries the access-denied issue and code.
  const int exit = testkit::run_without_file_override([&] {
    const MessagesSetupStatus status = setup.probe();
    return status.defaultSender == std::nullopt && status.defaultSenderIssue == denied.issue() &&
                   status.defaultSenderDiagnosticCode == QStringLiteral("access_denied")
               ? 0
               : 1;
  });
  EXPECT_EQ(exit, 0);
}

TEST(MessagesSetupPrettyAlias, FormatsNorthAmericanNumbersOnly) {
  struct Row {
    const char* address;
    const char* pretty;
  };
  // Ten digits, or eleven starting with 1, become "+1 (415) 555-0123" whatever the punctuation or
  // "tel:" prefix. For example, "14155550123" drops its leading 1 and splits into 415, 555 and
  // 0123. An eleven-digit number starting with 2, twelve or nine digits, e-mail addresses and
  // words come back unchanged. Empty input yields the same placeholder that the second row passes
  // through.
  const Row rows[] = {
      {"", "\xE2\x80\x94"},
      {"\xE2\x80\x94", "\xE2\x80\x94"},
      {"Me@Example.com", "Me@Example.com"},
      {"4155550123@example.com", "4155550123@example.com"},
      {"4155550123", "+1 (415) 555-0123"},
      {"14155550123", "+1 (415) 555-0123"},
      {"+1 (415) 555-0123", "+1 (415) 555-0123"},
      {"tel:+1-415-555-0123", "+1 (415) 555-0123"},
      {"24155550123", "24155550123"},
      {"+441555501234", "+441555501234"},
      {"141555501234", "141555501234"},
      {"415555012", "415555012"},
      {"+33 1 23 45 67 89", "+33 1 23 45 67 89"},
      {"Messages", "Messages"},
      {"\xD9\xA4\xD9\xA1\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3",
       "\xD9\xA4\xD9\xA1\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3"},  // Arabic-Indic digits
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MessagesSetup::prettyAlias(QString::fromUtf8(row.address)), QString::fromUtf8(row.pretty)) << row.address;
  }
}
