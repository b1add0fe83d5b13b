/*
 * Checks a table file against its record, using this program's schema names.
 */
#include "sl_obs/verify.hpp"

#include "commands.hpp"

namespace sl_gnssro {

Result<std::string> cmd_verify(const Options& options) {
  return sl_obs::verify::verify_table(options.file, options.record, {kTableSchema, kVerifySchema});
}

}  // namespace sl_gnssro
