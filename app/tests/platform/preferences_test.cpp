/*
 * Tests a file-backed preferences store in which each domain is one property-list file in a
 * folder, reached through FilePreferences::domain and used through value, hasValue, setValue and
 * remove. The fixture gives each test a temporary folder, with helpers that write raw file bytes,
 * read them back and list the copies set aside as damaged. FileWatch counts renames onto and opens
 * of one file through inotify, so tests can prove that unchanged values are not written and
 * unchanged files are not parsed again. LoggedWarnings collects Qt warnings so a test can check
 * that a dropped member was reported.
 */
#include "app/platform/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "app/platform/fakes/fake_preferences.hpp"
#include "app/platform/replace_file.hpp"
#include "common/file.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

using platform::FilePreferences;
using platform::PlistValue;

namespace {

class PreferencesTest : public testing::Test {
 protected:
  QString folder() const { return QString::fromStdString(temp_.path().string()); }
  // The tests build the domain file's name themselves, so a change to the store's naming fails
  // them.
  QString file() const { return folder() + QStringLiteral("/com.corviworks.tidewick.plist"); }
  // Each call makes a new store and domain object, so it reads what is on disk rather than state
  // held by an earlier object.
  std::unique_ptr<platform::PreferencesDomain> open_domain() {
    return FilePreferences(folder()).domain(platform::kPreferencesDomain);
  }
  void write_file(const QByteArray& contents) const {
    QFile out(file());
    // An ASSERT inside a helper returns only from the helper, so the calling test keeps running
    // after a failed open.
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(contents);
  }
  // With no name it reads the domain file, otherwise a file beside it. A file that cannot be
  // opened gives empty bytes, just as an empty file does.
  QByteArray read_file(const QString& name = {}) const {
    QFile in(name.isEmpty() ? file() : folder() + QLatin1Char('/') + name);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  // The files kept aside because they could not be read whole.
  QStringList damaged_files() const {
    // Matches the domain file's name followed by ".damaged-" and any suffix.
    return QDir(folder()).entryList({QStringLiteral("com.corviworks.tidewick.plist.damaged-*")}, QDir::Files);
  }

  testkit::TempDir temp_;
};

// Wraps the members in an XML header and a single top-level dict, the shape the store reads as a
// domain.
QByteArray xml(const std::string& members) {
  return QByteArray::fromStdString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                   members + "</dict></plist>\n");
}

// The member `key` holding an array of `count` true values.
std::string arrayOfTrue(const std::string& key, int count) {
  // For example, arrayOfTrue("a", 2) gives "<key>a</key><array><true/><true/></array>".
  std::string member = "<key>" + key + "</key><array>";
  for (int i = 0; i < count; ++i) member += "<true/>";
  return member + "</array>";
}

// What happens to one file of a folder: replacements (a rename onto its
// name, as every write of a domain is) and opens.
class FileWatch {
 public:
  // Non-blocking, so take() can drain the queue and stop when it is empty instead of waiting;
  // close-on-exec keeps the descriptor out of child processes.
  FileWatch(const QString& folder, const QString& name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(name.toStdString()) {
    EXPECT_TRUE(fd_.valid());
    // Closes too: inotify merges an event into the same one just before it.
    EXPECT_GE(::inotify_add_watch(fd_.get(), QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_OPEN | IN_CLOSE),
              0);
  }

  struct Seen {
    int replaced = 0;
    int opened = 0;
  };
  // What happened since the last call.
  Seen take() {
    Seen seen;
    // Aligned so the bytes can be read as inotify_event records.
    alignas(inotify_event) char buffer[8192];
    // Reads until read() returns 0 or -1, which with IN_NONBLOCK means the queue is empty.
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Events about the folder itself carry no name (len 0) and are skipped. Names are
        // NUL-padded, so comparing against a std::string stops at the first NUL.
        if (event->len > 0 && name_ == event->name) {
          if ((event->mask & IN_MOVED_TO) != 0) ++seen.replaced;
          if ((event->mask & IN_OPEN) != 0) ++seen.opened;
        }
        // Each record is the fixed header plus len bytes of padded name, so the next record starts
        // right after the name.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  tidewick::Descriptor fd_;
  std::string name_;
};

// File times may step with the clock's tick, so a read in the tick of the
// last change cannot trust them: the tests that count reads let a tick pass.
void letAClockTickPass() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// The warnings logged while one lives.
class LoggedWarnings {
 public:
  LoggedWarnings() { previous_ = qInstallMessageHandler(&LoggedWarnings::keep); }
  // Restores the earlier handler and empties the shared list, so one instance's warnings do not
  // show up in the next.
  ~LoggedWarnings() {
    qInstallMessageHandler(previous_);
    kept().clear();
  }
  // A copy would restore the handler and clear the list a second time when destroyed.
  LoggedWarnings(const LoggedWarnings&) = delete;
  LoggedWarnings& operator=(const LoggedWarnings&) = delete;

  bool anyContains(const QString& text) const {
    return std::any_of(kept().begin(), kept().end(), [&](const QString& line) { return line.contains(text); });
  }

 private:
  // Static, because a Qt message handler is a plain function with no object to hold the lines;
  // only one instance should live at a time.
  static QStringList& kept() {
    static QStringList lines;
    return lines;
  }
  static void keep(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Only warnings are kept; other messages are dropped here and are not passed on to the earlier
    // handler.
    if (type == QtWarningMsg) kept().push_back(message);
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace

// One value of each kind is stored: integer extremes, empty text, empty bytes and bytes holding a
// zero byte. Each is then read through a new domain, so equality proves the file round trip keeps
// both type and value.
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
    // Kept in its own block so this domain is gone before the reopen.
    const auto domain = open_domain();
    for (const auto& [key, value] : cases) ASSERT_TRUE(domain->setValue(QString::fromUtf8(key), value)) << key;
  }
  const auto reopened = open_domain();  // read back from the file alone
  for (const auto& [key, value] : cases) {
    const std::optional<PlistValue> read = reopened->value(QString::fromUtf8(key));
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_EQ(*read, value) << key;
  }
  // string() gives a pointer to the text when the value is a string, and boolean() gives nullptr
  // for a string, so the text "false" never reads as a Boolean.
  EXPECT_EQ(*reopened->value(QStringLiteral("false as text"))->string(), QStringLiteral("false"));
  EXPECT_EQ(reopened->value(QStringLiteral("false as text"))->boolean(), nullptr)
      << "a string never reads as a Boolean";
}

TEST_F(PreferencesTest, TheDomainIsAPrivateXmlPropertyListReplacedWhole) {
  const auto domain = open_domain();
  ASSERT_TRUE(domain->setValue(QStringLiteral("lastLocationId"), {QStringLiteral("loc-1")}));
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(testkit::mode_of(file().toStdString()), 0600u);
  const QByteArray written = read_file();
  EXPECT_TRUE(written.startsWith("<?xml")) << written.toStdString();
  EXPECT_NE(written.indexOf("<key>lastLocationId</key>"), -1);

  // A file someone made readable becomes private again with the next change.
  QFile::setPermissions(file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  // Each change replaces the file whole, so the new file is 0600 again and carries every other key
  // over.
  ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {true}));
  EXPECT_EQ(testkit::mode_of(file().toStdString()), 0600u);
  EXPECT_EQ(*domain->value(QStringLiteral("lastLocationId"))->string(), QStringLiteral("loc-1")) << "other keys stay";
}

TEST_F(PreferencesTest, RemoveAndHasValue) {
  const auto domain = open_domain();
  EXPECT_FALSE(domain->hasValue(QStringLiteral("deviceToken")));
  // The absent key is checked first, then set, overwritten and removed, while cloudBase must
  // survive all of it.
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
  // The <data> text is base64 and reads back as the three bytes shown; <real> is a type the app
  // never writes.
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
  // A real read from one key can be stored under another and still compares equal as 1.5.
  EXPECT_EQ(*domain->value(QStringLiteral("copy")), PlistValue{1.5});
}

// Every case is written over the same file and opened afresh. Each must read as an empty domain,
// accept a new write and leave a byte-exact copy aside. After five cases only three copies remain,
// so the oldest two were deleted.
TEST_F(PreferencesTest, AFileThatCannotBeReadIsAnEmptyDomain) {
  std::string deep = "<plist>";
  // 100,000 nested arrays with no closing tags.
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
    // Only the oversized case has a "big" key, so this checks that its value was not read.
    EXPECT_FALSE(domain->hasValue(QStringLiteral("big"))) << c.what;
    ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {false})) << c.what;
    EXPECT_EQ(*domain->value(QStringLiteral("keepAwake")), PlistValue{false}) << c.what << ": the domain starts afresh";
    // The copy is found by its content rather than its name, so the test does not depend on the
    // name's suffix.
    const QStringList aside = damaged_files();
    EXPECT_TRUE(
        std::any_of(aside.begin(), aside.end(), [&](const QString& name) { return read_file(name) == c.contents; }))
        << c.what << ": the unreadable file is kept aside";
  }
  EXPECT_EQ(damaged_files().size(), 3) << "only the three newest are kept";
  QFile::remove(file());
  // A missing file is also an empty domain, and no error.
  EXPECT_FALSE(open_domain()->hasValue(QStringLiteral("keepAwake"))) << "a missing file";
}

// The user's choices around one value nested past the reader's limit.
TEST_F(PreferencesTest, AValueTheReaderRefusesIsDroppedTheOthersKeptAndTheFileKeptAside) {
  // Seventy nested arrays, a value the reader refuses according to the test's name. The members
  // before and after it must still be read, and &amp; must decode to "&".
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

  // Storing the value cloudBase already holds; one copy of the damaged file must exist, byte for
  // byte.
  ASSERT_TRUE(domain->setValue(QStringLiteral("cloudBase"), {QStringLiteral("https://cloud.example")}));
  ASSERT_EQ(damaged_files().size(), 1);
  EXPECT_EQ(read_file(damaged_files().front()), damaged) << "the damaged file is kept as it was";
  // A new domain reads only the rewritten file, which must still hold all four choices.
  const auto reopened = open_domain();  // the new file alone
  for (const auto& [key, value] : choices) EXPECT_EQ(reopened->value(QString::fromUtf8(key)), value) << key;

  ASSERT_TRUE(reopened->setValue(QStringLiteral("keepAwake"), {true}));
  // The file written last is whole, so a further change sets nothing more aside.
  EXPECT_EQ(damaged_files().size(), 1) << "the new file is whole: nothing more is kept aside";
}

// Choices that must survive whatever happens to the value beside them.
TEST_F(PreferencesTest, OnlyTheValuesTheReaderRefusesAreDropped) {
  struct Case {
    const char* what;
    std::string member;
  };
  // Three kinds of malformed member follow keepAwake. keepAwake must survive each of them, and
  // nothing named "odd" may appear.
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
  // The domain file is a symbolic link to a file in another temporary folder.
  std::filesystem::create_symlink(target, file().toStdString());
  const auto domain = open_domain();
  // The write replaces the link itself with a private regular file. The link's target keeps its
  // bytes, and the new file holds both the value read through the link and the new one.
  ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {false}));

  QFile in(QString::fromStdString(target.string()));
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  EXPECT_EQ(in.readAll(), theirs);
  EXPECT_FALSE(std::filesystem::is_symlink(file().toStdString()));
  EXPECT_EQ(testkit::mode_of(file().toStdString()), 0600u);
  EXPECT_EQ(domain->value(QStringLiteral("lastLocationId")), PlistValue{QStringLiteral("loc-1")});
  EXPECT_EQ(domain->value(QStringLiteral("keepAwake")), PlistValue{false});
}

// What the app writes, its own reader reads whole.
TEST_F(PreferencesTest, AChangeThatWouldOutgrowTheDomainIsRefused) {
  // 99,990 values here plus 20 in the change come to 100,010, past the reader's 100,000 elements,
  // although each array fits alone.
  const PlistValue nearlyAll{PlistValue::Array(99'990, PlistValue{true})};
  const PlistValue twenty{PlistValue::Array(20, PlistValue{true})};
  PlistValue deep{PlistValue::Array{}};
  // Each pass wraps the value in one more array, so the final value is 71 arrays deep.
  for (int i = 0; i < 70; ++i) deep = PlistValue{PlistValue::Array{deep}};
  struct Case {
    const char* what;
    PlistValue before;
    PlistValue change;
  };
  // A string of kMaxBytes characters goes past the byte limit once it is wrapped in XML.
  const Case cases[] = {
      {"more bytes than a domain may hold", {true}, {QString(FilePreferences::kMaxBytes, QLatin1Char('x'))}},
      {"more elements than a domain may hold", nearlyAll, twenty},
      {"nested deeper than the reader goes", {true}, deep},
  };
  for (const Case& c : cases) {
    // Each case starts with no file, so "before" is the only key.
    QFile::remove(file());
    const auto domain = open_domain();
    ASSERT_TRUE(domain->setValue(QStringLiteral("before"), c.before)) << c.what;
    const QByteArray before = read_file();
    EXPECT_FALSE(domain->setValue(QStringLiteral("big"), c.change)) << c.what;
    // A refused change leaves the file byte for byte as it was, so the store must check the limits
    // before replacing anything.
    EXPECT_EQ(read_file(), before) << c.what;
    EXPECT_FALSE(open_domain()->hasValue(QStringLiteral("big"))) << c.what;
    EXPECT_TRUE(damaged_files().isEmpty()) << c.what;
  }
}

TEST_F(PreferencesTest, OnlyAChangedValueIsWritten) {
  // The watch starts before the first write, so every rename onto the domain file is counted.
  FileWatch watch(folder(), QFileInfo(file()).fileName());
  FilePreferences preferences(folder());
  struct Step {
    const char* what;
    const char* key;
    std::optional<PlistValue> value;  // none: remove the key
    int writes;
  };
  // One replacement for each real change, none when the stored value is equal. The text "true"
  // differs from the Boolean true, so it is written.
  const Step steps[] = {
      {"a new value", "lastAccountName", PlistValue{QStringLiteral("Acme")}, 1},
      {"the same value again", "lastAccountName", PlistValue{QStringLiteral("Acme")}, 0},
      {"a changed value", "lastAccountName", PlistValue{QStringLiteral("Acme Ltd")}, 1},
      {"a Boolean", "keepAwake", PlistValue{true}, 1},
      {"the same Boolean", "keepAwake", PlistValue{true}, 0},
      {"the same word as text", "keepAwake", PlistValue{QStringLiteral("true")}, 1},
      {"removing a missing key", "deviceToken", std::nullopt, 0},
      {"removing a stored key", "lastAccountName", std::nullopt, 1},
      {"removing it again", "lastAccountName", std::nullopt, 0},
  };
  for (const Step& step : steps) {
    // A domain for each step, as the app opens one for each use.
    const auto domain = preferences.domain(platform::kPreferencesDomain);
    const QString key = QString::fromUtf8(step.key);
    ASSERT_TRUE(step.value ? domain->setValue(key, *step.value) : domain->remove(key)) << step.what;
    // take() returns only what happened since its last call, so each count covers one step.
    EXPECT_EQ(watch.take().replaced, step.writes) << step.what;
  }
  // A later start storing what the file holds writes nothing either.
  ASSERT_TRUE(open_domain()->setValue(QStringLiteral("keepAwake"), {QStringLiteral("true")}));
  EXPECT_EQ(watch.take().replaced, 0) << "a later start storing the stored value";
  const auto reopened = open_domain();
  EXPECT_EQ(reopened->value(QStringLiteral("keepAwake")), PlistValue{QStringLiteral("true")});
  EXPECT_FALSE(reopened->hasValue(QStringLiteral("lastAccountName")));
}

TEST_F(PreferencesTest, ReadsParseTheFileAgainOnlyWhenItChanged) {
  write_file(xml("<key>lastLocationId</key><string>loc-1</string>"));
  // Lets the first write's clock tick pass, so the first read can trust the file times and later
  // reads count as unchanged.
  letAClockTickPass();
  FilePreferences preferences(folder());
  // The watch starts after the setup write, so only the store's own opens are counted.
  FileWatch watch(folder(), QFileInfo(file()).fileName());
  const auto location = [&] {
    const auto read = preferences.domain(platform::kPreferencesDomain)->value(QStringLiteral("lastLocationId"));
    return read && read->string() ? *read->string() : QString();
  };
  EXPECT_EQ(location(), QStringLiteral("loc-1"));
  EXPECT_EQ(watch.take().opened, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(location(), QStringLiteral("loc-1"));
  EXPECT_EQ(watch.take().opened, 0) << "the unchanged file is not read again";

  // Other programs change it: in place with the same size, or replace it.
  write_file(xml("<key>lastLocationId</key><string>loc-2</string>"));
  // The new text has the same length, so the size alone cannot show the change.
  EXPECT_EQ(location(), QStringLiteral("loc-2")) << "rewritten in place";
  // A rename onto the name gives a different file, which the store must notice.
  ASSERT_FALSE(platform::replaceFile(file(), xml("<key>lastLocationId</key><string>loc-3</string>")));
  EXPECT_EQ(location(), QStringLiteral("loc-3")) << "replaced";
  // Rewritten in place within the clock tick of the read before: where file
  // times step with the tick (no fine-grained times), times and size stay.
  write_file(xml("<key>lastLocationId</key><string>loc-4</string>"));
  EXPECT_EQ(location(), QStringLiteral("loc-4"));
  write_file(xml("<key>lastLocationId</key><string>loc-5</string>"));
  // Two same-size rewrites with no pause, where the file times may not step: each value must still
  // be seen.
  EXPECT_EQ(location(), QStringLiteral("loc-5")) << "rewritten within the tick of the last read";
  QFile::remove(file());
  // A removed file reads as no value, not as the last value read.
  EXPECT_EQ(location(), QString()) << "removed";
}

// Two arrays of 50,001 values: each member reads alone, the whole is past the
// reader's 100,000 elements.
TEST_F(PreferencesTest, AFileOverTheElementLimitIsWrittenBackHealthyAtTheFirstRead) {
  const QByteArray damaged = xml("<key>keepAwake</key><false/>" + arrayOfTrue("first", 50'001) +
                                 "<key>lastLocationId</key><string>loc-1</string>" + arrayOfTrue("second", 50'001) +
                                 "<key>lastAccountName</key><string>Acme</string>");
  write_file(damaged);
  // The limits are built from kMaxBytes alone, and the raw file must throw, which shows it is
  // damaged before the store sees it.
  const platform::PlistLimits limits{FilePreferences::kMaxBytes};
  ASSERT_THROW(platform::parsePropertyList(damaged, limits), tidewick::Error);
  const std::pair<const char*, PlistValue> choices[] = {
      {"keepAwake", {false}},
      {"lastLocationId", {QStringLiteral("loc-1")}},
      {"lastAccountName", {QStringLiteral("Acme")}},
  };

  // Installed before the domain opens, so warnings from the first read are caught.
  LoggedWarnings warnings;
  const auto domain = open_domain();
  EXPECT_EQ(domain->value(QStringLiteral("keepAwake")), PlistValue{false});
  ASSERT_EQ(damaged_files().size(), 1) << "set aside at the first read, not at a later save";
  EXPECT_EQ(read_file(damaged_files().front()), damaged);
  // The rewritten file must pass the same reader with the same limits; a throw here fails the
  // test.
  const PlistValue written = platform::parsePropertyList(read_file(), limits);  // throws if its reader refuses it
  for (const auto& [key, value] : choices) EXPECT_EQ(*written.member(QString::fromUtf8(key)), value) << key;
  const bool keptFirst = written.member(QStringLiteral("first")) != nullptr;
  // Each 50,001-value array fits beside the other members, but both together pass the
  // 100,000-element limit, so exactly one is kept.
  EXPECT_NE(keptFirst, written.member(QStringLiteral("second")) != nullptr)
      << "one of the two arrays fits beside the rest, not both";
  // The warning must name the array that was left out.
  EXPECT_TRUE(warnings.anyContains(keptFirst ? QStringLiteral("second") : QStringLiteral("first")))
      << "the dropped member is logged";

  // Changes, reads and later starts find a healthy file.
  ASSERT_TRUE(domain->setValue(QStringLiteral("keepAwake"), {true}));
  // Three later starts each read and change the rewritten file, and the single copy set aside
  // shows that none of them found it damaged.
  for (int start = 0; start < 3; ++start) {
    const auto again = open_domain();
    EXPECT_EQ(again->value(QStringLiteral("lastLocationId")), PlistValue{QStringLiteral("loc-1")});
    ASSERT_TRUE(again->setValue(QStringLiteral("lastAccountName"), {QString::number(start)}));
  }
  EXPECT_EQ(damaged_files().size(), 1);
}

// Whatever the damage, each file is set aside once with its readable choices
// kept, and only the three newest stay aside.
TEST_F(PreferencesTest, OfFiveDamagedFilesInARowTheThreeNewestAreKept) {
  // Left over by an earlier build.
  for (const char* name : {".damaged-20200101T000000Z", ".damaged-20200101T000000Z-12"}) {
    // Two empty files whose names match the damaged pattern. The final check finds only the last
    // three damaged files, so these must be deleted too.
    QFile old(file() + QString::fromUtf8(name));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  }
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  // Too many elements across two arrays, nesting too deep, an unknown element, a bare '<' in text,
  // and text cut off at the end.
  const std::string damages[] = {
      arrayOfTrue("first", 50'001) + arrayOfTrue("second", 50'001),
      "<key>futureSetting</key>" + deep,
      "<key>odd</key><bogus>1</bogus>",
      "<key>tail</key><string>a < b</string>",
      "<key>cut</key><string>cut off",
  };
  FilePreferences preferences(folder());  // one app that meets them all
  std::vector<QByteArray> written;
  // Numbers run from 1 to 5, and keepAwake alternates true, false, true and so on.
  for (std::size_t n = 0; n < std::size(damages); ++n) {
    const std::string number = std::to_string(n + 1);
    const std::pair<QString, PlistValue> choices[] = {
        {QStringLiteral("lastLocationId"), {QString::fromStdString("loc-" + number)}},
        {QStringLiteral("keepAwake"), {n % 2 == 0}},
        {QStringLiteral("lastAccountName"), {QString::fromStdString("Account " + number)}},
    };
    // Damaged markup hides what follows it: there the damage comes last.
    const bool damageLast = n >= 3;
    const std::string account = "<key>lastAccountName</key><string>Account " + number + "</string>";
    // For files 1 to 3 the damage sits between keepAwake and the account; for files 4 and 5 it
    // comes after the account, so the account is read before the broken markup.
    const std::string members = "<key>lastLocationId</key><string>loc-" + number + "</string><key>keepAwake</key>" +
                                (n % 2 == 0 ? "<true/>" : "<false/>") + (damageLast ? account : damages[n]) +
                                (damageLast ? damages[n] : account);
    const QByteArray whole = xml(members);
    // The last one ends where its damage does, as a file cut off would.
    written.push_back(n + 1 == std::size(damages) ? whole.left(whole.indexOf("cut off") + 7) : whole);
    write_file(written.back());
    // Found by a read, or by a change.
    const auto domain = preferences.domain(platform::kPreferencesDomain);
    // Files 2 and 4 are first met by a change, the others by a read.
    if (n % 2 != 0) {
      ASSERT_TRUE(domain->setValue(QStringLiteral("cloudBase"), {QStringLiteral("https://a.example")})) << number;
    }
    for (const auto& [key, value] : choices) EXPECT_EQ(domain->value(key), value) << number << " " << qPrintable(key);
    // A separate store reads only the rewritten file, showing that the choices were written out
    // and not only held in memory.
    const auto reopened = FilePreferences(folder()).domain(platform::kPreferencesDomain);  // the new file alone
    for (const auto& [key, value] : choices) {
      EXPECT_EQ(reopened->value(key), value) << number << " " << qPrintable(key);
    }
    EXPECT_LE(damaged_files().size(), 3) << number;
  }
  const QStringList aside = damaged_files();
  ASSERT_EQ(aside.size(), 3);
  QList<QByteArray> kept;
  for (const QString& name : aside) kept.push_back(read_file(name));
  // Files 3 to 5 are the ones left aside.
  for (std::size_t n = 2; n < std::size(damages); ++n) EXPECT_TRUE(kept.contains(written[n])) << n + 1;
}

TEST_F(PreferencesTest, DomainsAreFilesOfTheirOwn) {
  FilePreferences preferences(folder());
  const auto current = preferences.domain(platform::kPreferencesDomain);
  const auto legacy = preferences.domain(platform::kLegacyPreferencesDomain);
  // The legacy domain writes its own file, and the current domain does not see the value.
  ASSERT_TRUE(legacy->setValue(QStringLiteral("keepAwake"), {false}));
  EXPECT_FALSE(current->hasValue(QStringLiteral("keepAwake")));
  EXPECT_TRUE(QFile::exists(folder() + QStringLiteral("/studio.oakmantle.tidewick.plist")));
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    // Empty, dot, dot-dot and names with a slash are refused with nullptr.
    EXPECT_EQ(preferences.domain(QString::fromUtf8(name)), nullptr) << name;
  }
}

// The migration reads the earlier builds' suite and leaves it as it is.
TEST_F(PreferencesTest, ADamagedLegacySuiteIsReadAndLeftAsItIs) {
  const QString legacyFile = folder() + QStringLiteral("/studio.oakmantle.tidewick.plist");
  const QByteArray damaged = xml("<key>keepAwake</key><false/><key>odd</key><bogus>1</bogus>");
  {
    QFile out(legacyFile);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(damaged);
  }
  // The value beside the unknown element is still read through a fresh store.
  const auto legacy = FilePreferences(folder()).domain(platform::kLegacyPreferencesDomain);
  EXPECT_EQ(legacy->value(QStringLiteral("keepAwake")), PlistValue{false});
  QFile in(legacyFile);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  // Unlike the current domain, a read leaves the legacy file untouched.
  EXPECT_EQ(in.readAll(), damaged);
  // Only the legacy file is in the folder: no damaged copy was made.
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 1) << "nothing set aside";
}

TEST(FilePreferencesFolder, IsTheXdgConfigFolder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr) << "the test main points it into a temporary folder";
  // With no folder given, the store uses $XDG_CONFIG_HOME.
  FilePreferences preferences;
  EXPECT_EQ(preferences.path(platform::kPreferencesDomain),
            QString::fromUtf8(config) + QStringLiteral("/com.corviworks.tidewick.plist"));
  // It need not exist yet: the first change makes it.
  ASSERT_TRUE(preferences.domain(platform::kPreferencesDomain)->setValue(QStringLiteral("k"), {true}));
  EXPECT_TRUE(QFile::exists(preferences.path(platform::kPreferencesDomain)));
}

TEST(FakePreferences, ScriptsUnopenableDomainsAndFailingWrites) {
  platform::FakePreferences preferences;
  // A domain named in unopenable yields nullptr.
  preferences.unopenable.insert(platform::kLegacyPreferencesDomain);
  EXPECT_EQ(preferences.domain(platform::kLegacyPreferencesDomain), nullptr);
  const auto domain = preferences.domain(platform::kPreferencesDomain);
  ASSERT_TRUE(domain->setValue(QStringLiteral("k"), {std::int64_t{1}}));
  // With writable false, setValue and remove return false, and the earlier value stays readable.
  preferences.writable = false;
  EXPECT_FALSE(domain->setValue(QStringLiteral("k"), {std::int64_t{2}}));
  EXPECT_FALSE(domain->remove(QStringLiteral("k")));
  EXPECT_EQ(*domain->value(QStringLiteral("k")), PlistValue{std::int64_t{1}});
}
