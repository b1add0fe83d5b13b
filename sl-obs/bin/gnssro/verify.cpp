#include "sl_obs/verify.hpp"

#include "commands.hpp"

namespace sl_gnssro {

namespace {

std::optional<std::filesystem::path> path_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

Result<std::string> cmd_verify(const Options& options) {
  return sl_obs::verify::verify_table(path_of(options.file), path_of(options.record),
                                      {kTableSchema, kVerifySchema});
}

}  // namespace sl_gnssro
