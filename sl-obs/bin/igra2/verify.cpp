/*
 * Hands the file and record options to the shared table verifier with two schemas.
 */
#include "sl_obs/verify.hpp"

#include "table.hpp"

namespace sl_igra2 {

Result<std::string> cmd_verify(const Options& options) {
  return sl_obs::verify::verify_table(options.file, options.record, {kTableSchema, kVerifySchema});
}

}  // namespace sl_igra2
