// sl_igra2: the start-up words and the dispatch to the subcommands.

#include <cstdio>

#include "commands.hpp"
#include "source_rev.hpp"
#include "table.hpp"

#ifndef SL_IGRA2_ARCHIVE_ORIGIN
#error "SL_IGRA2_ARCHIVE_ORIGIN is a build setting"
#endif

namespace sl_igra2 {
namespace {

// What stays in place when a subcommand's text is lost.
constexpr sl_obs::cli::Kept kKept[] = {{"fetch", sl_obs::cli::kFetchedFilesAndRecord},
                                       {"table", sl_obs::cli::kTableAndRecord}};

// The program's one warning: on standard error at once, and the run goes on.
void warn_on_stderr(std::string_view message) {
  std::string line(kProgramName);
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<Result<std::string>> dispatch(std::string_view word, const Options& options,
                                            const Endpoints& endpoints) {
  if (word == "list") return cmd_list(options, endpoints);
  if (word == "fetch") return cmd_fetch(options, endpoints);
  if (word == "table") return cmd_table(options, warn_on_stderr);
  if (word == "verify") return cmd_verify(options);
  return std::nullopt;
}

}  // namespace
}  // namespace sl_igra2

int main(int argc, char** argv) {
  // The build marker stays referenced from the entry point.
  static_cast<void>(sl_source_rev());
  const sl_igra2::Endpoints endpoints{SL_IGRA2_ARCHIVE_ORIGIN, SL_IGRA2_ARCHIVE_ORIGIN};
  sl_obs::cli::Program startup = sl_igra2::program(endpoints.igra2_archive_origin);
  startup.kept = sl_igra2::kKept;
  return sl_obs::cli::run_main(
      startup, argc, argv,
      [&](std::span<const std::string> rest) {
        return sl_igra2::Options::parse(rest, startup.usage);
      },
      [&](std::string_view word, const sl_igra2::Options& options) {
        return sl_igra2::dispatch(word, options, endpoints);
      });
}
