// sl_ndbc: the NDBC platform tool. Start-up words, option parsing and the
// dispatch to fetch, table and verify.

#include "commands.hpp"

namespace cli = sl_obs::cli;

int main(int argc, char** argv) {
  sl_obs::Endpoints endpoints;
  endpoints.ndbc_archive = SL_NDBC_ARCHIVE_BASE;
  const cli::Program program{sl_ndbc::kProgramName, sl_ndbc::usage_text(endpoints.ndbc_archive),
                             sl_ndbc::kAbi};
  auto parse = [&](std::span<const std::string> rest) {
    return sl_ndbc::Options::parse(rest, program.usage);
  };
  auto dispatch = [&](std::string_view word,
                      const sl_ndbc::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "fetch") return sl_ndbc::cmd_fetch(options, endpoints);
    if (word == "table") return sl_ndbc::cmd_table(options);
    if (word == "verify") return sl_ndbc::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
