#include "app/platform/preferences.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "app/platform/fakes/fake_preferences.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

using platform::FilePreferences;
using platform::PlistValue;

namespace {

class PreferencesTest : public testing::Test {
 protected:
  QString folder() const { return QString::fromStdString(temp_.path().string()); }
  QString file() const { return folder() + QStringLiteral("/com.corviworks.tidewick.plist"); }
  std::unique_ptr<platform::PreferencesDomain> open_domain() {
    return FilePreferences(folder()).domain(platform::kPreferencesDomain);
  }
  void write_file(const QByteArray& contents) const {
    QFile out(file());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(contents);
  }
  QByteArray read_file(const QString& name = {}) const {
    QFile in(name.isEmpty() ? file() : folder() + QLatin1Char('/') + name);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  // The files kept aside because they could not be read whole.
  QStringList damaged_files() const {
    return QDir(folder()).entryList({QStringLiteral("com.corviworks.tidewick.plist.damaged-*")}, QDir::Files);
  }

  testkit::TempDir temp_;
};

QByteArray xml(const std::string& members) {
  return QByteArray::fromStdString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                   members + "</dict></plist>\n");
}

}  // namespace

TEST_F(PreferencesTest, ValuesComeBackWithTheTypeTheyWereStoredWith) {
  const std::pair<const char*, PlistValue> cases[] = {
      {"cloudBase", {QStringLiteral("https://cloud.example")}},
      {"false as text", {QStringLiteral("false")}},
      {"empty text", {QString()}},
      {"keepAwake", {false}},
      {"completedPermissionSetup", {true}},
      {"zero", {std::int64_t{0}}},
      {"negative", {std::int64_t{-42}}},
      {"lowest", {std::numeric_limits<std::int64_t>::min()}},
      {"highest", {std::numeric_limits<std::int64_t>::max()}},
      {"tidewickUpdaterHistory", {QByteArray("bplist00\0\x01\x02\xFF", 12)}},
      {"no bytes", {QByteArray()}},
  };
  {
    const auto domain = open_domain();
    for (const auto& [key, value] : cases) ASSERT_TRUE(domain->setValue(QString::fromUtf8(key), value)) << key;
  }
  const auto reopened = open_domain();  // read back from the file alone
  for (const auto& [key, value] : cases) {
    const std::optional<PlistValue> read = reopened->value(QString::fromUtf8(key));
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_EQ(*read, value) << key;
  }
  EXPECT_EQ(*reopened->value(QStringLiteral("false as text"))->string(), QStringLiteral("false"));
  EXPECT_EQ(reopened->value(QStringLiteral("false as text"))->boolean(), nullptr)
      << "a string never reads as a Boolean";
}

TEST_F(PreferencesTest, TheDomainIsAPrivateXmlPropertyListReplacedWhole) {
  const auto domain = open_domain();
  ASSERT_TRUE(domain->setValue(QStringLiteral("lastLocationId"), {QStringLiteral("loc-1")}));
  EXPECT_EQ(testkit::mode_of(file().toStdString()), 0600u);
  const QByteArray written = read_file();
  EXPECT_TRUE(written.startsWith("<?xml")) << written.toStdString();
  EXPECT_NE(written.indexOf("<key>lastLocationId</key>"), -1);

  // A file someone made readable becomes private again with the next change.
  QFile::setPermissions(file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {true}));
  EXPECT_EQ(testkit::mode_of(file().toStdString()), 0600u);
  EXPECT_EQ(*domain->value(QStringLiteral("lastLocationId"))->string(), QStringLiteral("loc-1")) << "other keys stay";
}

TEST_F(PreferencesTest, RemoveAndHasValue) {
  const auto domain = open_domain();
  EXPECT_FALSE(domain->hasValue(QStringLiteral("deviceToken")));
  EXPECT_TRUE(domain->remove(QStringLiteral("deviceToken"))) << "removing an absent key is no failure";
  ASSERT_TRUE(domain->setValue(QStringLiteral("deviceToken"), {QStringLiteral("t")}));
  ASSERT_TRUE(domain->setValue(QStringLiteral("cloudBase"), {QStringLiteral("https://a")}));
  ASSERT_TRUE(domain->setValue(QStringLiteral("deviceToken"), {QStringLiteral("u")}));
  EXPECT_EQ(*domain->value(QStringLiteral("deviceToken"))->string(), QStringLiteral("u")) << "a set replaces";
  EXPECT_TRUE(domain->remove(QStringLiteral("deviceToken")));
  EXPECT_FALSE(domain->hasValue(QStringLiteral("deviceToken")));
  EXPECT_TRUE(domain->hasValue(QStringLiteral("cloudBase")));
}

TEST_F(PreferencesTest, FilesWrittenByOthersKeepTheirTypes) {
  write_file(
      xml("<key>n</key><integer>-5</integer><key>b</key><false/><key>s</key><string>false</string>"
          "<key>d</key><data>AAEC</data><key>r</key><real>1.5</real>"));
  const auto domain = open_domain();
  EXPECT_EQ(*domain->value(QStringLiteral("n")), PlistValue{std::int64_t{-5}});
  EXPECT_EQ(*domain->value(QStringLiteral("b")), PlistValue{false});
  EXPECT_EQ(*domain->value(QStringLiteral("s")), PlistValue{QStringLiteral("false")});
  EXPECT_EQ(*domain->value(QStringLiteral("d")), PlistValue{QByteArray("\0\x01\x02", 3)});
  // A type the app never writes is still carried along, as stored.
  ASSERT_TRUE(domain->setValue(QStringLiteral("copy"), *domain->value(QStringLiteral("r"))));
  EXPECT_EQ(*domain->value(QStringLiteral("copy")), PlistValue{1.5});
}

TEST_F(PreferencesTest, AFileThatCannotBeReadIsAnEmptyDomain) {
  std::string deep = "<plist>";
  for (int i = 0; i < 100'000; ++i) deep += "<array>";
  struct Case {
    const char* what;
    QByteArray contents;
  };
  const Case cases[] = {
      {"not a property list", "garbage"},
      {"100,000 levels deep", QByteArray::fromStdString(deep)},
      {"larger than a domain may be",
       xml("<key>big</key><string>" + std::string(FilePreferences::kMaxBytes, 'x') + "</string>")},
      {"not a dictionary", "<plist version=\"1.0\"><string>x</string></plist>"},
      {"a binary list that holds itself", QByteArray("bplist00\xA1\x00\x00"
                                                     "\x00\x00\x00\x08"
                                                     "\x00\x00\x00\x00\x00\x00\x04\x02"
                                                     "\x00\x00\x00\x00\x00\x00\x00\x01"
                                                     "\x00\x00\x00\x00\x00\x00\x00\x00"
                                                     "\x00\x00\x00\x00\x00\x00\x00\x0B",
                                                     8 + 3 + 4 + 32)},
  };
  for (const Case& c : cases) {
    write_file(c.contents);
    const auto domain = open_domain();
    EXPECT_FALSE(domain->hasValue(QStringLiteral("big"))) << c.what;
    ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {false})) << c.what;
    EXPECT_EQ(*domain->value(QStringLiteral("keepAwake")), PlistValue{false}) << c.what << ": the domain starts afresh";
    const QStringList aside = damaged_files();
    EXPECT_TRUE(
        std::any_of(aside.begin(), aside.end(), [&](const QString& name) { return read_file(name) == c.contents; }))
        << c.what << ": the unreadable file is kept aside";
  }
  EXPECT_EQ(damaged_files().size(), std::size(cases));
  QFile::remove(file());
  EXPECT_FALSE(open_domain()->hasValue(QStringLiteral("keepAwake"))) << "a missing file";
}

// The user's choices around one value nested past the reader's limit.
TEST_F(PreferencesTest, AValueTheReaderRefusesIsDroppedTheOthersKeptAndTheFileKeptAside) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  const QByteArray damaged =
      xml("<key>keepAwake</key><false/><key>cloudBase</key><string>https://cloud.example</string>"
          "<key>futureSetting</key>" +
          deep +
          "<key>lastLocationId</key><string>loc-&amp;1</string>"
          "<key>installsTidewickUpdatesAutomatically</key><false/>");
  write_file(damaged);
  const std::pair<const char*, PlistValue> choices[] = {
      {"keepAwake", {false}},
      {"cloudBase", {QStringLiteral("https://cloud.example")}},
      {"lastLocationId", {QStringLiteral("loc-&1")}},
      {"installsTidewickUpdatesAutomatically", {false}},
  };
  const auto domain = open_domain();
  for (const auto& [key, value] : choices) EXPECT_EQ(domain->value(QString::fromUtf8(key)), value) << key;
  EXPECT_FALSE(domain->hasValue(QStringLiteral("futureSetting")));

  ASSERT_TRUE(domain->setValue(QStringLiteral("cloudBase"), {QStringLiteral("https://cloud.example")}));
  ASSERT_EQ(damaged_files().size(), 1);
  EXPECT_EQ(read_file(damaged_files().front()), damaged) << "the damaged file is kept as it was";
  const auto reopened = open_domain();  // the new file alone
  for (const auto& [key, value] : choices) EXPECT_EQ(reopened->value(QString::fromUtf8(key)), value) << key;

  ASSERT_TRUE(reopened->setValue(QStringLiteral("keepAwake"), {true}));
  EXPECT_EQ(damaged_files().size(), 1) << "the new file is whole: nothing more is kept aside";
}

// Choices that must survive whatever happens to the value beside them.
TEST_F(PreferencesTest, OnlyTheValuesTheReaderRefusesAreDropped) {
  struct Case {
    const char* what;
    std::string member;
  };
  const Case cases[] = {
      {"an element no property list has", "<key>odd</key><bogus>1</bogus>"},
      {"a key without a value at the end", "<key>odd</key>"},
      {"a value without a key", "<string>odd</string>"},
  };
  for (const Case& c : cases) {
    write_file(xml("<key>keepAwake</key><false/>" + c.member));
    const auto domain = open_domain();
    EXPECT_EQ(domain->value(QStringLiteral("keepAwake")), PlistValue{false}) << c.what;
    EXPECT_FALSE(domain->hasValue(QStringLiteral("odd"))) << c.what;
  }
}

// A preferences file that is a link to a file elsewhere.
TEST_F(PreferencesTest, AChangeReplacesALinkAndLeavesItsTargetAlone) {
  testkit::TempDir elsewhere;
  const std::filesystem::path target = elsewhere.path() / "shared.plist";
  const QByteArray theirs = xml("<key>lastLocationId</key><string>loc-1</string>");
  {
    QFile out(QString::fromStdString(target.string()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(theirs);
  }
  std::filesystem::create_symlink(target, file().toStdString());
  const auto domain = open_domain();
  ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {false}));

  QFile in(QString::fromStdString(target.string()));
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  EXPECT_EQ(in.readAll(), theirs);
  EXPECT_FALSE(std::filesystem::is_symlink(file().toStdString()));
  EXPECT_EQ(testkit::mode_of(file().toStdString()), 0600u);
  EXPECT_EQ(domain->value(QStringLiteral("lastLocationId")), PlistValue{QStringLiteral("loc-1")});
  EXPECT_EQ(domain->value(QStringLiteral("keepAwake")), PlistValue{false});
}

TEST_F(PreferencesTest, AChangeThatWouldOutgrowTheDomainIsRefused) {
  const auto domain = open_domain();
  ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {true}));
  const QByteArray before = read_file();
  EXPECT_FALSE(domain->setValue(QStringLiteral("big"), {QString(FilePreferences::kMaxBytes, QLatin1Char('x'))}));
  EXPECT_EQ(read_file(), before);
}

TEST_F(PreferencesTest, DomainsAreFilesOfTheirOwn) {
  FilePreferences preferences(folder());
  const auto current = preferences.domain(platform::kPreferencesDomain);
  const auto legacy = preferences.domain(platform::kLegacyPreferencesDomain);
  ASSERT_TRUE(legacy->setValue(QStringLiteral("keepAwake"), {false}));
  EXPECT_FALSE(current->hasValue(QStringLiteral("keepAwake")));
  EXPECT_TRUE(QFile::exists(folder() + QStringLiteral("/studio.oakmantle.tidewick.plist")));
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_EQ(preferences.domain(QString::fromUtf8(name)), nullptr) << name;
  }
}

TEST(FilePreferencesFolder, IsTheXdgConfigFolder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr) << "the test main points it into a temporary folder";
  FilePreferences preferences;
  EXPECT_EQ(preferences.path(platform::kPreferencesDomain),
            QString::fromUtf8(config) + QStringLiteral("/com.corviworks.tidewick.plist"));
  // It need not exist yet: the first change makes it.
  ASSERT_TRUE(preferences.domain(platform::kPreferencesDomain)->setValue(QStringLiteral("k"), {true}));
  EXPECT_TRUE(QFile::exists(preferences.path(platform::kPreferencesDomain)));
}

TEST(FakePreferences, ScriptsUnopenableDomainsAndFailingWrites) {
  platform::FakePreferences preferences;
  preferences.unopenable.insert(platform::kLegacyPreferencesDomain);
  EXPECT_EQ(preferences.domain(platform::kLegacyPreferencesDomain), nullptr);
  const auto domain = preferences.domain(platform::kPreferencesDomain);
  ASSERT_TRUE(domain->setValue(QStringLiteral("k"), {std::int64_t{1}}));
  preferences.writable = false;
  EXPECT_FALSE(domain->setValue(QStringLiteral("k"), {std::int64_t{2}}));
  EXPECT_FALSE(domain->remove(QStringLiteral("k")));
  EXPECT_EQ(*domain->value(QStringLiteral("k")), PlistValue{std::int64_t{1}});
}
