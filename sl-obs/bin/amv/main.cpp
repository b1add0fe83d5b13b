// sl_amv: the atmospheric motion vector tool. Start-up words, option parsing
// and the dispatch to list, fetch, table and verify.

#include "commands.hpp"

namespace cli = sl_obs::cli;

int main(int argc, char** argv) {
  sl_obs::Endpoints endpoints;
  endpoints.s3 = sl_nexrad::s3::builtin_s3_endpoint();
  const cli::Program program{sl_amv::kProgramName, std::string(sl_amv::kUsage), sl_amv::kAbi};
  auto parse = [](std::span<const std::string> rest) { return sl_amv::Options::parse(rest); };
  auto dispatch = [&](std::string_view word,
                      const sl_amv::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "list") return sl_amv::cmd_list(options, endpoints);
    if (word == "fetch") return sl_amv::cmd_fetch(options, endpoints);
    if (word == "table") return sl_amv::cmd_table(options);
    if (word == "verify") return sl_amv::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
