// sl_wis2: the WIS2 subscriber tool. Start-up words, option parsing and the
// dispatch to its commands.

#include "commands.hpp"
#include "sl_nexrad/web_roots.hpp"

namespace cli = sl_obs::cli;

namespace {

// What stays in place when a subcommand's text is lost.
constexpr cli::Kept kKept[] = {
    {"subscribe", "the archive and its record.json are in place but the record was not printed"},
    {"table", cli::kTableAndRecord}};

}  // namespace

int main(int argc, char** argv) {
  sl_wis2::Settings settings;
  settings.broker_host = SL_WIS2_BROKER_HOST;
  settings.credential = SL_WIS2_CREDENTIAL;
  settings.roots_pem = sl_nexrad::s3::web_roots_pem();
  const cli::Program program{sl_wis2::kProgramName, sl_wis2::usage_text(settings.default_broker()),
                             sl_wis2::kAbi, kKept};
  auto parse = [&](std::span<const std::string> rest) {
    return sl_wis2::Options::parse(rest, program.usage);
  };
  auto dispatch = [&](std::string_view word,
                      const sl_wis2::Options& options) -> std::optional<cli::Result<std::string>> {
    if (word == "dump") return sl_wis2::cmd_dump(options, stdout);
    if (word == "probe") return sl_wis2::cmd_probe(options, settings);
    if (word == "subscribe") return sl_wis2::cmd_subscribe(options, settings);
    if (word == "table") return sl_wis2::cmd_table(options);
    return std::nullopt;
  };
  return cli::run_main(program, argc, argv, parse, dispatch);
}
