#include "app/platform/property_list.hpp"

#include <QFile>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "common/file.hpp"

namespace platform {

namespace {

using tidewick::Error;

constexpr const char* kTooLarge = "The property list is too large.";
constexpr const char* kTooDeep = "The property list is nested too deeply.";
constexpr const char* kCycle = "The property list refers to itself.";
constexpr const char* kDamaged = "The property list is damaged.";
constexpr const char* kUnreadable = "The property list could not be read.";

constexpr std::string_view kBinaryMagic = "bplist00";

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

// ---- XML: element nesting and count ----

// One tag of an XML text ("<dict>", "</dict>", "<true/>" or a "<!...>"
// declaration): where it starts, the index just past its ">", and what
// stands between the brackets.
struct XmlTag {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view inner;

  bool closing() const { return inner.starts_with('/'); }
  bool declaration() const { return inner.starts_with('!'); }
  bool selfClosing() const { return inner.ends_with('/'); }
  std::string_view name() const {
    const std::string_view text = closing() ? inner.substr(1) : inner;
    return text.substr(0, text.find_first_of(" \t\r\n/"));
  }
};

// Calls `visit` with each tag in order, skipping comments, CDATA and
// processing instructions. Every "<" must open a construct that any XML
// reader delimits the same way: a construct that hides a "<" (in a comment,
// CDATA, declaration or tag) or a ">" inside a quoted attribute is refused,
// so no reader can see other elements than these.
template <class Visit>
void scanXmlTags(std::string_view xml, Visit&& visit) {
  std::size_t at = 0;
  // The end of the construct at `at`: the index just past `close`, whose
  // interior must hold no "<".
  const auto constructEnd = [&](std::size_t from, std::string_view close) {
    const std::size_t end = xml.find(close, from);
    if (end == std::string_view::npos || xml.substr(from, end - from).find('<') != std::string_view::npos) {
      throw Error(kDamaged);
    }
    return end;
  };
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with("<!--")) {
      at = constructEnd(at + 4, "-->") + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      at = constructEnd(at + 9, "]]>") + 3;
    } else if (rest.starts_with("<?")) {
      at = constructEnd(at + 2, "?>") + 2;
    } else {
      // A tag or a declaration; an internal DTD subset ("[") is refused.
      const std::size_t end = constructEnd(at + 1, ">");
      const std::string_view inner = xml.substr(at + 1, end - at - 1);
      if (std::count(inner.begin(), inner.end(), '"') % 2 != 0 ||
          std::count(inner.begin(), inner.end(), '\'') % 2 != 0 || inner.find('[') != std::string_view::npos) {
        throw Error(kDamaged);
      }
      visit(XmlTag{at, end + 1, inner});
      at = end + 1;
    }
  }
}

// Counts elements without parsing, checking their nesting; with `limits`,
// stops at the first element past them.
PlistXmlExtent xmlShape(std::string_view xml, const PlistLimits* limits) {
  PlistXmlExtent extent{.bytes = xml.size()};
  int depth = 0;
  scanXmlTags(xml, [&](const XmlTag& tag) {
    if (tag.closing()) {
      if (--depth < 0) throw Error(kDamaged);
    } else if (!tag.declaration()) {
      if (!tag.selfClosing()) ++depth;
      ++extent.elements;
      if (limits == nullptr) return;
      if (depth > limits->maxDepth) throw Error(kTooDeep);
      // Each element becomes a value of libplist's tree: a file of many tiny
      // ones costs far more memory and time than its size suggests.
      if (extent.elements > limits->maxValues) throw Error(kTooLarge);
    }
  });
  return extent;
}

// The elements directly inside the top dictionary of an XML property list
// (<plist><dict>...), each from its first byte to just past its end; only
// those whose end was reached before any damage.
struct XmlElement {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool key = false;
};
std::vector<XmlElement> topDictionaryElements(std::string_view xml) {
  std::vector<XmlElement> found;
  std::size_t depth = 0;
  std::string_view outer[2];  // the names of the open elements of depths 0 and 1
  XmlElement current;
  try {
    scanXmlTags(xml, [&](const XmlTag& tag) {
      if (tag.declaration()) return;
      const bool inTopDictionary = outer[0] == "plist" && outer[1] == "dict";
      if (tag.closing()) {
        if (depth == 0) throw Error(kDamaged);
        if (--depth == 2 && inTopDictionary) {
          current.end = tag.end;
          found.push_back(current);
        }
        return;
      }
      if (depth < 2) outer[depth] = tag.name();
      const bool child = depth == 2 && inTopDictionary;
      if (child) current = {tag.begin, tag.end, tag.name() == "key"};
      if (!tag.selfClosing()) {
        ++depth;
      } else if (child) {
        found.push_back(current);
      }
    });
  } catch (const Error&) {  // keep what was whole before the damage
  }
  return found;
}

// ---- binary: the object graph ----

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
  return value;
}

class BinaryGraph {
 public:
  explicit BinaryGraph(std::string_view bytes) : p_(reinterpret_cast<const unsigned char*>(bytes.data())) {
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kBinaryMagic.size() + kTrailer) throw Error(kDamaged);
    const unsigned char* trailer = p_ + bytes.size() - kTrailer;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = bigEndian(trailer + 8, 8);
    top_ = bigEndian(trailer + 16, 8);
    table_ = bigEndian(trailer + 24, 8);
    const std::size_t tableEnd = bytes.size() - kTrailer;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || top_ >= count_ ||
        table_ < kBinaryMagic.size() || table_ > tableEnd || count_ > (tableEnd - table_) / offsetSize_) {
      throw Error(kDamaged);
    }
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t top() const { return top_; }

  // The references of object `index`: where they start, how many there are
  // (none for a value that is not a container) and how many of them, at the
  // start, are a dictionary's keys.
  struct References {
    std::uint64_t at = 0;
    std::uint64_t count = 0;
    std::uint64_t keys = 0;
  };
  References references(std::uint64_t index) const {
    const auto [kind, entries, at] = object(index);
    if (kind != 0xA && kind != 0xC && kind != 0xD) return {};  // array, set, dictionary
    const std::uint64_t perEntry = kind == 0xD ? 2 : 1;        // a dictionary's keys, then its values
    if (entries > (table_ - at) / refSize_ / perEntry) throw Error(kDamaged);
    return {at, entries * perEntry, kind == 0xD ? entries : 0};
  }

  // libplist hands a UTF-16 key on with its full length, then asserts that the
  // length is the C string's: a key with a zero code unit would end the process.
  void checkKey(std::uint64_t index) const {
    const auto [kind, units, at] = object(index);
    if (kind != 0x6) return;
    if (units > (table_ - at) / 2) throw Error(kDamaged);
    for (std::uint64_t i = 0; i < units; ++i) {
      if (p_[at + 2 * i] == 0 && p_[at + 2 * i + 1] == 0) throw Error(kDamaged);
    }
  }

  std::uint64_t reference(std::uint64_t at, std::uint64_t i) const {
    const std::uint64_t target = bigEndian(p_ + at + i * refSize_, refSize_);
    if (target >= count_) throw Error(kDamaged);
    return target;
  }

 private:
  struct Object {
    unsigned kind;
    std::uint64_t count;  // the marker's count, or the integer that follows it
    std::uint64_t at;     // where the object's contents start
  };
  Object object(std::uint64_t index) const {
    const std::uint64_t offset = bigEndian(p_ + table_ + index * offsetSize_, offsetSize_);
    if (offset < kBinaryMagic.size() || offset >= table_) throw Error(kDamaged);
    const unsigned marker = p_[offset];
    Object found{marker >> 4, marker & 0xFu, offset + 1};
    if (found.count == 0xF && (found.kind == 0xA || found.kind == 0xC || found.kind == 0xD || found.kind == 0x6)) {
      // The count follows as an integer object.
      const std::uint64_t at = found.at;
      if (at >= table_ || (p_[at] >> 4) != 0x1 || (p_[at] & 0xF) > 3) throw Error(kDamaged);
      const std::size_t size = std::size_t{1} << (p_[at] & 0xF);
      if (table_ - at - 1 < size) throw Error(kDamaged);
      found.count = bigEndian(p_ + at + 1, size);
      found.at = at + 1 + size;
    }
    return found;
  }

 private:
  const unsigned char* p_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
};

// Walks the graph from its top object without recursion: a reference back to
// an object on the current path is a cycle; shared objects are measured once,
// their height and expanded size remembered.
void checkBinaryGraph(std::string_view bytes, const PlistLimits& limits) {
  const BinaryGraph graph(bytes);
  enum : unsigned char { kNew, kOnPath, kDone };
  std::vector<unsigned char> state(graph.count(), kNew);
  std::vector<bool> keyChecked(graph.count(), false);
  std::vector<int> height(graph.count(), 0);
  std::vector<std::uint64_t> values(graph.count(), 0);
  struct Frame {
    std::uint64_t object, at, entries, next = 0;
    int height = 0;
    std::uint64_t values = 1;
  };
  const std::uint64_t saturated = limits.maxValues + 1;
  std::vector<Frame> path;
  const auto enter = [&](std::uint64_t object) {
    if (static_cast<int>(path.size()) + 1 > limits.maxDepth) throw Error(kTooDeep);
    state[object] = kOnPath;
    const BinaryGraph::References references = graph.references(object);
    for (std::uint64_t i = 0; i < references.keys; ++i) {
      const std::uint64_t key = graph.reference(references.at, i);
      if (!keyChecked[key]) graph.checkKey(key);
      keyChecked[key] = true;
    }
    path.push_back({object, references.at, references.count});
  };
  enter(graph.top());
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next < frame.entries) {
      const std::uint64_t child = graph.reference(frame.at, frame.next++);
      if (state[child] == kOnPath) throw Error(kCycle);
      if (state[child] == kNew) {
        enter(child);
        continue;
      }
      if (static_cast<int>(path.size()) + height[child] > limits.maxDepth) throw Error(kTooDeep);
      frame.height = std::max(frame.height, height[child]);
      frame.values = std::min(saturated, frame.values + values[child]);
      continue;
    }
    const Frame done = frame;
    path.pop_back();
    state[done.object] = kDone;
    height[done.object] = done.height + 1;
    values[done.object] = done.values;
    if (!path.empty()) {
      path.back().height = std::max(path.back().height, height[done.object]);
      path.back().values = std::min(saturated, path.back().values + done.values);
    }
  }
  if (values[graph.top()] > limits.maxValues) throw Error(kTooLarge);
}

// ---- libplist's tree to ours ----

PlistValue convert(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return {value != 0};
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return {static_cast<std::int64_t>(value)};  // libplist keeps signed values in two's complement
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return {value};
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return {QString::fromUtf8(text, static_cast<qsizetype>(length))};
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      return {bytes == nullptr ? QByteArray() : QByteArray(bytes, static_cast<qsizetype>(length))};
    }
    case PLIST_DATE: {
      PlistDate date;
      plist_get_date_val(node, &date.seconds, &date.microseconds);
      return {date};
    }
    case PLIST_UID: {
      PlistUid uid;
      plist_get_uid_val(node, &uid.value);
      return {uid};
    }
    case PLIST_ARRAY: {
      PlistValue::Array array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) array.push_back(convert(plist_array_get_item(node, i)));
      return {std::move(array)};
    }
    case PLIST_DICT: {
      PlistValue::Dictionary dictionary;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      const std::unique_ptr<void, decltype(&std::free)> owned(iterator, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        const std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
        if (value == nullptr) break;
        dictionary.emplace_back(QString::fromUtf8(key), convert(value));
      }
      return {std::move(dictionary)};
    }
    default:
      throw Error(kDamaged);
  }
}

// ---- ours to libplist's ----

Node toNode(const PlistValue& value) {
  struct Visitor {
    Node operator()(const QString& text) const { return Node(plist_new_string(text.toUtf8().constData())); }
    Node operator()(bool flag) const { return Node(plist_new_bool(flag ? 1 : 0)); }
    Node operator()(std::int64_t number) const { return Node(plist_new_uint(static_cast<std::uint64_t>(number))); }
    Node operator()(double number) const { return Node(plist_new_real(number)); }
    Node operator()(const QByteArray& bytes) const {
      return Node(plist_new_data(bytes.constData(), static_cast<std::uint64_t>(bytes.size())));
    }
    Node operator()(const PlistDate& date) const { return Node(plist_new_date(date.seconds, date.microseconds)); }
    Node operator()(const PlistUid& uid) const { return Node(plist_new_uid(uid.value)); }
    Node operator()(const PlistValue::Array& array) const {
      Node node(plist_new_array());
      for (const PlistValue& item : array) plist_array_append_item(node.get(), toNode(item).release());
      return node;
    }
    Node operator()(const PlistValue::Dictionary& dictionary) const {
      Node node(plist_new_dict());
      for (const auto& [key, item] : dictionary) {
        plist_dict_set_item(node.get(), key.toUtf8().constData(), toNode(item).release());
      }
      return node;
    }
  };
  return std::visit(Visitor{}, value.value);
}

}  // namespace

const PlistValue* PlistValue::member(const QString& key) const {
  const Dictionary* members = dictionary();
  if (members == nullptr) return nullptr;
  for (const auto& [name, item] : *members) {
    if (name == key) return &item;
  }
  return nullptr;
}

PlistValue parsePropertyList(const QByteArray& bytes, const PlistLimits& limits) {
  if (static_cast<std::size_t>(bytes.size()) > limits.maxBytes || bytes.size() > INT32_MAX) throw Error(kTooLarge);
  const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  plist_t parsed = nullptr;
  if (text.starts_with(kBinaryMagic)) {
    checkBinaryGraph(text, limits);
    plist_from_bin(bytes.constData(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  } else {
    xmlShape(text, &limits);
    plist_from_xml(bytes.constData(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  }
  if (parsed == nullptr) throw Error(kUnreadable);
  const Node owned(parsed);
  return convert(parsed);
}

PlistXmlExtent measurePropertyListXml(const QByteArray& xml) {
  return xmlShape(std::string_view(xml.constData(), static_cast<std::size_t>(xml.size())), nullptr);
}

PlistValue::Dictionary readableMembers(const QByteArray& bytes, const PlistLimits& limits) {
  const std::string_view xml(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (xml.size() > limits.maxBytes || xml.starts_with(kBinaryMagic)) return {};
  const std::vector<XmlElement> elements = topDictionaryElements(xml);
  PlistValue::Dictionary members;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (!elements[i].key) continue;
    // The key and its value alone, at the depth they had: the same limits hold.
    const std::string_view member = xml.substr(elements[i].begin, elements[i + 1].end - elements[i].begin);
    const QByteArray alone =
        QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") +
        QByteArray(member.data(), static_cast<qsizetype>(member.size())) + QByteArrayLiteral("</dict></plist>\n");
    ++i;
    try {
      const PlistValue read = parsePropertyList(alone, limits);
      if (read.dictionary() == nullptr || read.dictionary()->size() != 1) continue;
      const PlistMember& one = read.dictionary()->front();
      // A later member of the same name wins, as it does when the list is read whole.
      std::erase_if(members, [&](const PlistMember& kept) { return kept.first == one.first; });
      members.push_back(one);
    } catch (const Error&) {  // the reader refuses this value: it is left out
    }
  }
  return members;
}

PlistValue readPropertyListFile(const QString& path, const PlistLimits& limits) {
  LinuxFileSystem fileSystem;
  return readPropertyListFile(fileSystem, path, limits);
}

PlistValue readPropertyListFile(FileSystem& fileSystem, const QString& path, const PlistLimits& limits) {
  // One byte more than allowed shows a file that grew after its status.
  const FileRead read = fileSystem.readRegularFile(path, limits.maxBytes + 1, [&](const FileStatus& status) {
    return static_cast<std::uintmax_t>(status.size) > limits.maxBytes;
  });
  if (read.error != 0) throw tidewick::system_error(read.error);
  if (read.status->type != FileType::regular) throw Error("The property list is not a regular file.");
  if (!read.bytes || static_cast<std::size_t>(read.bytes->size()) > limits.maxBytes) throw Error(kTooLarge);
  return parsePropertyList(*read.bytes, limits);
}

QByteArray propertyListXml(const PlistValue& value) {
  const Node node = toNode(value);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node.get(), &xml, &length);
  if (xml == nullptr) throw Error("The property list could not be written.");
  QByteArray written(xml, static_cast<qsizetype>(length));
  plist_to_xml_free(xml);
  return written;
}

QByteArray propertyListBinary(const PlistValue& value) {
  const Node node = toNode(value);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node.get(), &bytes, &length);
  if (bytes == nullptr) throw Error("The property list could not be written.");
  QByteArray written(bytes, static_cast<qsizetype>(length));
  plist_to_bin_free(bytes);
  return written;
}

}  // namespace platform
