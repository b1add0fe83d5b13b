// sl_gnssro: the GNSS radio-occultation tool. Start-up words, option parsing
// and the dispatch to cdaac-fetch, list, fetch, table and verify.

#include <cstdio>

#include "commands.hpp"
#include "table.hpp"

namespace {

namespace cli = sl_obs::cli;

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  sl_obs::Endpoints endpoints;
  endpoints.s3 = sl_nexrad::s3::builtin_s3_endpoint();
  endpoints.cdaac_base = SL_CDAAC_BASE;
  const cli::Program program{sl_gnssro::kProgramName, std::string(sl_gnssro::kUsage),
                             sl_gnssro::kAbi};
  auto parse = [](std::span<const std::string> rest) { return sl_gnssro::Options::parse(rest); };
  auto dispatch = [&](std::string_view word, const sl_gnssro::Options& options)
      -> std::optional<cli::Result<std::string>> {
    if (word == "cdaac-fetch") return sl_gnssro::cmd_cdaac_fetch(options, endpoints);
    if (word == "list") return sl_gnssro::cmd_list(options, endpoints);
    if (word == "fetch") return sl_gnssro::cmd_fetch(options, endpoints);
    if (word == "table") return sl_gnssro::cmd_table(options);
    if (word == "verify") return sl_gnssro::cmd_verify(options);
    return std::nullopt;
  };
  auto args = cli::arguments(argc, argv);
  cli::Result<std::string> result = args ? cli::run(program, *args, parse, dispatch)
                                         : cli::Result<std::string>(std::unexpected(args.error()));
  const cli::Outcome outcome = cli::outcome(program.name, result);
  write_all(stdout, outcome.out);
  write_all(stderr, outcome.err);
  return outcome.status;
}
