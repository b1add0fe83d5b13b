// The name side of a DMW granule: what its file name says, read without
// opening the file, so a program tells it without the netCDF reader.

#include "sl_nexrad/text.hpp"
#include "sl_sat/dmw.hpp"

namespace sl_sat::dmw {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

Result<DmwName> read_dmw_name(const std::filesystem::path& path) {
  const std::string label = text::path_text(path);
  auto name = goes::GoesAbiFilename::parse(path.native());
  if (!name) return std::unexpected(name.error().to_error());
  if (!text::ascii_upper(name->product).starts_with("ABI-L2-DMW")) {
    return fail(label + ": product " + name->product +
                " is not a derived-motion-winds granule (ABI-L2-DMW*)");
  }
  if (!name->channel) return fail(label + ": the filename carries no band token (C02..C16)");
  const std::uint8_t band = *name->channel;
  return DmwName{std::move(*name), band};
}

}  // namespace sl_sat::dmw
