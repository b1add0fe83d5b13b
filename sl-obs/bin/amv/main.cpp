// sl_amv: the atmospheric motion vector tool. Start-up words, option parsing
// and the dispatch to list, fetch, table and verify. The granule reads of a
// table run happen in its contained reader, sl_amv_reader (reader_main.cpp).

#include "commands.hpp"
#include "granule_worker.hpp"
#include "sl_store/reader.hpp"
#include "source_rev.hpp"

namespace cli = sl_obs::cli;

namespace {

// What stays in place when a subcommand's text is lost.
constexpr cli::Kept kKept[] = {{"fetch", cli::kFetchedFilesOnly}, {"table", cli::kTableAndRecord}};

}  // namespace

int main(int argc, char** argv) {
  sl_obs::Endpoints endpoints;
  endpoints.s3 = sl_nexrad::s3::builtin_s3_endpoint();
  const cli::Program program{sl_amv::kProgramName, std::string(sl_amv::kUsage), sl_amv::kAbi,
                             kKept};
  auto parse = [](std::span<const std::string> rest) { return sl_amv::Options::parse(rest); };
  auto dispatch = [&](std::string_view word,
                      const sl_amv::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "list") return sl_amv::cmd_list(options, endpoints);
    if (word == "fetch") return sl_amv::cmd_fetch(options, endpoints);
    if (word == "table") {
      // The granules are read in children of the contained reader of this
      // very build, looked for only by the command that reads them.
      std::expected<std::filesystem::path, std::string> reader =
          sl_store::reader::of_this_build(SL_AMV_READER, SL_HELPER_FROM_BIN, sl_source_rev());
      if (!reader) return sl_nexrad::s3::fail(std::move(reader.error()));
      return sl_amv::cmd_table(options, sl_amv::granule_worker(*reader));
    }
    if (word == "verify") return sl_amv::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
