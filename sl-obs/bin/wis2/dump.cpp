// sl_wis2 dump: the diagnostic listing of decoded BUFR files.

#include "sl_obs/wis2/dump.hpp"

#include <vector>

#include "commands.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/wis2/archive_payloads.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/output.hpp"

namespace sl_wis2 {

namespace {

// The file's bytes up to the payload cap, or the command's one-line failure.
Result<std::string> read_payload(const std::string& path) {
  auto bytes = sl_store::files::read_file(path, sl_obs::wis2::kPayloadFileCap);
  if (!bytes) return sl_nexrad::s3::fail("cannot read " + bytes.error().message(path));
  return std::move(*bytes);
}

}  // namespace

Result<void> cmd_dump(const Options& options, const sl_obs::wis2::ListingSink& out) {
  if (options.payloads.empty()) return sl_nexrad::s3::fail("--payloads is required");
  // Every file is read before the first line goes out, so an unreadable one
  // fails the command with nothing written. The files (each within the
  // payload cap) are held; each one's listing goes out as it is decoded.
  std::vector<std::string> files;
  files.reserve(options.payloads.size());
  for (const std::string& path : options.payloads) {
    auto bytes = read_payload(path);
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back(std::move(*bytes));
  }
  const sl_obs::bufr::Tables& tables = sl_obs::bufr::Tables::get();
  for (std::size_t i = 0; i < files.size(); ++i) {
    sl_obs::wis2::write_dump(out, options.payloads[i], files[i], tables);
    std::string().swap(files[i]);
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
  // Once a write fails the rest of the listing is not written; the command
  // still decodes to its end and then fails with the first write's reason.
  int lost = 0;
  auto done = cmd_dump(options, [stream, &lost](std::string_view piece) {
    if (lost != 0) return;
    if (auto w = sl_store::output::deliver(stream, piece, false); !w) lost = w.error();
  });
  if (!done) return std::unexpected(done.error());
  if (lost != 0) {
    return sl_nexrad::s3::fail("standard output: " + sl_store::error::os_error_text(lost));
  }
  return std::string();
}

}  // namespace sl_wis2
