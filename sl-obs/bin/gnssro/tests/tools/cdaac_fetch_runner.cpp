// sl_gnssro's cdaac-fetch with the CDAAC base taken from the first
// argument instead of the built-in one, for the tests that run real
// processes of it against a loopback archive: two runs sharing one cache,
// or a run whose standard output cannot be written. An argument
// "--wait-ms=N" after the base sets the bound of a wait for another run's
// cache file. Everything after them is sl_gnssro's own command line,
// handled by the same start-up, whose wait line goes to standard error.

#include <cstdio>
#include <string>

#include "commands.hpp"

namespace cli = sl_obs::cli;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sl_obs::Endpoints endpoints;
  endpoints.cdaac_base = argv[1];
  argv[1] = argv[0];
  sl_gnssro::CacheWait wait;
  wait.notice = [](std::string_view line) {
    std::fprintf(stderr, "sl_gnssro: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };
  const std::string_view kWait = "--wait-ms=";
  if (argc > 2 && std::string_view(argv[2]).starts_with(kWait)) {
    wait.bound = std::chrono::milliseconds(std::stoll(argv[2] + kWait.size()));
    argv[2] = argv[0];
    ++argv;
    --argc;
  }
  static constexpr cli::Kept kKept[] = {{"cdaac-fetch", cli::kFetchedFilesOnly}};
  const cli::Program program{sl_gnssro::kProgramName, std::string(sl_gnssro::kUsage),
                             sl_gnssro::kAbi, kKept};
  auto parse = [](std::span<const std::string> rest) { return sl_gnssro::Options::parse(rest); };
  auto dispatch =
      [&](std::string_view word,
          const sl_gnssro::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "cdaac-fetch") return sl_gnssro::cmd_cdaac_fetch(options, endpoints, wait);
    return std::nullopt;
  };
  return cli::run_main(program, argc - 1, argv + 1, parse, dispatch);
}
