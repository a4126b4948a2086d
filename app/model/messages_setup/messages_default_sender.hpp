// The address Messages starts new conversations from, read from the account
// file the identity services keep for Messages, without opening Messages. A
// read gives the address or a precise reason with a stable support code.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/model/common/raw_values.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/property_list.hpp"

namespace MessagesDefaultSender {

// The most the file may hold, and the most its gzip content may inflate to.
inline constexpr std::size_t maximumBytes = 16'777'216;

enum class ReadIssue {
  missingFile,
  fileRead,
  tooLarge,
  unsupportedFormat,
  compressedData,
  propertyList,
  messagesService,
  enabledAccounts,
  ambiguousAccount,
  accountRecord,
  accountState,
  selectedAddress,
  aliasList,
  selectionNotAlias,
};

class Status {
 public:
  enum class Kind { available, failed, accessDenied };

  static Status available(QString address) { return Status(Kind::available, std::move(address), {}); }
  static Status failed(ReadIssue issue) { return Status(Kind::failed, {}, issue); }
  static Status accessDenied() { return Status(Kind::accessDenied, {}, {}); }

  Kind kind() const { return kind_; }
  // The issue of a failed read.
  std::optional<ReadIssue> readIssue() const;

  std::optional<QString> address() const;
  // "MSG-01" to "MSG-14", or "access_denied".
  std::optional<QString> diagnosticCode() const;
  // The text the user sees when the address could not be read.
  std::optional<QString> issue() const;

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Status(Kind kind, QString address, ReadIssue issue) : kind_(kind), address_(std::move(address)), issue_(issue) {}

  Kind kind_;
  QString address_;  // available only
  ReadIssue issue_;  // failed only
};

// The account file under the home folder `home`.
std::filesystem::path accountStoreURL(const std::filesystem::path& home);

// Reads the file afresh.
Status read(platform::FileSystem& fileSystem, const std::filesystem::path& file);
// The file's bytes as the account file.
Status inspect(const QByteArray& bytes);
std::optional<QString> decode(const QByteArray& bytes);
// The sending address of the Messages service record.
Status inspectSelection(const platform::PlistValue& service);
std::optional<QString> selection(const platform::PlistValue& service);

// A reader that keeps the last result while the file stays the same one,
// unchanged (device, inode, size and modification time to the nanosecond):
// parsing a large file costs more than a 3 s poll should pay each time. The
// file is still opened on every read, so a file that went missing or became
// unreadable is reported at once, exactly as a fresh read would.
class CachedReader {
 public:
  explicit CachedReader(platform::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

  Status read(const std::filesystem::path& file);

 private:
  struct Kept {
    std::filesystem::path file;
    platform::FileStatus identity;
    Status status;
  };
  // Whether `status` is the kept file's, unchanged.
  bool kept(const std::filesystem::path& file, const platform::FileStatus& status) const;

  platform::FileSystem& fileSystem_;
  std::optional<Kept> kept_;
};

}  // namespace MessagesDefaultSender

template <>
struct RawValues<MessagesDefaultSender::ReadIssue> {
  static constexpr std::array<std::string_view, 14> texts = {"MSG-01", "MSG-02", "MSG-03", "MSG-04", "MSG-05",
                                                             "MSG-06", "MSG-07", "MSG-08", "MSG-09", "MSG-10",
                                                             "MSG-11", "MSG-12", "MSG-13", "MSG-14"};
};
