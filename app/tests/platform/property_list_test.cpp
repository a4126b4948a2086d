/*
 * Tests the property-list reader on XML and binary lists built by hand. The XML lists are wrapped
 * by xml_plist. The binary ones are assembled by binary_plist from single objects made by
 * container, array, integer, ascii and utf16. That gives byte-exact control, so lists can be
 * damaged on purpose or made to share or cycle their references. Each test runs parsePropertyList
 * or readPropertyListFile under a PlistLimits. Failures are checked only by their message text,
 * through parse_error and message_of, against the four constants below or a literal.
 */
#include "app/platform/property_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

using platform::parsePropertyList;
using platform::PlistLimits;
using platform::PlistValue;
using testkit::message_of;

namespace {

// 16 << 20 is 16 MiB, the size limit. The other limits keep their defaults.
constexpr PlistLimits kRoomy{16 << 20};

const std::string kTooDeep = "The property list is nested too deeply.";
const std::string kCycle = "The property list refers to itself.";
const std::string kTooLarge = "The property list is too large.";
const std::string kDamaged = "The property list is damaged.";

// Takes the explicit size, so zero bytes inside the text, as in the binary lists, are kept.
QByteArray bytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// The parse's error message, or "(no error)" when it succeeds, as the accepted XML cases below
// expect.
std::string parse_error(const QByteArray& input, const PlistLimits& limits = kRoomy) {
  return message_of([&] { parsePropertyList(input, limits); });
}

// ---- XML ----

std::string xml_plist(const std::string& body) {
  // The body goes inside <plist>, which itself counts as one nesting level and one element in the
  // limit tests.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">" +
         body + "</plist>\n";
}

// `levels` arrays, one inside the other.
std::string nested_arrays(int levels) {
  // For example, 2 gives "<array><array></array></array>".
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<array>";
  for (int i = 0; i < levels; ++i) text += "</array>";
  return text;
}

// ---- binary ----

void append_big_endian(std::string& out, std::uint64_t value, int size) {
  // Writes the low `size` bytes, most significant first: 0x0102 with size 2 gives 0x01 then 0x02.
  // Higher bytes are dropped.
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// An object holding references (2 bytes each): an array (0xA) or a dictionary (0xD, keys then values).
std::string container(unsigned kind, const std::vector<std::uint64_t>& refs) {
  // A dictionary's refs hold all keys and then all values, so its entry count is half of them.
  // Counts from 15 up go in a following 2-byte integer object (marker 0x11), with 0xF in the low
  // nibble.
  const std::size_t entries = kind == 0xD ? refs.size() / 2 : refs.size();
  std::string object;
  if (entries < 15) {
    object.push_back(static_cast<char>(kind << 4 | entries));
  } else {
    object.push_back(static_cast<char>(kind << 4 | 0xF));
    object.push_back(static_cast<char>(0x11));
    append_big_endian(object, entries, 2);
  }
  // Two bytes per reference, matching the reference size written into the trailer.
  for (const std::uint64_t ref : refs) append_big_endian(object, ref, 2);
  return object;
}
std::string array(const std::vector<std::uint64_t>& refs) { return container(0xA, refs); }
std::string integer(std::int64_t value) {
  // Marker 0x13 is an 8-byte integer. A negative value is stored in two's complement: -1 becomes
  // eight 0xFF bytes.
  std::string object(1, static_cast<char>(0x13));
  append_big_endian(object, static_cast<std::uint64_t>(value), 8);
  return object;
}
// The length sits in the marker's low nibble, so the text must be shorter than 15 characters.
std::string ascii(const std::string& text) { return std::string(1, static_cast<char>(0x50 | text.size())) + text; }
// A UTF-16 string object (fewer than 15 code units).
std::string utf16(const std::u16string& text) {
  std::string object(1, static_cast<char>(0x60 | text.size()));
  for (const char16_t unit : text) append_big_endian(object, unit, 2);
  return object;
}

// A binary property list of `objects` (offsets 4 bytes, references 2 bytes), topped by object `top`.
std::string binary_plist(const std::vector<std::string>& objects, std::uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    // Offsets count from the start of the file, header included.
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (const std::uint64_t offset : offsets) append_big_endian(out, offset, 4);
  // The 32-byte trailer: 6 unused bytes, offset size 4, reference size 2, then the object count,
  // the top object and the offset table's position, 8 bytes each.
  out += std::string(6, '\0');
  out.push_back(4);
  out.push_back(2);
  append_big_endian(out, objects.size(), 8);
  append_big_endian(out, top, 8);
  append_big_endian(out, table, 8);
  return out;
}

// A chain of `levels` arrays, each holding the next, the last one empty.
std::vector<std::string> chain(int levels) {
  std::vector<std::string> objects;
  // chain(3) gives array{1}, array{2} and an empty array. From the top, object 0, that is three
  // levels.
  for (int i = 0; i + 1 < levels; ++i) objects.push_back(array({static_cast<std::uint64_t>(i + 1)}));
  objects.push_back(array({}));
  return objects;
}

}  // namespace

TEST(PropertyList, EveryTypeSurvivesTheXmlRoundTrip) {
  // Covers every value type, including text needing XML escapes, the empty string, both int64
  // extremes, bytes with a zero byte, and empty bytes.
  const PlistValue value{PlistValue::Dictionary{
      {QStringLiteral("text"), {QStringLiteral("Zoë’s <Mac> & \"co\"")}},
      {QStringLiteral("false as text"), {QStringLiteral("false")}},
      {QStringLiteral("empty"), {QString()}},
      {QStringLiteral("yes"), {true}},
      {QStringLiteral("no"), {false}},
      {QStringLiteral("negative"), {std::int64_t{-5}}},
      {QStringLiteral("lowest"), {std::numeric_limits<std::int64_t>::min()}},
      {QStringLiteral("highest"), {std::numeric_limits<std::int64_t>::max()}},
      {QStringLiteral("real"), {2.5}},
      {QStringLiteral("bytes"), {QByteArray("\0\x01\xFF bytes", 9)}},
      {QStringLiteral("no bytes"), {QByteArray()}},
      {QStringLiteral("date"), {platform::PlistDate{757'382'400, 0}}},
      {QStringLiteral("list"), {PlistValue::Array{{std::int64_t{1}}, {QStringLiteral("two")}, {PlistValue::Array{}}}}},
      {QStringLiteral("nested"), {PlistValue::Dictionary{{QStringLiteral("inner"), {false}}}}},
  }};
  const QByteArray xml = platform::propertyListXml(value);
  EXPECT_EQ(parsePropertyList(xml, kRoomy), value) << xml.toStdString();
  EXPECT_NE(xml.indexOf("<integer>-5</integer>"), -1) << "negative integers are written signed";
}

TEST(PropertyList, IntegersAreReadAsSigned64Bit) {
  const PlistValue xml =
      parsePropertyList(bytes(xml_plist("<array><integer>-5</integer><integer>"
                                        "-9223372036854775808</integer><integer>42</integer></array>")),
                        kRoomy);
  EXPECT_EQ(xml, (PlistValue{PlistValue::Array{
                     {std::int64_t{-5}}, {std::numeric_limits<std::int64_t>::min()}, {std::int64_t{42}}}}));
  // The top array refers to objects 1 and 2. The eight 0xFF bytes of -1 must come back as -1, not
  // 2^64 - 1.
  const PlistValue binary = parsePropertyList(bytes(binary_plist({array({1, 2}), integer(-1), integer(7)})), kRoomy);
  EXPECT_EQ(binary, (PlistValue{PlistValue::Array{{std::int64_t{-1}}, {std::int64_t{7}}}}));
}

TEST(PropertyList, XmlNestingIsCheckedBeforeParsing) {
  // 100,000 levels overflow libplist's stack: refused before it runs.
  EXPECT_EQ(parse_error(bytes(xml_plist(nested_arrays(100'000)))), kTooDeep);
  // The <plist> element is the first of the 64 levels.
  EXPECT_NO_THROW(parsePropertyList(bytes(xml_plist(nested_arrays(63))), kRoomy));
  // 64 arrays plus <plist> make 65 levels, one past the limit.
  EXPECT_EQ(parse_error(bytes(xml_plist(nested_arrays(64)))), kTooDeep);
  // Only the outer array opens a level. The 500 spaces and the self-closing elements add none.
  EXPECT_NO_THROW(
      parsePropertyList(bytes(xml_plist("<array>" + std::string(500, ' ') + "<dict/><array/></array>")), kRoomy))
      << "empty elements open no level";
}

TEST(PropertyList, XmlThatReadersCouldDelimitDifferentlyIsRefused) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      // A comment hiding closing tags would make every level look closed.
      {"<array><!-- </array> --><array><!-- </array> --></array></array>", kDamaged},
      {"<array><![CDATA[ </array> ]]></array>", kDamaged},
      {"<array x=\"></array>\"></array>", kDamaged},
      {"<array x='a></array>", kDamaged},
      {"<array><!-- unterminated", kDamaged},
      {"<array><!-- plain words, no markup --><string>a &gt; b</string></array>", "(no error)"},
      {"<array><string><![CDATA[ a > b ]]></string></array>", "(no error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(bytes(xml_plist(c.body))), c.error) << c.body;
  // A DOCTYPE with an inline subset declaring an entity is refused even though the rest is valid.
  EXPECT_EQ(parse_error(bytes("<!DOCTYPE plist [ <!ENTITY a \"b\"> ]><plist><array/></plist>")), kDamaged)
      << "an internal DTD subset";
}

TEST(PropertyList, BinaryCyclesAreRefusedBeforeParsing) {
  struct Case {
    const char* what;
    std::vector<std::string> objects;
  };
  const Case cases[] = {
      {"an array holding itself", {array({0})}},
      {"two arrays holding each other", {array({1}), array({0})}},
      {"a cycle below a dictionary", {container(0xD, {1, 2}), ascii("key"), array({3}), array({2})}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(bytes(binary_plist(c.objects))), kCycle) << c.what;
}

TEST(PropertyList, BinaryDepthCountsEveryPathToASharedObject) {
  // The binary depth counts arrays only, with no <plist> level: 64 passes and 65 fails.
  EXPECT_NO_THROW(parsePropertyList(bytes(binary_plist(chain(64))), kRoomy));
  EXPECT_EQ(parse_error(bytes(binary_plist(chain(65)))), kTooDeep);

  // The top holds A (63 levels tall) directly and again two levels further
  // down: the first path fits, the second reaches level 66.
  std::vector<std::string> objects = {array({1, 64})};
  // Each new array refers to the index the next push will take: object 1 holds 2, up to object 62,
  // which holds 63.
  for (int i = 0; i < 62; ++i) objects.push_back(array({static_cast<std::uint64_t>(objects.size() + 1)}));
  objects.push_back(array({}));  // A is object 1, its last level object 63
  objects.push_back(array({65}));
  objects.push_back(array({1}));
  EXPECT_EQ(parse_error(bytes(binary_plist(objects))), kTooDeep);
}

TEST(PropertyList, SharedReferencesCannotExpandWithoutBound) {
  // Each level holds the next twice: 40 levels expand to 2^40 values in libplist.
  std::vector<std::string> objects;
  // Array i refers to array i + 1 twice, and object 40 is the integer. The file has only 41 small
  // objects, so the size limit passes and the expansion count must catch it.
  for (std::uint64_t i = 0; i < 40; ++i) objects.push_back(array({i + 1, i + 1}));
  objects.push_back(integer(1));
  EXPECT_EQ(parse_error(bytes(binary_plist(objects))), kTooLarge);

  // Sharing within the limit is fine.
  const PlistValue small = parsePropertyList(bytes(binary_plist({array({1, 1, 1}), ascii("same")})), kRoomy);
  EXPECT_EQ(small, (PlistValue{PlistValue::Array(3, {QStringLiteral("same")})}));
}

TEST(PropertyList, XmlElementsAreCountedBeforeParsing) {
  // Every element counts, keys and the <plist> element too.
  const auto trues = [](int count) {
    std::string body = "<array>";
    for (int i = 0; i < count; ++i) body += "<true/>";
    return xml_plist(body + "</array>");
  };
  const auto members = [](int count) {
    std::string body = "<dict>";
    for (int i = 0; i < count; ++i) body += "<key>k" + std::to_string(i) + "</key><false/>";
    return xml_plist(body + "</dict>");
  };
  // Allows 1000 elements. trues(998) is <plist> + <array> + 998 = 1000, and 999 makes 1001.
  // members(499) is 2 + 499 × 2 = 1000, and 500 makes 1002.
  const PlistLimits limits{16 << 20, 64, 1000};
  EXPECT_NO_THROW(parsePropertyList(bytes(trues(998)), limits));
  EXPECT_EQ(parse_error(bytes(trues(999)), limits), kTooLarge);
  EXPECT_NO_THROW(parsePropertyList(bytes(members(499)), limits));
  EXPECT_EQ(parse_error(bytes(members(500)), limits), kTooLarge);
  // A file of millions of tiny elements is refused by the default limit.
  EXPECT_EQ(parse_error(bytes(trues(2'000'000))), kTooLarge);
}

TEST(PropertyList, DamagedBinaryListsAreRefused) {
  // Layout: the 8-byte header, array 0xA1 00 01 at bytes 8–10, the integer at 11–19, the offset
  // table at 20–27 and the trailer at 28–59, for 60 bytes in all.
  const std::string good = binary_plist({array({1}), integer(3)});
  std::string wrong_reference = good;
  // Byte 10 is the low byte of the array's one reference. 9 points past the two objects.
  wrong_reference[10] = 9;  // the array's reference points past the two objects
  std::string offset_in_table = good;
  // 60 - 32 - 8 = 20 is the table's start, and +3 its first offset's low byte. Setting it to 20
  // places object 0 inside the table.
  offset_in_table[good.size() - 32 - 8 + 3] = static_cast<char>(good.size() - 32 - 8);  // first offset into the table
  std::string zero_reference_size = good;
  // Trailer byte 7 is the reference size.
  zero_reference_size[good.size() - 32 + 7] = 0;
  // Marker 0xAF is an array whose count follows as an 8-byte integer object holding 0x7FFF...FF.
  std::string huge_count = binary_plist({std::string("\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)});
  std::string top_outside = good;
  // Size - 9 is the last byte of the trailer's top-object field. 5 is past the two objects.
  top_outside[good.size() - 9] = 5;

  ASSERT_NO_THROW(parsePropertyList(bytes(good), kRoomy));
  for (const std::string& damaged : {std::string("bplist00"), good.substr(0, good.size() - 1), wrong_reference,
                                     offset_in_table, zero_reference_size, huge_count, top_outside}) {
    EXPECT_EQ(parse_error(bytes(damaged)), kDamaged);
  }
}

// libplist hands a UTF-16 key on with its full length but asserts, when the
// key is read, that the length is that of a C string: a zero code unit ended
// the process.
TEST(PropertyList, BinaryKeysHoldingAZeroCodeUnitAreRefused) {
  using namespace std::string_literals;
  // Base64 text turned into raw bytes before parsing.
  const std::string fuzzed =
      QByteArray::fromBase64(
          "YnBsaXN0MDDUAQIDBAUGCw5ZJGFyY2hpdmVyWCRvYm9wWCR2ZXJzaW9uXxAPTlNLZXllZEEAAAAAAAAAAAAAAAByY2hpdltlcqIHCFUk"
          "bnVZTlMuc3RyaW5nUmhp0QwNVHJvb3SAARKGAAGgCBEbKSQyREdNUFpdYGVnAAAAAAAAAQEAAAAAAAAADwAAAAAAAAAAAAAAAAAAAGw=")
          .toStdString();
  // The `s` literals keep the zero code units. A plain u"k\0" converted to u16string would stop
  // before the zero.
  const std::vector<std::string> cases = {
      binary_plist({container(0xD, {1, 2}), utf16(u"k\0"s), integer(1)}),
      binary_plist({container(0xD, {1, 2}), utf16(u"\0"s), integer(1)}),
      // The key shared by two dictionaries, the second reached first.
      binary_plist({array({1, 2}), container(0xD, {3, 4}), container(0xD, {3, 4}), utf16(u"\u00e9\0"s), integer(1)}),
      fuzzed,
  };
  for (const std::string& input : cases) EXPECT_EQ(parse_error(bytes(input)), kDamaged);

  // A zero code unit in a value, and a key of other UTF-16 text, read as they are.
  const std::string readable = binary_plist({container(0xD, {1, 2}), utf16(u"\u00e9t\u00e9"), utf16(u"a\0b"s)});
  EXPECT_EQ(
      parsePropertyList(bytes(readable), kRoomy),
      (PlistValue{PlistValue::Dictionary{{QStringLiteral("\u00e9t\u00e9"), {QString::fromStdU16String(u"a\0b"s)}}}}));
}

TEST(PropertyList, SizeIsCheckedFirst) {
  const QByteArray list = bytes(xml_plist("<string>" + std::string(1000, 'x') + "</string>"));
  // One byte under the list's own size is refused, and exactly its size is accepted.
  EXPECT_EQ(parse_error(list, PlistLimits{static_cast<std::size_t>(list.size()) - 1}), kTooLarge);
  EXPECT_NO_THROW(parsePropertyList(list, PlistLimits{static_cast<std::size_t>(list.size())}));
  // Even a list far too deep reports its size first: nothing of it is walked.
  EXPECT_EQ(parse_error(bytes(xml_plist(nested_arrays(100'000))), PlistLimits{1 << 20}), kTooLarge);
}

TEST(PropertyList, FilesAreCappedAndMustBeRegular) {
  testkit::TempDir temp;
  const QString path = QString::fromStdString((temp.path() / "list.plist").string());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes(xml_plist("<string>" + std::string(5000, 'x') + "</string>")));
  file.close();
  // 5000 characters plus the wrapper exceed 4096 bytes.
  EXPECT_EQ(message_of([&] { platform::readPropertyListFile(path, PlistLimits{4096}); }), kTooLarge);
  EXPECT_EQ(platform::readPropertyListFile(path, kRoomy).string()->size(), 5000);

  const std::string fifo = (temp.path() / "fifo").string();
  // A named pipe exists at the path but is not a regular file, which is the case under test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(message_of([&] { platform::readPropertyListFile(QString::fromStdString(fifo), kRoomy); }),
            "The property list is not a regular file.");

  try {
    platform::readPropertyListFile(QString::fromStdString((temp.path() / "missing").string()), kRoomy);
    ADD_FAILURE() << "a missing file was read";
  } catch (const tidewick::Error& error) {
    // The error carries the system cause, and its number must be ENOENT. ASSERT stops the test
    // before a null result would be dereferenced.
    ASSERT_NE(error.find<tidewick::SystemError>(), nullptr);
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}
