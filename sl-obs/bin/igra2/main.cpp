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

Result<std::string> run(int argc, const char* const* argv) {
  const Endpoints endpoints{SL_IGRA2_ARCHIVE_ORIGIN, SL_IGRA2_ARCHIVE_ORIGIN};
  const sl_obs::cli::Program startup = program(endpoints.igra2_archive_origin);
  auto args = sl_obs::cli::arguments(argc, argv);
  if (!args) return std::unexpected(args.error());
  return sl_obs::cli::run(
      startup, *args,
      [&](std::span<const std::string> rest) { return Options::parse(rest, startup.usage); },
      [&](std::string_view word, const Options& options) {
        return dispatch(word, options, endpoints);
      });
}

void write_all(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace
}  // namespace sl_igra2

int main(int argc, char** argv) {
  // The build marker stays referenced from the entry point.
  static_cast<void>(sl_source_rev());
  sl_obs::cli::Outcome outcome =
      sl_obs::cli::outcome(sl_igra2::kProgramName, sl_igra2::run(argc, argv));
  sl_igra2::write_all(stdout, outcome.out);
  sl_igra2::write_all(stderr, outcome.err);
  return outcome.status;
}
