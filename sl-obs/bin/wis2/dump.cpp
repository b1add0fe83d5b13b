// sl_wis2 dump: the diagnostic listing of decoded BUFR files.

#include "sl_obs/wis2/dump.hpp"

#include "commands.hpp"
#include "sl_obs/files.hpp"
#include "sl_store/error.hpp"

namespace sl_wis2 {

Result<std::string> cmd_dump(const Options& options) {
  if (options.payloads.empty()) return sl_nexrad::s3::fail("--payloads is required");
  const sl_obs::bufr::Tables& tables = sl_obs::bufr::Tables::get();
  std::string listing;
  for (const std::string& path : options.payloads) {
    auto bytes = sl_obs::read_file(path);
    if (!bytes) {
      return sl_nexrad::s3::fail("cannot read " + path + ": " +
                                 sl_store::error::os_error_text(bytes.error()));
    }
    sl_obs::wis2::append_dump(listing, path, *bytes, tables);
  }
  return listing;
}

}  // namespace sl_wis2
