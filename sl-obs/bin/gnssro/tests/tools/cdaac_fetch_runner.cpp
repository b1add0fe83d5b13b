// sl_gnssro's cdaac-fetch with the CDAAC base taken from the first
// argument instead of the built-in one, for the tests that run real
// processes of it against a loopback archive: two runs sharing one cache,
// or a run whose standard output cannot be written. Everything after the
// base is sl_gnssro's own command line, handled by the same start-up.

#include "commands.hpp"

namespace cli = sl_obs::cli;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sl_obs::Endpoints endpoints;
  endpoints.cdaac_base = argv[1];
  argv[1] = argv[0];
  const cli::Program program{sl_gnssro::kProgramName, std::string(sl_gnssro::kUsage),
                             sl_gnssro::kAbi};
  auto parse = [](std::span<const std::string> rest) { return sl_gnssro::Options::parse(rest); };
  auto dispatch =
      [&](std::string_view word,
          const sl_gnssro::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "cdaac-fetch") return sl_gnssro::cmd_cdaac_fetch(options, endpoints);
    return std::nullopt;
  };
  return cli::run_main(program, argc - 1, argv + 1, parse, dispatch);
}
