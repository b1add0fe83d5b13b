// sl_amv: the atmospheric motion vector tool. Start-up words, option parsing
// and the dispatch to list, fetch, table and verify; or, called as its own
// contained child, the granule reads of a table run.

#include "commands.hpp"
#include "granule_worker.hpp"

namespace cli = sl_obs::cli;

namespace {

// What stays in place when a subcommand's text is lost.
constexpr cli::Kept kKept[] = {{"fetch", cli::kFetchedFilesOnly}, {"table", cli::kTableAndRecord}};

}  // namespace

int main(int argc, char** argv) {
  // A contained granule reader of a table run: no command, no usage.
  if (sl_store::child::is_child_call(argc, argv)) {
    return sl_store::child::serve(argc, argv, sl_amv::granule_job);
  }
  const sl_store::child::Settings worker = sl_amv::granule_worker("/proc/self/exe");
  sl_obs::Endpoints endpoints;
  endpoints.s3 = sl_nexrad::s3::builtin_s3_endpoint();
  const cli::Program program{sl_amv::kProgramName, std::string(sl_amv::kUsage), sl_amv::kAbi,
                             kKept};
  auto parse = [](std::span<const std::string> rest) { return sl_amv::Options::parse(rest); };
  auto dispatch = [&](std::string_view word,
                      const sl_amv::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "list") return sl_amv::cmd_list(options, endpoints);
    if (word == "fetch") return sl_amv::cmd_fetch(options, endpoints);
    if (word == "table") return sl_amv::cmd_table(options, worker);
    if (word == "verify") return sl_amv::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
