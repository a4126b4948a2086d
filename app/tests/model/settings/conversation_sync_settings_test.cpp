/*
 * Tests the conversation sync mode's raw strings, titles and picker order, the settings record's
 * compact JSON encoding and strict decoding, and the helpers that write and read that record as a
 * file under a home folder. The SyncSettingsFile fixture gives each file test its own scratch home
 * holding an empty .tidewick folder. putOld plants an earlier file with a chosen permission mode,
 * and folderNames shows whatever a write left behind. Umask confines a process-wide umask change
 * to one block. The file tests expect a write to replace the file whole with the process default
 * mode, to keep the old file intact when it fails and never to create the folder, and a read to
 * give nullopt for anything it cannot use.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/model/settings/conversation_sync_settings.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/sync_settings_files.hpp"
#include "common/file.hpp"
#include "common/temporary.hpp"
#include "testing/checks.hpp"

namespace {

namespace fs = std::filesystem;

// The expected byte strings below spell this id out literally, so changing it means changing them
// as well.
const QString kLocation = QStringLiteral("loc_8f2c");

// Each mode has exactly one raw string and one title, fromRaw inverts toRaw, and
// kConversationSyncModes lists the modes in the same order as the cases array.
TEST(ConversationSyncMode, RawValuesTitlesAndOrder) {
  struct Case {
    ConversationSyncMode mode;
    const char* raw;
    const char* title;
  };
  const Case cases[] = {
      {ConversationSyncMode::review, "review", "Review first"},
      {ConversationSyncMode::inbound, "inbound", "On incoming messages"},
      {ConversationSyncMode::outbound, "outbound", "On outgoing messages"},
      {ConversationSyncMode::both, "both", "On any new message"},
  };
  // Checking the sizes first, with ASSERT, keeps the indexed loop from reading past the end of
  // kConversationSyncModes.
  ASSERT_EQ(kConversationSyncModes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(kConversationSyncModes[i], c.mode) << "the picker's order";
    EXPECT_EQ(toRaw(c.mode), QLatin1String(c.raw));
    EXPECT_EQ(fromRaw<ConversationSyncMode>(QString::fromLatin1(c.raw)), c.mode);
    EXPECT_EQ(title(c.mode), QLatin1String(c.title));
  }
  // Raw matching is exact: a different case, inner or trailing spaces, an unknown word or the
  // empty string all give nullopt.
  for (const char* text : {"Review", "BOTH", "all", "", "in bound", "review "}) {
    EXPECT_EQ(fromRaw<ConversationSyncMode>(QString::fromLatin1(text)), std::nullopt) << '"' << text << '"';
  }
}

// Keys are written in a fixed order with no spaces. createContactsSince is left out when absent
// but written when it is 0. Quotes and backslashes are escaped, and since may be 0 or negative.
// Each case must also decode back to the same record.
TEST(ConversationSyncSettings, EncodesCompactInFieldOrder) {
  struct Case {
    ConversationSyncSettings settings;
    const char* bytes;
  };
  const Case cases[] = {
      {{kLocation, ConversationSyncMode::both, 1'741'970'460'000, std::nullopt},
       R"({"locationId":"loc_8f2c","mode":"both","since":1741970460000})"},
      {{kLocation, ConversationSyncMode::inbound, 1'741'970'460'000, 1'741'970'470'000},
       R"({"locationId":"loc_8f2c","mode":"inbound","since":1741970460000,"createContactsSince":1741970470000})"},
      {{kLocation, ConversationSyncMode::review, 0, std::nullopt},
       R"({"locationId":"loc_8f2c","mode":"review","since":0})"},
      {{QStringLiteral("a\"b\\c"), ConversationSyncMode::outbound, -1, 0},
       R"({"locationId":"a\"b\\c","mode":"outbound","since":-1,"createContactsSince":0})"},
      {{QString::fromUtf16(u"Z\u00fcrich"), ConversationSyncMode::review, 1, std::nullopt},
       "{\"locationId\":\"Z\xC3\xBCrich\",\"mode\":\"review\",\"since\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.settings.encode().toStdString(), c.bytes);
    EXPECT_EQ(ConversationSyncSettings::decode(c.bytes), c.settings) << c.bytes;
  }
}

// Decoding accepts any key order and any whitespace, reads a null createContactsSince as absent,
// and ignores keys it does not know, such as "note".
TEST(ConversationSyncSettings, DecodingIgnoresOrderAndSpaceAndTakesNullAsAbsent) {
  struct Case {
    const char* bytes;
    ConversationSyncSettings expected;
  };
  const Case cases[] = {
      {R"( { "since" : 5 , "mode" : "inbound" , "locationId" : "L" } )",
       {QStringLiteral("L"), ConversationSyncMode::inbound, 5, std::nullopt}},
      {"{\n\t\"createContactsSince\": null,\n\t\"locationId\": \"L\",\n\t\"mode\": \"both\",\n\t\"since\": 5\n}\n",
       {QStringLiteral("L"), ConversationSyncMode::both, 5, std::nullopt}},
      {R"({"locationId":"L","mode":"outbound","since":5,"createContactsSince":6,"note":"kept by someone else"})",
       {QStringLiteral("L"), ConversationSyncMode::outbound, 5, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConversationSyncSettings::decode(c.bytes), c.expected) << c.bytes;
  }
}

// Every input here must throw tidewick::Error: empty or non-object input, a missing or null
// required key, a wrong type, an unknown or differently cased mode, a fractional since, a since
// one past the int64 maximum (2^63), a duplicated key, or text after the object.
TEST(ConversationSyncSettings, RefusesWhatIsNotTheRecord) {
  const char* refused[] = {
      "",
      "null",
      R"(["L","both",5])",
      R"({"mode":"both","since":5})",
      R"({"locationId":"L","since":5})",
      R"({"locationId":"L","mode":"both"})",
      R"({"locationId":null,"mode":"both","since":5})",
      R"({"locationId":7,"mode":"both","since":5})",
      R"({"locationId":"L","mode":"all","since":5})",
      R"({"locationId":"L","mode":"Both","since":5})",
      R"({"locationId":"L","mode":null,"since":5})",
      R"({"locationId":"L","mode":"both","since":"5"})",
      R"({"locationId":"L","mode":"both","since":5.5})",
      R"({"locationId":"L","mode":"both","since":9223372036854775808})",
      R"({"locationId":"L","mode":"both","since":5,"createContactsSince":"6"})",
      R"({"locationId":"L","mode":"both","since":5,"createContactsSince":true})",
      R"({"locationId":"L","locationId":"M","mode":"both","since":5})",
      R"({"locationId":"L","mode":"both","since":5} x)",
  };
  for (const char* bytes : refused) {
    EXPECT_THROW(ConversationSyncSettings::decode(bytes), tidewick::Error) << bytes;
  }
}

TEST(ConversationSyncSettings, LivesInTheHomeConfigurationFolder) {
  // The path is built from the home folder given, so tests can point it at a scratch directory
  // instead of the real home.
  EXPECT_EQ(conversationSyncSettingsPath("/home/ada"), fs::path("/home/ada/.tidewick/conversation-sync.json"));
}

// A configuration folder of the test's own, and the file in it.
class SyncSettingsFile : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so home_ must come before folder_ and file_,
  // which both read its path.
  tidewick::ScratchDirectory home_{fs::temp_directory_path(), "sync-settings-"};
  fs::path folder_ = home_.path() / ".tidewick";
  fs::path file_ = conversationSyncSettingsPath(home_.path());

  // Only the folder is created, so every test starts with no settings file.
  void SetUp() override { fs::create_directory(folder_); }

  // The ofstream is a temporary, so it is flushed and closed at the end of its statement, before
  // chmod runs. Setting the mode afterwards makes it exactly `mode`, whatever the umask.
  void putOld(const std::string& bytes, mode_t mode) {
    std::ofstream(file_, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }

  // directory_iterator gives no fixed order. The tests compare against a single name, so order
  // never matters for them.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    return names;
  }
};

// Sets the process's umask and puts the old one back.
class Umask {
 public:
  // umask returns the previous mask, which the destructor restores. The mask is process-wide, so
  // it affects every file the process creates while the object lives.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Only the target name may remain in the folder, so a write that goes through another file must
// rename it or clean it up.
TEST_F(SyncSettingsFile, WritesTheEncodedBytesAndReadsThemBack) {
  const ConversationSyncSettings settings{kLocation, ConversationSyncMode::inbound, 1'741'970'460'000,
                                          1'741'970'470'000};
  writeConversationSyncSettings(file_, settings);
  EXPECT_EQ(tidewick::read_file(file_),
            R"({"locationId":"loc_8f2c","mode":"inbound","since":1741970460000,"createContactsSince":1741970470000})");
  EXPECT_EQ(readConversationSyncSettings(file_), settings);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"conversation-sync.json"});
}

// A new file gets 0666 masked by the umask, whatever the old file had. For example, umask 027
// gives 0666 & ~027 = 0640, even over an old file of 0600.
TEST_F(SyncSettingsFile, GetsTheProcessDefaultModeWhateverTheOldFileHad) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> oldMode;  // none: no file before
    mode_t expected;
  };
  const Case cases[] = {
      {022, std::nullopt, 0644}, {022, 0600, 0644}, {022, 0666, 0644},       {077, 0644, 0600},
      {027, 0600, 0640},         {0, 0600, 0666},   {0, std::nullopt, 0666},
  };
  for (const Case& c : cases) {
    // The file is removed first so the no-file cases start empty and do not see the previous
    // case's output.
    fs::remove(file_);
    if (c.oldMode) putOld("{}", *c.oldMode);
    {
      // The inner block restores the umask before the mode is checked and before the next case
      // runs.
      const Umask mask(c.umask);
      writeConversationSyncSettings(file_, {kLocation, ConversationSyncMode::both, 1, std::nullopt});
    }
    EXPECT_EQ(testkit::mode_of(file_), c.expected)
        << "umask " << std::oct << c.umask << ", old mode " << (c.oldMode ? *c.oldMode : 0);
  }
}

// A descriptor opened on the old file still reads the old bytes after the write. That means the
// new content must arrive in a different file that then takes over the name, not be written in
// place.
TEST_F(SyncSettingsFile, ReplacesTheFileWholeSoAReaderOfTheOldOneSeesItUnchanged) {
  const std::string old = R"({"locationId":"old","mode":"review","since":1})";
  putOld(old, 0644);
  const tidewick::Descriptor reader(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  writeConversationSyncSettings(file_, {kLocation, ConversationSyncMode::outbound, 2, 3});

  // The 64 KiB cap is far above the old content's size, so the whole old file is read.
  EXPECT_EQ(tidewick::read_up_to(reader.get(), 1 << 16), old);
  EXPECT_EQ(readConversationSyncSettings(file_),
            (ConversationSyncSettings{kLocation, ConversationSyncMode::outbound, 2, 3}));
}

// This test checks that a write failing partway leaves the old file's bytes, its 0640 mode and a
// folder holding only that one name.
TEST_F(SyncSettingsFile, AFailedWriteLeavesTheOldFileWholeAndNoLeftovers) {
  const std::string old = R"({"locationId":"old","mode":"review","since":1})";
  putOld(old, 0640);

  // A file size limit below the new content makes the write itself fail.
  struct sigaction ignore {
  }, previous{};
  // With SIGXFSZ ignored, exceeding the file size limit makes the write call return an error
  // instead of the signal ending the test process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limit{}, saved{};
  // The saved limits are restored right after the write. Only the soft limit is lowered, so
  // raising it back is allowed.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Sixteen bytes is less than the new record's encoding, so the write has to fail.
  limit.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The check further down expects something other than "(no error)", so the write has to fail
  // rather than succeed.
  const std::string message = testkit::message_of([&] {
    writeConversationSyncSettings(file_, {QStringLiteral("a-much-longer-location-id"), ConversationSyncMode::both,
                                          1'741'970'460'000, 1'741'970'460'000});
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_NE(message, "(no error)");
  EXPECT_EQ(tidewick::read_file(file_), old);
  EXPECT_EQ(testkit::mode_of(file_), 0640u);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"conversation-sync.json"});
}

TEST_F(SyncSettingsFile, NeverCreatesTheConfigurationFolder) {
  // With the folder gone, the write must throw and must not create the folder itself.
  fs::remove_all(folder_);
  EXPECT_THROW(writeConversationSyncSettings(file_, {kLocation, ConversationSyncMode::both, 1, std::nullopt}),
               tidewick::Error);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(SyncSettingsFile, AMissingOrMalformedFileReadsAsNoSettings) {
  // A missing file reads as nullopt rather than throwing.
  EXPECT_EQ(readConversationSyncSettings(file_), std::nullopt);
  // The cases are empty content, a truncated object, an unknown mode, and bytes that are not valid
  // UTF-8.
  const char* unusable[] = {"", "{", R"({"locationId":"L","mode":"sometimes","since":1})", "\xFF\xFE"};
  for (const char* bytes : unusable) {
    // The ofstream in putOld truncates, so each case replaces the previous content completely.
    putOld(bytes, 0644);
    EXPECT_EQ(readConversationSyncSettings(file_), std::nullopt) << bytes;
  }
  fs::remove(file_);
  // A directory at the file's path must also read as no settings.
  fs::create_directory(file_);
  EXPECT_EQ(readConversationSyncSettings(file_), std::nullopt) << "a folder in its place";
}

}  // namespace
