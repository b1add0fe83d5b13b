/*
 * Builds a netCDF file from CDL text by running ncgen on a temporary .cdl file beside the output,
 * and records a test failure if the tool fails.
 */
#include "sl_testing/ncgen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sl_testing/support.hpp"

namespace sl_testing {

bool ncgen(std::string_view cdl, const std::filesystem::path& out, std::string_view kind) {
  // A bare file name has no parent path, so the current directory stands in.
  std::filesystem::create_directories(out.has_parent_path() ? out.parent_path() : ".");
  const std::filesystem::path source = out.string() + ".cdl";
  spit(source, cdl);
  const RunResult result =
      run({"/usr/bin/ncgen", "-k", std::string(kind), "-o", out.string(), source.string()});
  std::filesystem::remove(source);
  if (result.exit_code != 0) {
    ADD_FAILURE() << "ncgen -k " << kind << " failed for " << out << ": " << result.err;
    return false;
  }
  return true;
}

}  // namespace sl_testing
