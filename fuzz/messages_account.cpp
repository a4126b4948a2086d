// The Messages account file as the sender picker reads it: gzip or a property
// list, then the service record and the selected address. The first byte
// chooses the file as it is or its gzip form, which must read the same.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <QByteArray>
#include <QRegularExpression>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/model/messages_setup/messages_default_sender.hpp"
#include "app/platform/file_system.hpp"
#include "common/file.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// The reads go to a real file, as the app's do.
platform::LinuxFileSystem linuxFiles;

namespace fs = std::filesystem;
using MessagesDefaultSender::Status;

const fs::path& work() {
  static const fs::path folder = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("tidewick-fuzz-account-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return folder;
}

QByteArray gzip(std::string_view content) {
  z_stream stream{};
  fuzz::check(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate starts");
  QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(content.size())) + 32), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  fuzz::check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate ends");
  out.resize(static_cast<qsizetype>(stream.total_out));
  deflateEnd(&stream);
  return out;
}

// An available address is one the picker can send from: an international
// number or a lower-case e-mail address; a failure names its support code.
void well_formed(const Status& status) {
  if (const auto address = status.address()) {
    static const QRegularExpression phone(QRegularExpression::anchoredPattern(QStringLiteral(R"(\+[1-9][0-9]{6,14})")));
    fuzz::check(phone.match(*address).hasMatch() || (address->contains(u'@') && *address == address->toLower()),
                "an available address is a number or a lower-case address");
  } else {
    fuzz::check(status.diagnosticCode().has_value() && status.issue().has_value(), "a failed read names its issue");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(work(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const bool compressed = fuzz::pick(input, 2) == 1;
  const QByteArray plain(input.data(), static_cast<qsizetype>(input.size()));
  const QByteArray bytes = compressed ? gzip(input) : plain;
  const Status status = MessagesDefaultSender::inspect(bytes);
  well_formed(status);
  if (compressed && (plain.startsWith("bplist00") || plain.startsWith("<?xml") || plain.startsWith("<plist"))) {
    fuzz::check(MessagesDefaultSender::inspect(plain) == status, "a gzip account file reads as the plain one");
  }

  // The file on disk reads as its bytes do.
  const fs::path file = work() / "accounts.data";
  {
    const tidewick::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fuzz::check(out.valid(), "the account file can be written");
    tidewick::write_all(out.get(), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  }
  const Status read = MessagesDefaultSender::read(linuxFiles, file);
  fuzz::check(bytes.isEmpty() ? read.readIssue() == MessagesDefaultSender::ReadIssue::fileRead : read == status,
              "the file reads as its bytes");
  return 0;
}
