// sl_gnssro: the GNSS radio-occultation tool. Start-up words, option parsing
// and the dispatch to cdaac-fetch, list, fetch, table and verify. The
// netCDF reading of table runs happens in its contained reader,
// sl_gnssro_reader (reader_main.cpp).

#include <cstdio>

#include "commands.hpp"
#include "sl_store/reader.hpp"
#include "source_rev.hpp"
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
      // The netCDF inputs are read in children of the contained reader of
      // this very build, looked for only by the command that reads them.
      std::expected<std::filesystem::path, std::string> reader =
          sl_store::reader::of_this_build(SL_GNSSRO_READER, SL_HELPER_FROM_BIN, sl_source_rev());
      if (!reader) return sl_nexrad::s3::fail(std::move(reader.error()));
      return sl_gnssro::cmd_table(options, sl_gnssro::worker_settings(*reader));
    }
    if (word == "verify") return sl_gnssro::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
