/*
 * Checks a CSV against its record by passing both paths and the schema names to verify_table.
 */
#include "sl_obs/verify.hpp"

#include "commands.hpp"
#include "table_record.hpp"

namespace sl_ndbc {

Result<std::string> cmd_verify(const Options& options) {
  return sl_obs::verify::verify_table(options.file, options.record,
                                      {kTableRecordSchema, kVerifySchema});
}

}  // namespace sl_ndbc
