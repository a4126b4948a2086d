/*
 * Builds property lists in code and writes them as files under a test home folder. The small
 * makers assemble a PlistValue tree. xml serialises that tree through the platform writer. binary
 * re-encodes that XML with libplist, and gzip wraps any bytes in a gzip stream. write and
 * writeDomain put the bytes on disk, and writeSignedInHome combines all of these into a full set
 * of Messages preference and account files.
 */
#include "app/tests/helpers/messages_files.hpp"

#include <plist/plist.h>
#include <zlib.h>

#include <QFile>

#include <memory>
#include <stdexcept>
#include <string>

namespace messages_files {

PlistValue list(std::initializer_list<PlistValue> items) { return {PlistValue::Array(items)}; }

// Keys are UTF-8 C strings turned into QString, and members are appended in the order written.
PlistValue dict(std::initializer_list<std::pair<const char*, PlistValue>> members) {
  PlistValue::Dictionary dictionary;
  for (const auto& [key, value] : members) dictionary.emplace_back(QString::fromUtf8(key), value);
  return {std::move(dictionary)};
}

QByteArray xml(const PlistValue& value) { return platform::propertyListXml(value); }

// Binary output comes from a round trip: libplist parses the platform's XML into a node tree, then
// encodes that tree as a binary property list.
QByteArray binary(const PlistValue& value) {
  const QByteArray source = xml(value);
  plist_t node = nullptr;
  plist_from_xml(source.constData(), static_cast<std::uint32_t>(source.size()), &node);
  if (node == nullptr) throw std::runtime_error("plist_from_xml");
  // Owning the node from here on frees it on every exit, including the throw below.
  const std::unique_ptr<void, decltype(&plist_free)> owned(node, &plist_free);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  if (bytes == nullptr) throw std::runtime_error("plist_to_bin");
  QByteArray written(bytes, static_cast<qsizetype>(length));
  // The buffer belongs to libplist, so it is first copied into the QByteArray and then released
  // with libplist's own free.
  plist_to_bin_free(bytes);
  return written;
}

QByteArray gzip(const QByteArray& bytes) {
  z_stream stream{};
  // A window-bits value of 31 asks zlib for the largest window (15) plus a gzip header and trailer
  // (+16) instead of a zlib stream.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the most output this input can need with this stream's settings, so one
  // deflate call with Z_FINISH fits and no output loop is needed.
  QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(bytes.size()))), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // Only total_out bytes were written, so the rest of the buffer is cut off. The stream is ended
  // before the status check so that its memory is freed even when the call throws.
  out.truncate(static_cast<qsizetype>(stream.total_out));
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Missing parent folders are made first. A failed open or a short write throws with the path.
void write(const std::filesystem::path& file, const QByteArray& bytes) {
  std::filesystem::create_directories(file.parent_path());
  QFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

void writeDomain(const std::filesystem::path& home, const char* domain, const PlistValue& members, bool asBinary) {
  write(home / "Library/Preferences" / (std::string(domain) + ".plist"), asBinary ? binary(members) : xml(members));
}

PlistValue accountFile(const PlistValue& service) {
  return dict({{"com.apple.ids.service.com.apple.madrid", service}});
}

PlistValue serviceSendingFrom(const char* address) {
  return dict({{"EnabledAccounts", list({text("ACC-1")})},
               {"Accounts", dict({{"ACC-1", dict({{"UserDisabled", flag(false)},
                                                  {"DisplayName", text(address)},
                                                  {"Aliases", list({dict({{"Alias", text(address)}})})}})}})}});
}

namespace {

// One account record as the identity services keep it, with certificate data.
PlistValue accountRecord(int index, const QString& address, bool disabled, int blobBytes) {
  // Certificate data does not compress.
  QByteArray certificate(blobBytes, '\0');
  // Each index seeds the shift-and-xor sequence differently, so records get different byte
  // sequences that are the same on every run.
  std::uint32_t state = 2'463'534'242u + static_cast<std::uint32_t>(index);
  // Each byte takes the low eight bits of the state after three shift-xor steps. A blobBytes of 0
  // leaves the certificate empty.
  for (char& byte : certificate) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  PlistValue::Dictionary record{
      {QStringLiteral("AccountType"), {std::int64_t{1}}},
      {QStringLiteral("LoginAs"), {QStringLiteral("user%1@icloud.com").arg(index)}},
      {QStringLiteral("DisplayName"), {address}},
      {QStringLiteral("ProfileID"), {QStringLiteral("D:%1").arg(1'000'000 + index)}},
      {QStringLiteral("UserDisabled"), {disabled}},
      {QStringLiteral("RegistrationCertificate"), {certificate}},
      {QStringLiteral("RegistrationDate"), {platform::PlistDate{700'000'000 + index, 0}}},
      {QStringLiteral("Aliases"),
       {PlistValue::Array{
           {PlistValue::Dictionary{{QStringLiteral("Alias"), {address}},
                                   {QStringLiteral("Status"), {std::int64_t{3}}},
                                   {QStringLiteral("Validated"), {true}}}},
           {PlistValue::Dictionary{{QStringLiteral("Alias"), {QStringLiteral("user%1@icloud.com").arg(index)}},
                                   {QStringLiteral("Status"), {std::int64_t{3}}},
                                   {QStringLiteral("Validated"), {true}}}}}}},
  };
  return {std::move(record)};
}

}  // namespace

// Writes three binary preference domains, three ByHost files, then the account file. The returned
// size lets a test relate the file's size to otherAccounts and blobBytes.
std::uintmax_t writeSignedInHome(const std::filesystem::path& home, int otherAccounts, int blobBytes) {
  writeDomain(
      home, "com.apple.madrid",
      dict({{"IMD-IDS-Aliases",
             dict({{"allAliases", list({text("+14155550123"), text("me@example.com"), text("old@example.com")})},
                   {"selectedAliases", list({text("+14155550123"), text("me@example.com")})}})},
            {"CloudKitSyncingEnabled", flag(true)},
            {"CloudKitSyncingLastSync", number(1'733'000'000)},
            {"IMDSyncedSettings", dict({{"ReadReceiptsEnabled", flag(true)}})}}),
      true);
  writeDomain(home, "com.apple.imservice.ids.iMessage",
              dict({{"OnlineAccounts", list({text("6A1F0C2E-1D8B-4B9A-9C1E-2F3D4A5B6C7D")})},
                    {"ActiveAccounts", list({text("6A1F0C2E-1D8B-4B9A-9C1E-2F3D4A5B6C7D")})},
                    {"ReadReceiptsEnabled", flag(true)}}),
              true);
  writeDomain(home, "com.apple.sms", dict({{"SMSRelayEnabled", flag(true)}}), true);
  const std::filesystem::path byHost = home / "Library/Preferences/ByHost";
  // The two SMS files have different host ids. The first cannot relay SMS; the second can, and it
  // also carries a phone number.
  write(byHost / "com.apple.imservice.SMS.0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.plist",
        binary(dict({{"Accounts", dict({{"SMS-1", dict({{"canRelaySMS", flag(false)}})}})}})));
  write(
      byHost / "com.apple.imservice.SMS.1B2C3D4E-5F60-7182-93A4-B5C6D7E8F90A.plist",
      binary(dict({{"Accounts",
                    dict({{"SMS-2", dict({{"canRelaySMS", flag(true)}, {"phoneNumber", text("+14155550123")}})}})}})));
  write(byHost / "com.apple.loginwindow.0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.plist", binary(dict({})));

  PlistValue::Dictionary top;
  PlistValue::Dictionary madridAccounts{
      {QStringLiteral("ACC-MADRID"), accountRecord(0, QStringLiteral("+14155550123"), false, blobBytes)}};
  top.emplace_back(QStringLiteral("com.apple.ids.service.com.apple.madrid"),
                   PlistValue{PlistValue::Dictionary{
                       {QStringLiteral("EnabledAccounts"), {PlistValue::Array{{QStringLiteral("ACC-MADRID")}}}},
                       {QStringLiteral("Accounts"), {std::move(madridAccounts)}}}});
  // For example, otherAccounts 2 adds service1 with ACC-1 and service2 with ACC-2, giving three
  // top-level entries. An otherAccounts of 0 or less adds none.
  for (int i = 1; i <= otherAccounts; ++i) {
    const QString id = QStringLiteral("ACC-%1").arg(i);
    top.emplace_back(QStringLiteral("com.apple.private.alloy.service%1").arg(i),
                     PlistValue{PlistValue::Dictionary{
                         {QStringLiteral("EnabledAccounts"), {PlistValue::Array{{id}}}},
                         {QStringLiteral("Accounts"),
                          {PlistValue::Dictionary{{id, accountRecord(i, QStringLiteral("user%1@example.com").arg(i),
                                                                     false, blobBytes)}}}}}});
  }
  const std::filesystem::path file = home / "Library/IdentityServices/Persistence/accounts.data";
  write(file, binary(PlistValue{std::move(top)}));
  return std::filesystem::file_size(file);
}

}  // namespace messages_files
