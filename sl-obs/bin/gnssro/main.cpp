// sl_gnssro: the GNSS radio-occultation tool. Start-up words, option parsing
// and the dispatch to cdaac-fetch, list, fetch, table and verify.

#include <cstdio>

#include "commands.hpp"
#include "sl_store/child.hpp"
#include "table.hpp"
#include "worker.hpp"

namespace cli = sl_obs::cli;

namespace {

// What stays in place when a subcommand's text is lost.
constexpr cli::Kept kKept[] = {{"cdaac-fetch", cli::kFetchedFilesOnly},
                               {"fetch", cli::kFetchedFilesOnly},
                               {"table", cli::kTableAndRecord}};

// A line the run gives while it goes on (a wait for another run): on
// standard error at once.
void notice_on_stderr(std::string_view message) {
  std::string line(sl_gnssro::kProgramName);
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A contained child of a table run: it reads netCDF-4 files and answers
  // its parent, and is no command.
  if (sl_store::child::is_child_call(argc, argv)) {
    return sl_store::child::serve(argc, argv, sl_gnssro::worker_job);
  }
  sl_obs::Endpoints endpoints;
  endpoints.s3 = sl_nexrad::s3::builtin_s3_endpoint();
  endpoints.cdaac_base = SL_CDAAC_BASE;
  const cli::Program program{sl_gnssro::kProgramName, std::string(sl_gnssro::kUsage),
                             sl_gnssro::kAbi, kKept};
  auto parse = [](std::span<const std::string> rest) { return sl_gnssro::Options::parse(rest); };
  auto dispatch =
      [&](std::string_view word,
          const sl_gnssro::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "cdaac-fetch") {
      return sl_gnssro::cmd_cdaac_fetch(options, endpoints, {.notice = notice_on_stderr});
    }
    if (word == "list") return sl_gnssro::cmd_list(options, endpoints);
    if (word == "fetch") return sl_gnssro::cmd_fetch(options, endpoints);
    if (word == "table") {
      return sl_gnssro::cmd_table(options, sl_gnssro::worker_settings("/proc/self/exe"));
    }
    if (word == "verify") return sl_gnssro::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
