/*
 * Exercises MessagesDefaultSender on raw account-file bytes through both inspect, which returns a
 * Status, and decode, which returns only the address, and checks that the two agree on every case.
 * Property-list values built by the messages_files helpers are serialized as XML, binary or gzip.
 * The binary lists assembled by hand here add hostile input, such as self references, huge stated
 * counts and shared-reference expansion, which must be refused as a property-list issue. Further
 * tests cover choosing the one enabled account, validating its address and comparing it with the
 * aliases, the issue codes and texts, and reading from the real file system, including links,
 * pipes, a device and a file without read permission.
 */
#include "app/model/messages_setup/messages_default_sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/file_system.hpp"
#include "app/tests/helpers/messages_files.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

using MessagesDefaultSender::ReadIssue;
using MessagesDefaultSender::Status;
using namespace messages_files;

namespace MessagesDefaultSender {
// Lets gtest print a Status when an expectation fails: the diagnostic code when there is one,
// otherwise "available" followed by the address.
void PrintTo(const Status& status, std::ostream* out) {
  *out << status.diagnosticCode()
              .value_or(QStringLiteral("available ") + status.address().value_or(QString()))
              .toStdString();
}
}  // namespace MessagesDefaultSender

namespace {

// The reads go to real files of a temporary folder.
platform::LinuxFileSystem linuxFiles;

// One limit serves two checks: it caps both the raw file size and the size a gzip stream may
// inflate to.
constexpr std::size_t kLimit = MessagesDefaultSender::maximumBytes;

Status failed(ReadIssue issue) { return Status::failed(issue); }

// The account file around one account record `account` named "ACC-1".
PlistValue withAccount(const PlistValue& account) {
  // Only ACC-1 is enabled and only ACC-1 has a record, so the whole result depends on the one
  // account passed in.
  return accountFile(dict({{"EnabledAccounts", list({text("ACC-1")})}, {"Accounts", dict({{"ACC-1", account}})}}));
}

// An account record sending from `displayName`, whose aliases are `aliases`.
PlistValue account(PlistValue displayName, PlistValue aliases, PlistValue userDisabled = flag(false)) {
  // UserDisabled defaults to false, the value that lets the account pass the state check.
  return dict({{"UserDisabled", userDisabled}, {"DisplayName", displayName}, {"Aliases", aliases}});
}

PlistValue aliasesOf(std::initializer_list<const char*> addresses) {
  PlistValue::Array items;
  // Each address is wrapped in its own dictionary under Alias, which is the item shape the alias
  // list expects.
  for (const char* address : addresses) items.push_back(dict({{"Alias", text(address)}}));
  return {std::move(items)};
}

// Strips a member from a dictionary.
PlistValue without(PlistValue value, const char* key) {
  // std::get throws if the value is not a dictionary. Every member with the key is erased,
  // including duplicates.
  auto& members = std::get<PlistValue::Dictionary>(value.value);
  std::erase_if(members, [&](const auto& member) { return member.first == QString::fromUtf8(key); });
  return value;
}

QByteArray bytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// An XML account file that sends from "+14155550123", padded by a filler
// entry to exactly `size` bytes.
QByteArray xmlAccountFileOfSize(std::size_t size) {
  const QByteArray head =
      xml(dict({{"Filler", text("")}, {"com.apple.ids.service.com.apple.madrid", serviceSendingFrom("+14155550123")}}));
  // The offset 8 is the length of "<string>", so the padding goes inside the first empty string
  // element and leaves the XML well formed. The padding is size minus head.size() bytes of 'x'.
  // For example, a 300-byte head and a size of 400 get 100 bytes inserted, and the size must be at
  // least the head's own length.
  const qsizetype at = head.indexOf("<string></string>") + 8;
  QByteArray padded = head;
  padded.insert(at, QByteArray(static_cast<qsizetype>(size) - head.size(), 'x'));
  return padded;
}

// A binary list of `levels` arrays, one inside the other, under the Messages service key.
QByteArray deeplyNestedBinary(int levels) {
  PlistValue inner = list({});
  // One call gives one empty array, and each further level wraps the previous value once, so
  // levels=63 yields 63 nested arrays inside the account file.
  for (int i = 1; i < levels; ++i) inner = list({inner});
  return binary(accountFile(inner));
}

std::string nestedXmlArrays(int levels) {
  std::string text;
  // All opening tags come first and then all closing tags. For example, 2 gives
  // <array><array></array></array>.
  for (int i = 0; i < levels; ++i) text += "<array>";
  for (int i = 0; i < levels; ++i) text += "</array>";
  return text;
}

std::string manyTrues(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "<true/>";
  return text;
}

std::string xmlDocument(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

void appendBigEndian(std::string& out, std::uint64_t value, int size) {
  // Writes the low `size` bytes of value, most significant first. For example, value 0x0102 with
  // size 4 appends 00 00 01 02.
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// Ends the binary list `out` whose objects start at `offsets`: the offset
// table (4 bytes each) and the trailer (one-byte references, object 0 on top).
QByteArray withTrailer(std::string out, const std::vector<std::uint64_t>& offsets) {
  // The offset table begins where the object data ends, so its position is taken before the first
  // entry is appended.
  const std::uint64_t table = out.size();
  for (const std::uint64_t offset : offsets) appendBigEndian(out, offset, 4);
  // These bytes form the standard 32-byte binary-list trailer: six unused bytes, the offset width
  // (4), the reference width (1), the object count, the top object (0) and the table's position,
  // each of the last three written as 8 big-endian bytes.
  out += std::string(6, '\0');
  out.push_back(4);
  out.push_back(1);
  appendBigEndian(out, offsets.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return bytes(out);
}

// A binary list of one array object whose stated count is `count`, with
// `refs` one-byte references to object 0 (itself counted as the array).
QByteArray binaryArrayStating(std::uint64_t count, const std::vector<std::uint8_t>& refs,
                              const std::vector<std::string>& others = {}) {
  std::string out = "bplist00";
  // Object 0 begins right after the eight-byte header, at offset 8.
  std::vector<std::uint64_t> offsets{out.size()};
  out.push_back(static_cast<char>(0xAF));
  out.push_back(static_cast<char>(0x13));
  // The stated count is written as its own eight-byte integer, independent of how many references
  // actually follow, so it can claim far more entries than the file holds.
  appendBigEndian(out, count, 8);
  // A reference of 0 points back at the array itself.
  for (const std::uint8_t ref : refs) out.push_back(static_cast<char>(ref));
  for (const std::string& object : others) {
    // Extra objects are numbered 1, 2 and so on, in the order they are appended.
    offsets.push_back(out.size());
    out += object;
  }
  return withTrailer(std::move(out), offsets);
}

// Shared references that expand to 2^40 values: each array holds the next one twice.
QByteArray binaryExpansionBomb() {
  std::vector<std::string> objects;
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  constexpr int kLevels = 40;
  // Every object but the last is a two-entry array whose two references point to the next object,
  // and the last object is true. The file stays small, but expanding the shared references as
  // copies doubles the count at each level.
  for (int i = 0; i < kLevels; ++i) {
    offsets.push_back(out.size());
    if (i + 1 < kLevels) {
      out.push_back(static_cast<char>(0xA2));
      // References are one byte wide, so object indexes must stay below 256; 40 levels fit easily.
      out.push_back(static_cast<char>(i + 1));
      out.push_back(static_cast<char>(i + 1));
    } else {
      out.push_back(static_cast<char>(0x09));  // true
    }
  }
  return withTrailer(std::move(out), offsets);
}

struct Case {
  const char* name;
  QByteArray bytes;
  Status expected;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Both entry points are checked, and decode must give the expected status's address, which is
    // nullopt for every failure.
    EXPECT_EQ(MessagesDefaultSender::inspect(c.bytes), c.expected) << c.name;
    EXPECT_EQ(MessagesDefaultSender::decode(c.bytes), c.expected.address()) << c.name;
  }
}

const Status kSender = Status::available(QStringLiteral("+14155550123"));

}  // namespace

TEST(MessagesDefaultSender, ReadsTheAddressFromEveryFormOfTheFile) {
  const PlistValue file = accountFile(serviceSendingFrom("+14155550123"));
  // Every encoding must yield the same sender. XML is also accepted when it starts directly at
  // <plist with no prolog, and other services and top-level entries are ignored.
  expectCases({
      {"XML", xml(file), kSender},
      {"binary", binary(file), kSender},
      {"gzip-wrapped XML", gzip(xml(file)), kSender},
      {"gzip-wrapped binary", gzip(binary(file)), kSender},
      {"XML starting at <plist", xml(file).mid(xml(file).indexOf("<plist")), kSender},
      {"other services and entries are ignored",
       binary(dict({{"com.apple.ids.service.com.apple.ess", serviceSendingFrom("other@example.com")},
                    {"com.apple.ids.service.com.apple.madrid", serviceSendingFrom("+14155550123")},
                    {"Version", number(7)}})),
       kSender},
  });
}

TEST(MessagesDefaultSender, RefusesWhatIsNoPropertyListOrDoesNotInflate) {
  const QByteArray valid = xml(accountFile(serviceSendingFrom("+14155550123")));
  const QByteArray wrapped = gzip(valid);
  // The stream is valid gzip of one byte more than the limit, so it is small on disk and fails
  // only once it is inflated.
  const QByteArray bomb = gzip(QByteArray(static_cast<qsizetype>(kLimit) + 1, ' '));
  QByteArray damagedHeader = wrapped;
  damagedHeader[2] = 7;  // no such compression method
  // The issue follows the stage that fails. Bytes without a recognized start are
  // unsupportedFormat, including a byte-order mark, white space or a line end before XML, a lone
  // first gzip byte and upper-case magic. Once the gzip magic is seen, any stream fault is
  // compressedData: truncation, a missing trailer, trailing bytes, a second member, a bad header
  // or inflating past the limit. Content that inflates but is not a property list with a
  // dictionary on top is propertyList.
  expectCases({
      {"text", "hello", failed(ReadIssue::unsupportedFormat)},
      {"XML after a byte-order mark", "\xEF\xBB\xBF" + valid, failed(ReadIssue::unsupportedFormat)},
      {"XML after white space", " " + valid, failed(ReadIssue::unsupportedFormat)},
      {"XML after a line end", "\n" + valid, failed(ReadIssue::unsupportedFormat)},
      {"JSON", "{\"a\":1}", failed(ReadIssue::unsupportedFormat)},
      {"one gzip byte", "\x1F", failed(ReadIssue::unsupportedFormat)},
      {"upper-case binary magic", "BPLIST00" + binary(accountFile(serviceSendingFrom("+14155550123"))).mid(8),
       failed(ReadIssue::unsupportedFormat)},
      {"a gzip header alone", "\x1F\x8B", failed(ReadIssue::compressedData)},
      {"truncated gzip", wrapped.left(wrapped.size() - 10), failed(ReadIssue::compressedData)},
      {"gzip without its trailer", wrapped.left(wrapped.size() - 1), failed(ReadIssue::compressedData)},
      {"gzip followed by a byte", wrapped + "x", failed(ReadIssue::compressedData)},
      {"two gzip members", wrapped + wrapped, failed(ReadIssue::compressedData)},
      {"gzip with a damaged header", damagedHeader, failed(ReadIssue::compressedData)},
      {"gzip inflating past the limit", bomb, failed(ReadIssue::compressedData)},
      {"gzip of text", gzip("hello"), failed(ReadIssue::propertyList)},
      {"gzip of nothing", gzip(""), failed(ReadIssue::propertyList)},
      {"damaged XML", "<?xml version=\"1.0\"?><plist><dict><key>a</key>", failed(ReadIssue::propertyList)},
      {"damaged binary", "bplist00garbage", failed(ReadIssue::propertyList)},
      {"truncated binary", binary(accountFile(serviceSendingFrom("+14155550123"))).chopped(20),
       failed(ReadIssue::propertyList)},
      {"a list at the top", xml(list({accountFile(serviceSendingFrom("+14155550123"))})),
       failed(ReadIssue::propertyList)},
      {"a text at the top", binary(text("+14155550123")), failed(ReadIssue::propertyList)},
  });
}

TEST(MessagesDefaultSender, HostileFilesAreRefusedBeforeTheParserSeesThem) {
  // 63 arrays still parse and only fail later at the Messages service check, while 64 is refused
  // as a property list, so the first two rows fix the depth limit exactly.
  expectCases({
      {"binary nested 64 levels below the top", deeplyNestedBinary(63), failed(ReadIssue::messagesService)},
      {"binary nested deeper than 64 levels", deeplyNestedBinary(64), failed(ReadIssue::propertyList)},
      {"XML nested 100,000 levels", bytes(xmlDocument(nestedXmlArrays(100'000))), failed(ReadIssue::propertyList)},
      {"gzip-wrapped XML nested 100,000 levels", gzip(bytes(xmlDocument(nestedXmlArrays(100'000)))),
       failed(ReadIssue::propertyList)},
      {"XML of two million elements",
       bytes(xmlDocument("<dict><key>a</key><array>" + manyTrues(2'000'000) + "</array></dict>")),
       failed(ReadIssue::propertyList)},
      {"binary array stating 2^40 entries", binaryArrayStating(std::uint64_t{1} << 40, {0}),
       failed(ReadIssue::propertyList)},
      {"binary array stating 2^64-1 entries", binaryArrayStating(~std::uint64_t{0}, {0}),
       failed(ReadIssue::propertyList)},
      {"binary array holding itself", binaryArrayStating(1, {0}), failed(ReadIssue::propertyList)},
      {"shared references expanding to 2^40 values", binaryExpansionBomb(), failed(ReadIssue::propertyList)},
      {"gzip-wrapped expansion", gzip(binaryExpansionBomb()), failed(ReadIssue::propertyList)},
  });
}

TEST(MessagesDefaultSender, FileSizeAndInflatedSizeStopAtTheLimit) {
  // This is an ASSERT rather than an EXPECT because every row below depends on the padding landing
  // exactly on the limit.
  const QByteArray atLimit = xmlAccountFileOfSize(kLimit);
  ASSERT_EQ(static_cast<std::size_t>(atLimit.size()), kLimit);
  // The same excess gives different issues by where it occurs: a raw file over the limit is
  // tooLarge, while a stream inflating over the limit is compressedData.
  expectCases({
      {"a file of exactly the limit", atLimit, kSender},
      {"a file one byte over", xmlAccountFileOfSize(kLimit + 1), failed(ReadIssue::tooLarge)},
      {"gzip inflating to exactly the limit", gzip(atLimit), kSender},
      {"gzip inflating to one byte over", gzip(xmlAccountFileOfSize(kLimit + 1)), failed(ReadIssue::compressedData)},
  });
}

TEST(MessagesDefaultSender, SelectsTheOneEnabledAccountsDisplayNameWhenItIsAnAlias) {
  const PlistValue good = account(text("+14155550123"), aliasesOf({"+14155550123"}));
  const auto service = [](PlistValue enabled, PlistValue accounts) {
    return accountFile(dict({{"EnabledAccounts", enabled}, {"Accounts", accounts}}));
  };
  // The failing rows follow the checks in order: the service must exist and be a dictionary,
  // EnabledAccounts must be a list of texts, the distinct ids must number exactly one, and
  // Accounts must be a dictionary holding that id as a dictionary. Listing one id twice counts as
  // one account.
  expectCases({
      {"no Messages service", binary(dict({{"com.apple.ids.service.com.apple.ess", serviceSendingFrom("a@b.co")}})),
       failed(ReadIssue::messagesService)},
      {"the Messages service is a list", binary(dict({{"com.apple.ids.service.com.apple.madrid", list({})}})),
       failed(ReadIssue::messagesService)},
      {"no EnabledAccounts", binary(accountFile(without(serviceSendingFrom("+14155550123"), "EnabledAccounts"))),
       failed(ReadIssue::enabledAccounts)},
      {"EnabledAccounts a text", binary(service(text("ACC-1"), dict({{"ACC-1", good}}))),
       failed(ReadIssue::enabledAccounts)},
      {"EnabledAccounts holding a number", binary(service(list({text("ACC-1"), number(2)}), dict({{"ACC-1", good}}))),
       failed(ReadIssue::enabledAccounts)},
      {"EnabledAccounts empty", binary(service(list({}), dict({{"ACC-1", good}}))),
       failed(ReadIssue::ambiguousAccount)},
      {"two accounts enabled",
       binary(service(list({text("ACC-1"), text("ACC-2")}), dict({{"ACC-1", good}, {"ACC-2", good}}))),
       failed(ReadIssue::ambiguousAccount)},
      {"one account listed twice", binary(service(list({text("ACC-1"), text("ACC-1")}), dict({{"ACC-1", good}}))),
       kSender},
      {"no Accounts", binary(accountFile(without(serviceSendingFrom("+14155550123"), "Accounts"))),
       failed(ReadIssue::accountRecord)},
      {"Accounts a list", binary(service(list({text("ACC-1")}), list({good}))), failed(ReadIssue::accountRecord)},
      {"the enabled account missing", binary(service(list({text("ACC-2")}), dict({{"ACC-1", good}}))),
       failed(ReadIssue::accountRecord)},
      {"the account record a text", binary(service(list({text("ACC-1")}), dict({{"ACC-1", text("x")}}))),
       failed(ReadIssue::accountRecord)},
  });
}

TEST(MessagesDefaultSender, TheAccountMustBeEnabledAndSendFromOneOfItsAliases) {
  const PlistValue phone = text("+14155550123");
  const PlistValue phoneAliases = aliasesOf({"+14155550123"});
  // UserDisabled must be present and be false or a numeric zero; 0 and 0.0 pass, while true,
  // nonzero numbers and text fail. The display name must be a plus sign followed by 7 to 15 digits
  // with no leading zero, or an ASCII address with a dot after the @. Aliases must be a list of
  // dictionaries, but items without a text Alias, or with one that is no valid address, are
  // skipped rather than refused, so a match after such items still wins.
  expectCases({
      {"UserDisabled missing", binary(withAccount(without(account(phone, phoneAliases), "UserDisabled"))),
       failed(ReadIssue::accountState)},
      {"UserDisabled true", binary(withAccount(account(phone, phoneAliases, flag(true)))),
       failed(ReadIssue::accountState)},
      {"UserDisabled 1", binary(withAccount(account(phone, phoneAliases, number(1)))), failed(ReadIssue::accountState)},
      {"UserDisabled 2", binary(withAccount(account(phone, phoneAliases, number(2)))), failed(ReadIssue::accountState)},
      {"UserDisabled a text", binary(withAccount(account(phone, phoneAliases, text("false")))),
       failed(ReadIssue::accountState)},
      {"UserDisabled 0", binary(withAccount(account(phone, phoneAliases, number(0)))), kSender},
      {"UserDisabled 0.0", binary(withAccount(account(phone, phoneAliases, PlistValue{0.0}))), kSender},
      {"no DisplayName", binary(withAccount(without(account(phone, phoneAliases), "DisplayName"))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName a number", binary(withAccount(account(number(14155550123), phoneAliases))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName a national number", binary(withAccount(account(text("4155550123"), aliasesOf({"4155550123"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName with a leading zero", binary(withAccount(account(text("+0415555012"), aliasesOf({"+0415555012"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName of six digits", binary(withAccount(account(text("+141555"), aliasesOf({"+141555"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName of sixteen digits",
       binary(withAccount(account(text("+1415555012345678"), aliasesOf({"+1415555012345678"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName formatted", binary(withAccount(account(text("+1 415 555 0123"), aliasesOf({"+1 415 555 0123"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName an address without a dot",
       binary(withAccount(account(text("me@localhost"), aliasesOf({"me@localhost"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName not ASCII",
       binary(withAccount(account(text("zo\xC3\xAB@example.com"), aliasesOf({"zo\xC3\xAB@example.com"})))),
       failed(ReadIssue::selectedAddress)},
      {"DisplayName empty", binary(withAccount(account(text(""), aliasesOf({""})))),
       failed(ReadIssue::selectedAddress)},
      {"no Aliases", binary(withAccount(without(account(phone, phoneAliases), "Aliases"))),
       failed(ReadIssue::aliasList)},
      {"Aliases a dictionary", binary(withAccount(account(phone, dict({{"Alias", phone}})))),
       failed(ReadIssue::aliasList)},
      {"an alias that is a text", binary(withAccount(account(phone, list({dict({{"Alias", phone}}), phone})))),
       failed(ReadIssue::aliasList)},
      {"no aliases at all", binary(withAccount(account(phone, list({})))), failed(ReadIssue::selectionNotAlias)},
      {"the display name is another address", binary(withAccount(account(phone, aliasesOf({"+14155550124"})))),
       failed(ReadIssue::selectionNotAlias)},
      {"an alias without its text",
       binary(withAccount(account(phone, list({dict({{"Status", number(3)}}), dict({{"Alias", number(1)}})})))),
       failed(ReadIssue::selectionNotAlias)},
      {"an alias that is no address", binary(withAccount(account(text("a@b.co"), aliasesOf({"a@b", "a @b.co"})))),
       failed(ReadIssue::selectionNotAlias)},
      {"the matching alias after others",
       binary(withAccount(account(phone, list({dict({{"Alias", number(1)}}), dict({}), dict({{"Alias", phone}})})))),
       kSender},
  });
}

TEST(MessagesDefaultSender, AddressesAreComparedInCanonicalForm) {
  // Both sides are trimmed of white space, including tabs, line ends and U+00A0, and e-mail
  // addresses are lowercased before they are compared. The returned address is this canonical
  // form. The seven- and fifteen-digit rows are the bounds, just inside the six- and sixteen-digit
  // rows refused above.
  expectCases({
      {"a number with white space and a line end around it",
       binary(withAccount(account(text(" \t+14155550123\r\n"), aliasesOf({"+14155550123"})))), kSender},
      {"an alias with white space around it",
       binary(withAccount(account(text("+14155550123"), aliasesOf({" +14155550123\n"})))), kSender},
      {"seven digits", binary(withAccount(account(text("+1415555"), aliasesOf({"+1415555"})))),
       Status::available(QStringLiteral("+1415555"))},
      {"fifteen digits", binary(withAccount(account(text("+141555501234567"), aliasesOf({"+141555501234567"})))),
       Status::available(QStringLiteral("+141555501234567"))},
      {"an e-mail address in mixed case matches in any case",
       binary(withAccount(account(text(" Me.Name+tag@Example.CO.uk "), aliasesOf({"ME.NAME+TAG@example.co.UK"})))),
       Status::available(QStringLiteral("me.name+tag@example.co.uk"))},
      {"a no-break space is trimmed too",
       xml(withAccount(account(text("\xC2\xA0me@example.com"), aliasesOf({"me@example.com"})))),
       Status::available(QStringLiteral("me@example.com"))},
  });
}

TEST(MessagesDefaultSender, EachStatusHasItsCodeAndText) {
  struct Row {
    Status status;
    std::optional<QString> address, code, text;
  };
  const QString readText =
      QStringLiteral("We couldn't read the selected address. Check Messages Settings before sending. Support code: ");
  // Three statuses have their own forms: the available status carries only an address, missingFile
  // uses MSG-01 with its own text, and accessDenied uses the code access_denied rather than an MSG
  // number.
  std::vector<Row> rows{
      {kSender, QStringLiteral("+14155550123"), std::nullopt, std::nullopt},
      {failed(ReadIssue::missingFile), std::nullopt, QStringLiteral("MSG-01"),
       QString::fromUtf8(
           "Tidewick couldn\xE2\x80\x99t find the Messages account file (MSG-01). You can see the default "
           "sending address in Messages \xE2\x86\x92 Settings \xE2\x86\x92 iMessage.")},
      {Status::accessDenied(), std::nullopt, QStringLiteral("access_denied"),
       QString::fromUtf8("Allow Tidewick in System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Full Disk "
                         "Access, then reopen it.")},
  };
  // The order matters, because the loop assigns MSG-02 through MSG-14 in exactly this sequence.
  const ReadIssue others[] = {ReadIssue::fileRead,         ReadIssue::tooLarge,         ReadIssue::unsupportedFormat,
                              ReadIssue::compressedData,   ReadIssue::propertyList,     ReadIssue::messagesService,
                              ReadIssue::enabledAccounts,  ReadIssue::ambiguousAccount, ReadIssue::accountRecord,
                              ReadIssue::accountState,     ReadIssue::selectedAddress,  ReadIssue::aliasList,
                              ReadIssue::selectionNotAlias};
  int number = 2;
  for (const ReadIssue issue : others) {
    // The numbering starts at 2 because MSG-01 belongs to missingFile, and arg pads to two digits,
    // so 2 gives MSG-02 and 14 gives MSG-14. Every one of these shares the read text followed by
    // the code and a full stop.
    const QString code = QStringLiteral("MSG-%1").arg(number++, 2, 10, QLatin1Char('0'));
    rows.push_back({failed(issue), std::nullopt, code, readText + code + QLatin1Char('.')});
  }
  for (const Row& row : rows) {
    EXPECT_EQ(row.status.address(), row.address);
    EXPECT_EQ(row.status.diagnosticCode(), row.code);
    EXPECT_EQ(row.status.issue(), row.text);
  }
  // The last code is spelled out as a literal, so that an error in the loop's construction cannot
  // also hide an error in the expected text.
  EXPECT_EQ(failed(ReadIssue::selectionNotAlias).issue(),
            QStringLiteral("We couldn't read the selected address. Check Messages Settings before sending. "
                           "Support code: MSG-14."));
}

TEST(MessagesDefaultSender, IssuesAreBuiltFromExactlyTheirCodes) {
  EXPECT_EQ(fromRaw<ReadIssue>(u"MSG-01"), ReadIssue::missingFile);
  EXPECT_EQ(fromRaw<ReadIssue>(u"MSG-07"), ReadIssue::messagesService);
  EXPECT_EQ(fromRaw<ReadIssue>(u"MSG-14"), ReadIssue::selectionNotAlias);
  // Only the exact codes MSG-01 to MSG-14 parse. Lower case, an unpadded number, 00, 15, the
  // access_denied code, the empty string and a leading space all give nullopt.
  for (const char16_t* text : {u"msg-01", u"MSG-1", u"MSG-00", u"MSG-15", u"access_denied", u"", u" MSG-01"}) {
    EXPECT_EQ(fromRaw<ReadIssue>(text), std::nullopt) << QString::fromUtf16(text).toStdString();
  }
}

TEST(MessagesDefaultSender, SelectionReadsAServiceRecordDirectly) {
  // inspectSelection starts from a service record, skipping the byte decoding, and still
  // lowercases the address.
  EXPECT_EQ(MessagesDefaultSender::inspectSelection(serviceSendingFrom("Me@Example.com")),
            Status::available(QStringLiteral("me@example.com")));
  EXPECT_EQ(MessagesDefaultSender::selection(serviceSendingFrom("Me@Example.com")), QStringLiteral("me@example.com"));
  // A list where the service dictionary should be fails at the EnabledAccounts stage.
  EXPECT_EQ(MessagesDefaultSender::inspectSelection(list({})), failed(ReadIssue::enabledAccounts));
  // "415" is too short to be a phone number, so the selection is rejected and selection gives
  // nullopt.
  EXPECT_EQ(MessagesDefaultSender::selection(serviceSendingFrom("415")), std::nullopt);
}

TEST(MessagesDefaultSender, ReadingTheFileClassifiesWhatStandsInItsPlace) {
  testkit::TempDir home;
  const std::filesystem::path file = MessagesDefaultSender::accountStoreURL(home.path());
  // The store path is fixed relative to the given home folder.
  EXPECT_EQ(file, home.path() / "Library/IdentityServices/Persistence/accounts.data");
  const QByteArray valid = binary(accountFile(serviceSendingFrom("+14155550123")));
  const std::filesystem::path folder = home.path() / "files";
  struct Row {
    const char* name;
    std::filesystem::path path;
    Status expected;
  };
  // The rows only hold paths, and the files are created after the table is built. A missing file,
  // a missing folder and a dangling link count as missingFile. An empty file, a folder, a pipe, a
  // path below a regular file and a device count as fileRead. Links are followed to their target.
  std::vector<Row> rows{
      {"no file", folder / "missing", failed(ReadIssue::missingFile)},
      {"no folder", folder / "missing/accounts.data", failed(ReadIssue::missingFile)},
      {"a dangling link", folder / "dangling", failed(ReadIssue::missingFile)},
      {"an empty file", folder / "empty", failed(ReadIssue::fileRead)},
      {"a folder", folder / "folder", failed(ReadIssue::fileRead)},
      {"a pipe without a writer", folder / "pipe", failed(ReadIssue::fileRead)},
      {"a file below a file", folder / "valid/accounts.data", failed(ReadIssue::fileRead)},
      {"a device", "/dev/zero", failed(ReadIssue::fileRead)},
      {"a file", folder / "valid", kSender},
      {"a link to it", folder / "link", kSender},
      {"gzip-wrapped", folder / "wrapped", kSender},
      {"a file of exactly the limit", folder / "limit", kSender},
      {"one byte over the limit", folder / "large", failed(ReadIssue::tooLarge)},
      {"text", folder / "text", failed(ReadIssue::unsupportedFormat)},
  };
  write(folder / "empty", "");
  write(folder / "valid", valid);
  write(folder / "wrapped", gzip(valid));
  write(folder / "text", "accounts");
  write(folder / "limit", xmlAccountFileOfSize(kLimit));
  // The file is one byte over the limit, and its content starts with '<', so only the size check
  // can explain the tooLarge result.
  write(folder / "large", QByteArray(static_cast<qsizetype>(kLimit) + 1, '<'));
  std::filesystem::create_directory(folder / "folder");
  std::filesystem::create_symlink(folder / "valid", folder / "link");
  std::filesystem::create_symlink(folder / "gone", folder / "dangling");
  // Creates a named pipe with no writer attached, so any read from it could wait.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  for (const Row& row : rows) {
    EXPECT_EQ(MessagesDefaultSender::read(linuxFiles, row.path), row.expected) << row.name;
  }
}

TEST(MessagesDefaultSender, AFileTheUserMayNotReadIsAccessDenied) {
  testkit::TempDir home;
  const std::filesystem::path file = MessagesDefaultSender::accountStoreURL(home.path());
  write(file, binary(accountFile(serviceSendingFrom("+14155550123"))));
  // With all permission bits cleared, the read must be refused with accessDenied rather than
  // fileRead.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // The check runs through testkit::run_without_file_override and reports its result as an exit
  // code, 0 meaning the expected status.
  const int exit = testkit::run_without_file_override(
      [&] { return MessagesDefaultSender::read(linuxFiles, file) == Status::accessDenied() ? 0 : 1; });
  EXPECT_EQ(exit, 0);
  // The same file when access is given back.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(testkit::run_without_file_override(
                [&] { return MessagesDefaultSender::read(linuxFiles, file) == kSender ? 0 : 1; }),
            0);
}
