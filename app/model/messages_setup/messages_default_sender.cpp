/*
 * Reads the account file that identity services keep for Messages and turns it into a Status.
 * inspect checks the size, inflates a gzip file or accepts a property-list signature, parses it
 * and passes the Messages service dictionary to inspectSelection. inspectSelection requires
 * exactly one enabled account, an enabled account record, a display name that normalizes to a
 * phone number or e-mail address, and an alias equal to that name. Each failing step names its own
 * ReadIssue, which Status turns into a support code and a user message. CachedReader opens the
 * file on every read but parses it again only when its identity has changed.
 */
#include "app/model/messages_setup/messages_default_sender.hpp"

#include <zlib.h>

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <string>

#include "app/model/common/plist_values.hpp"
#include "common/error.hpp"

namespace MessagesDefaultSender {

namespace {

using platform::PlistValue;

// Output buffer size per inflate call; the loop below appends each chunk to the result.
constexpr std::size_t kInflateChunk = 32'768;

Status failed(ReadIssue issue) { return Status::failed(issue); }

// What a failed open or read of the file means for the user.
Status classify(int error) {
  // Permission errors become accessDenied, which carries no ReadIssue, so the user is sent to Full
  // Disk Access rather than given a support code.
  if (error == EACCES || error == EPERM) return Status::accessDenied();
  if (error == ENOENT) return failed(ReadIssue::missingFile);
  // Every other errno, including the EISDIR that read produces for a directory, is reported as
  // fileRead.
  return failed(ReadIssue::fileRead);
}

// The whole gzip member, or none when it does not inflate completely within
// the limit or leaves bytes over (a second member counts as damage).
std::optional<QByteArray> gunzip(const QByteArray& bytes) {
  z_stream stream{};
  // 31 is zlib's 15 window bits plus 16, which makes inflate expect and check a gzip header and
  // trailer.
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  QByteArray result;
  // The trailer's size (modulo 2^32) spares the copies of a growing buffer;
  // it is only a hint, never trusted past the limit.
  if (bytes.size() >= 4) {
    const auto* end = reinterpret_cast<const unsigned char*>(bytes.constData() + bytes.size());
    // The last four bytes are read little-endian, so trailer bytes 00 10 00 00 state 4096 bytes.
    const std::size_t stated = end[-4] | end[-3] << 8 | end[-2] << 16 | static_cast<std::size_t>(end[-1]) << 24;
    result.reserve(static_cast<qsizetype>(std::min(stated, maximumBytes)));
  }
  unsigned char buffer[kInflateChunk];
  std::optional<QByteArray> inflated;
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = kInflateChunk;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = kInflateChunk - stream.avail_out;
    // The limit is checked before appending, so inflated output of maximumBytes + 1 bytes or more
    // stops the loop and leaves inflated empty.
    if (static_cast<std::size_t>(result.size()) + produced > maximumBytes) break;
    result.append(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(produced));
    if (status == Z_STREAM_END) {
      // Bytes still unread after the end of the first member leave inflated empty, so the caller
      // reports compressedData.
      if (stream.avail_in == 0) inflated = std::move(result);
      break;
    }
    // Any inflate error ends the loop, and so does a call that produced nothing, such as truncated
    // input that needs more bytes than exist.
    if (status != Z_OK || produced == 0) break;
  }
  inflateEnd(&stream);
  return inflated;
}

bool beginsLikePropertyList(const QByteArray& bytes) {
  return bytes.startsWith("bplist00") || bytes.startsWith("<?xml") || bytes.startsWith("<plist");
}

// A phone number in international form as it is; an e-mail address in lower
// case; none for anything else. Both patterns are ASCII only.
std::optional<QString> normalizedAddress(const QString& text) {
  // Matches a plus sign and 7 to 15 digits, the first one nonzero. For example, "+15551234567" is
  // kept unchanged.
  static const QRegularExpression phone(QRegularExpression::anchoredPattern(QStringLiteral(R"(\+[1-9][0-9]{6,14})")));
  static const QRegularExpression email(QRegularExpression::anchoredPattern(
      QStringLiteral(R"([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)")));
  const QString trimmed = text.trimmed();
  if (phone.match(trimmed).hasMatch()) return trimmed;
  if (email.match(trimmed).hasMatch()) return trimmed.toLower();
  return std::nullopt;
}

// A list whose elements are all texts.
std::optional<QStringList> texts(const PlistValue* value) {
  // A missing value or a non-array yields none. An empty array yields an empty list, not none.
  const PlistValue::Array* items = value == nullptr ? nullptr : value->array();
  if (items == nullptr) return std::nullopt;
  QStringList list;
  for (const PlistValue& item : *items) {
    if (item.string() == nullptr) return std::nullopt;
    list.append(*item.string());
  }
  return list;
}

// A list whose elements are all dictionaries.
const PlistValue::Array* dictionaries(const PlistValue* value) {
  const PlistValue::Array* items = value == nullptr ? nullptr : value->array();
  if (items == nullptr) return nullptr;
  for (const PlistValue& item : *items) {
    // One non-dictionary element rejects the whole list. An empty array passes and is returned as
    // it is.
    if (item.dictionary() == nullptr) return nullptr;
  }
  return items;
}

}  // namespace

std::optional<ReadIssue> Status::readIssue() const {
  // Only a failed Status answers with an issue; available and accessDenied answer none.
  if (kind_ != Kind::failed) return std::nullopt;
  return issue_;
}

std::optional<QString> Status::address() const {
  if (kind_ != Kind::available) return std::nullopt;
  return address_;
}

std::optional<QString> Status::diagnosticCode() const {
  switch (kind_) {
    case Kind::available:
      return std::nullopt;
    case Kind::failed:
      // The ReadIssue's position in RawValues gives the code, so missingFile is "MSG-01" and
      // selectionNotAlias is "MSG-14"; the enum's order must stay aligned with that table.
      return toRaw(issue_);
    case Kind::accessDenied:
      return QStringLiteral("access_denied");
  }
  // Reached only for a kind outside the three listed.
  return std::nullopt;
}

std::optional<QString> Status::issue() const {
  switch (kind_) {
    case Kind::available:
      return std::nullopt;
    case Kind::failed:
      // The missing-file text writes its code MSG-01 out in full and points to where the address
      // can be seen by hand. Every other failed issue ends with the code produced by toRaw.
      if (issue_ == ReadIssue::missingFile) {
        return QString::fromUtf8(
            "Tidewick couldn\u2019t find the Messages account file (MSG-01). You can see the default sending address "
            "in Messages \u2192 Settings \u2192 iMessage.");
      }
      return QStringLiteral(
                 "We couldn't read the selected address. Check Messages Settings before sending. "
                 "Support code: ") +
             toRaw(issue_) + QLatin1Char('.');
    case Kind::accessDenied:
      return QString::fromUtf8(
          "Allow Tidewick in System Settings \u2192 Privacy & Security \u2192 Full Disk Access, then reopen it.");
  }
  return std::nullopt;
}

std::filesystem::path accountStoreURL(const std::filesystem::path& home) {
  return home / "Library/IdentityServices/Persistence/accounts.data";
}

Status read(platform::FileSystem& fileSystem, const std::filesystem::path& file) {
  // A new reader is made for each call, so nothing is kept between calls and the file is always
  // parsed.
  return CachedReader(fileSystem).read(file);
}

Status inspect(const QByteArray& bytes) {
  // A file of exactly maximumBytes is accepted. CachedReader asks for maximumBytes + 1, so a
  // longer file arrives here as one byte too many and fails as tooLarge.
  if (static_cast<std::size_t>(bytes.size()) > maximumBytes) return failed(ReadIssue::tooLarge);
  QByteArray content;
  // These are the two gzip magic bytes. Other content must begin like a binary or XML property
  // list, or it is rejected before any parsing.
  if (bytes.startsWith("\x1F\x8B")) {
    std::optional<QByteArray> inflated = gunzip(bytes);
    if (!inflated) return failed(ReadIssue::compressedData);
    content = std::move(*inflated);
  } else if (beginsLikePropertyList(bytes)) {
    content = bytes;
  } else {
    return failed(ReadIssue::unsupportedFormat);
  }
  PlistValue top;
  try {
    platform::PlistLimits limits;
    limits.maxBytes = maximumBytes;
    top = platform::parsePropertyList(content, limits);
  } catch (const tidewick::Error&) {
    return failed(ReadIssue::propertyList);
  }
  // A parsed top level that is not a dictionary counts as the same propertyList issue as a parse
  // error.
  if (top.dictionary() == nullptr) return failed(ReadIssue::propertyList);
  const PlistValue* service = top.member(QStringLiteral("com.apple.ids.service.com.apple.madrid"));
  if (service == nullptr || service->dictionary() == nullptr) return failed(ReadIssue::messagesService);
  return inspectSelection(*service);
}

std::optional<QString> decode(const QByteArray& bytes) { return inspect(bytes).address(); }

Status inspectSelection(const PlistValue& service) {
  const std::optional<QStringList> enabled = texts(service.member(QStringLiteral("EnabledAccounts")));
  if (!enabled) return failed(ReadIssue::enabledAccounts);
  // Duplicates of one ID count once, so ["A","A"] passes. An empty list has zero distinct IDs and
  // fails as ambiguousAccount.
  const QSet<QString> distinct(enabled->begin(), enabled->end());
  if (distinct.size() != 1) return failed(ReadIssue::ambiguousAccount);
  const QString& accountId = enabled->front();

  const PlistValue* accounts = service.member(QStringLiteral("Accounts"));
  const PlistValue* account = accounts == nullptr ? nullptr : accounts->member(accountId);
  if (account == nullptr || account->dictionary() == nullptr) return failed(ReadIssue::accountRecord);

  // The account passes only when UserDisabled reads as false. Any other answer from the helper
  // leads to accountState.
  if (plist_values::boolean(account->member(QStringLiteral("UserDisabled"))) != false) {
    return failed(ReadIssue::accountState);
  }

  const QString* displayName = plist_values::text(account->member(QStringLiteral("DisplayName")));
  const std::optional<QString> address = displayName == nullptr ? std::nullopt : normalizedAddress(*displayName);
  if (!address) return failed(ReadIssue::selectedAddress);

  const PlistValue::Array* aliases = dictionaries(account->member(QStringLiteral("Aliases")));
  if (aliases == nullptr) return failed(ReadIssue::aliasList);
  for (const PlistValue& alias : *aliases) {
    const QString* text = plist_values::text(alias.member(QStringLiteral("Alias")));
    if (text != nullptr && normalizedAddress(*text) == address) return Status::available(*address);
  }
  return failed(ReadIssue::selectionNotAlias);
}

std::optional<QString> selection(const PlistValue& service) { return inspectSelection(service).address(); }

bool CachedReader::kept(const std::filesystem::path& file, const platform::FileStatus& status) const {
  const auto same = [](const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedNs == b.modifiedNs;
  };
  // With nothing kept, the answer is false. Otherwise the path and all four identity fields must
  // be equal.
  return kept_ && kept_->file == file && same(kept_->identity, status);
}

Status CachedReader::read(const std::filesystem::path& file) {
  // The file-time clock is read before the status: a file modified in this
  // very tick may change again without a new time, so its result is not kept.
  const platform::FileRead read =
      fileSystem_.readRegularFile(QString::fromStdString(file.string()), maximumBytes + 1,
                                  [&](const platform::FileStatus& status) { return kept(file, status); });
  if (read.error != 0) return classify(read.error);
  if (read.status->type == platform::FileType::directory) return classify(EISDIR);
  // Never read a device or pipe without end.
  if (read.status->type != platform::FileType::regular) return failed(ReadIssue::fileRead);
  // The code takes a read that returned no bytes to mean the kept file matched, so the kept result
  // is returned without parsing.
  if (!read.bytes) return kept_->status;

  const QByteArray& bytes = *read.bytes;
  // An empty file is reported as fileRead and never reaches inspect.
  const Status status = bytes.isEmpty() ? failed(ReadIssue::fileRead) : inspect(bytes);
  // Example: with a modification time of 1000 ns and a clock reading of 1000 ns taken before the
  // status, the times are not strictly earlier, so the result is dropped and the next read parses
  // again.
  if (read.status->modifiedNs < read.clockBeforeStatusNs) {
    kept_ = Kept{file, *read.status, status};
  } else {
    kept_.reset();
  }
  return status;
}

}  // namespace MessagesDefaultSender
