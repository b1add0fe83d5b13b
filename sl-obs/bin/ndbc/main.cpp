// sl_ndbc: the NDBC platform tool. Start-up words, option parsing and the
// dispatch to fetch, table and verify.

#include <malloc.h>

#include "commands.hpp"

namespace cli = sl_obs::cli;

namespace {

// What stays in place when a subcommand's text is lost.
constexpr cli::Kept kKept[] = {{"fetch", cli::kFetchedFilesAndRecord},
                               {"table", cli::kTableAndRecord}};

}  // namespace

int main(int argc, char** argv) {
  // Buffers of a quarter mebibyte and more go back to the system when freed.
  // Without a fixed threshold the allocator raises it to the largest block
  // freed, and each thread's arena then keeps the pieces, parts and hourly
  // choices of one file for the next: over many files that is several
  // times the memory one file needs.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  sl_obs::Endpoints endpoints;
  endpoints.ndbc_archive = SL_NDBC_ARCHIVE_BASE;
  const cli::Program program{sl_ndbc::kProgramName, sl_ndbc::usage_text(endpoints.ndbc_archive),
                             sl_ndbc::kAbi, kKept};
  auto parse = [&](std::span<const std::string> rest) {
    return sl_ndbc::Options::parse(rest, program.usage);
  };
  auto dispatch = [&](std::string_view word,
                      const sl_ndbc::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "fetch") return sl_ndbc::cmd_fetch(options, endpoints);
    if (word == "table") return sl_ndbc::cmd_table(options);
    if (word == "verify") return sl_ndbc::cmd_verify(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
