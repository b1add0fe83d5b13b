// sl_wis2 dump: the diagnostic listing of decoded BUFR files.

#include "sl_obs/wis2/dump.hpp"

#include "commands.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/wis2/archive_payloads.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

namespace sl_wis2 {

namespace {

// The file's bytes up to the payload cap, or the command's one-line failure.
Result<std::string> read_payload(const std::string& path) {
  auto bytes = sl_store::files::read_file(path, sl_obs::wis2::kPayloadFileCap);
  if (bytes) return std::move(*bytes);
  const sl_store::files::ReadError& e = bytes.error();
  if (e.over_cap()) return sl_nexrad::s3::fail("cannot read " + e.message(path));
  return sl_nexrad::s3::fail("cannot read " + path + ": " +
                             sl_store::error::os_error_text(e.os_errno));
}

}  // namespace

Result<void> cmd_dump(const Options& options, const sl_obs::wis2::ListingSink& out) {
  if (options.payloads.empty()) return sl_nexrad::s3::fail("--payloads is required");
  // Every file is read once before the first line goes out, so an unreadable
  // one fails the command with nothing written; one file is held at a time.
  for (const std::string& path : options.payloads) {
    if (auto bytes = read_payload(path); !bytes) return std::unexpected(bytes.error());
  }
  const sl_obs::bufr::Tables& tables = sl_obs::bufr::Tables::get();
  for (const std::string& path : options.payloads) {
    auto bytes = read_payload(path);
    if (!bytes) return std::unexpected(bytes.error());
    sl_obs::wis2::write_dump(out, path, *bytes, tables);
  }
  return {};
}

Result<std::string> cmd_dump(const Options& options) {
  std::string listing;
  auto done = cmd_dump(options, [&listing](std::string_view piece) { listing += piece; });
  if (!done) return std::unexpected(done.error());
  return listing;
}

Result<std::string> cmd_dump(const Options& options, std::FILE* stream) {
  auto done = cmd_dump(options, [stream](std::string_view piece) {
    std::fwrite(piece.data(), 1, piece.size(), stream);
  });
  if (!done) return std::unexpected(done.error());
  std::fflush(stream);
  return std::string();
}

}  // namespace sl_wis2
