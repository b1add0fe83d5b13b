#pragma once
// The command line of the five acquisition tools: the start-up words, one
// option record per program filled from a table of declared options, the
// usage errors, and the outcome main writes out.
//
// A program declares its options as a table of `OptionSpec` beside its usage
// text; `run` answers the start-up words, parses every argument after the
// subcommand word into the record and then hands the word to the program's
// dispatch.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_obs::cli {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::Result;

/// Success or the first error of a step that yields nothing.
using Status = std::expected<void, Error>;

/// The version every program reports.
inline constexpr std::string_view kVersion = "0.1.0";

/// The fixed start-up texts of one program.
struct Program {
  std::string_view name;  ///< "sl_igra2": the version line and the error prefix
  std::string usage;      ///< the usage text, ending in a line feed
  std::string_view abi;   ///< the --abi line, ending in a line feed
};

/// One declared option. A switch takes no value and is applied with an
/// empty one; every other option takes the next argument, whatever it is.
template <class Options>
struct OptionSpec {
  std::string_view name;
  bool is_switch = false;
  /// Validates the value and stores it; its error ends the parse.
  Status (*apply)(Options& options, std::string_view value) = nullptr;
};

/// The arguments after the program's own name. An argument that is not
/// UTF-8 is refused before anything else: "argument {} is not UTF-8: {}"
/// with its 1-based position and the UTF-8 fault.
Result<std::vector<std::string>> arguments(int argc, const char* const* argv);

/// "{name} 0.1.0" and a line feed.
std::string version_line(std::string_view name);

/// The usage, version or --abi text when the first argument (or its
/// absence) asks for one; nothing when the first argument is a subcommand.
std::optional<std::string> startup_text(const Program& program, std::span<const std::string> args);

/// "unknown option {:?}", a blank line and the usage text.
Error unknown_option(std::string_view word, std::string_view usage);
/// "unknown subcommand {:?}", a blank line and the usage text.
Error unknown_subcommand(std::string_view word, std::string_view usage);
/// "{} needs a value" with the option's name.
Error needs_value(std::string_view name);

/// An unsigned decimal count: an optional "+", then digits only, within 64
/// bits. Else the error `complaint` followed by the value quoted, as in
/// count(v, "--limit expects a count, got ").
Result<std::uint64_t> count(std::string_view value, std::string_view complaint);

/// The value split at every comma, each piece trimmed of Unicode white
/// space, empty pieces dropped; order and repeats kept.
std::vector<std::string> split_list(std::string_view value);

/// The text with a-z turned into A-Z, every other byte unchanged.
using sl_nexrad::text::ascii_upper;

/// Whether the text is made of ASCII letters and digits only (true when empty).
bool ascii_alnum(std::string_view text);

/// Parses `args` (the arguments after the subcommand word) into a record,
/// walking them once from the first: each must be a declared option name,
/// spelled exactly; a value-taking option takes the next argument. The
/// first failure is returned: unknown_option, needs_value or the option's own.
template <class Options>
Result<Options> parse_options(std::span<const std::string> args,
                              std::span<const OptionSpec<Options>> table, std::string_view usage) {
  Options options{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OptionSpec<Options>* spec = nullptr;
    for (const OptionSpec<Options>& candidate : table) {
      if (candidate.name == args[i]) spec = &candidate;
    }
    if (spec == nullptr) return std::unexpected(unknown_option(args[i], usage));
    std::string_view value;
    if (!spec->is_switch) {
      if (i + 1 >= args.size()) return std::unexpected(needs_value(spec->name));
      value = args[++i];
    }
    if (Status applied = spec->apply(options, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return options;
}

/// The start-up rules of the acquisition tools: a start-up word answers with
/// its text; otherwise every argument after the first is parsed with `parse`
/// (Result<Options>(span args)) before `dispatch` (optional<Result<string>>
/// (word, const Options&)) sees the subcommand word. A dispatch that knows
/// no such word returns nothing, which is the unknown_subcommand error.
template <class Parse, class Dispatch>
Result<std::string> run(const Program& program, std::span<const std::string> args, Parse&& parse,
                        Dispatch&& dispatch) {
  if (std::optional<std::string> text = startup_text(program, args)) return *text;
  auto options = parse(args.subspan(1));
  if (!options) return std::unexpected(options.error());
  std::optional<Result<std::string>> result = dispatch(std::string_view(args[0]), *options);
  if (!result) return std::unexpected(unknown_subcommand(args[0], program.usage));
  return std::move(*result);
}

/// What main writes and returns for a result.
struct Outcome {
  int status = 0;
  std::string out;  ///< for standard output, unchanged
  std::string err;  ///< for standard error: "{name}: {message}" and a line feed
};

/// A text is printed unchanged with status 0; an error as "{name}: {message}"
/// and a line feed on standard error with status 1.
Outcome outcome(std::string_view name, const Result<std::string>& result);

}  // namespace sl_obs::cli
