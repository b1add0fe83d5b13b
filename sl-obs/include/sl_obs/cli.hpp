#pragma once
// The command line of the five acquisition tools: the start-up words, one
// option record per program filled from a table of declared options, the
// usage errors, and the outcome main writes out.
//
// A program declares its options as a table of `OptionSpec` beside its usage
// text; `run` answers the start-up words, parses every argument after the
// subcommand word into the record and then hands the word to the program's
// dispatch.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/cleanup.hpp"
#include "sl_store/output.hpp"

namespace sl_obs::cli {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::Result;

/// Success or the first error of a step that yields nothing.
using Status = std::expected<void, Error>;

/// The version every program reports.
inline constexpr std::string_view kVersion = "0.1.0";

/// What a subcommand leaves in place when its text is lost: the words
/// that say so after the reason.
struct Kept {
  std::string_view word;  ///< the subcommand
  std::string_view kept;
};

/// The words of a fetch command whose files are in place and whose fetch
/// record exists only in its text.
inline constexpr std::string_view kFetchedFilesOnly =
    "the fetched files are in place but the fetch record was not written";
/// The words of a fetch command that also writes its record to fetch.json.
inline constexpr std::string_view kFetchedFilesAndRecord =
    "the fetched files and fetch.json are in place but the fetch record was not printed";
/// The words of a table command, whose pair is placed before the record is
/// printed.
inline constexpr std::string_view kTableAndRecord =
    "the table and its record are in place but the record was not printed";

/// The fixed start-up texts of one program.
struct Program {
  std::string_view name;  ///< "sl_igra2": the version line and the error prefix
  std::string usage;      ///< the usage text, ending in a line feed
  std::string_view abi;   ///< the --abi line, ending in a line feed
  /// The subcommands that leave files in place, with their words.
  std::span<const Kept> kept = {};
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

/// A string literal as a template argument, for the texts of the generic
/// setters below: set_count<&Options::limit, "--limit expects a count, got ">.
template <std::size_t N>
struct Literal {
  char chars[N]{};
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

namespace detail {
template <class Member>
struct OwnerOf;
template <class Owner, class Value>
struct OwnerOf<Value Owner::*> {
  using type = Owner;
};
/// The option record a pointer to one of its fields belongs to.
template <auto Field>
using Owner = typename OwnerOf<decltype(Field)>::type;
}  // namespace detail

/// Stores the value unchanged into an optional text or path field; a
/// repeated option replaces the earlier value.
template <auto Field>
Status set_text(detail::Owner<Field>& options, std::string_view value) {
  (options.*Field).emplace(value);
  return {};
}

/// Sets a switch's field to true.
template <auto Field>
Status set_flag(detail::Owner<Field>& options, std::string_view) {
  options.*Field = true;
  return {};
}

/// Appends the items of split_list(value) to a list field, so a repeated
/// option adds to the list.
template <auto Field>
Status append_list(detail::Owner<Field>& options, std::string_view value) {
  for (std::string& item : split_list(value)) (options.*Field).push_back(std::move(item));
  return {};
}

/// Stores count(value, Complaint); its error ends the parse.
template <auto Field, Literal Complaint>
Status set_count(detail::Owner<Field>& options, std::string_view value) {
  Result<std::uint64_t> n = count(value, Complaint.view());
  if (!n) return std::unexpected(n.error());
  options.*Field = *n;
  return {};
}

/// As set_count, and a zero count fails with the text `Zero`.
template <auto Field, Literal Complaint, Literal Zero>
Status set_positive_count(detail::Owner<Field>& options, std::string_view value) {
  Result<std::uint64_t> n = count(value, Complaint.view());
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return sl_nexrad::s3::fail(std::string(Zero.view()));
  options.*Field = *n;
  return {};
}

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

/// How the output text is handed over.
struct Delivery {
  /// The stream is closed after the text (the process's standard output,
  /// at the end of main), so that a failure the close reports counts.
  bool close = false;
  /// What a command leaves in place although its text was lost, told after
  /// the reason; empty for a command whose text is all it makes.
  std::string_view kept;
  /// The program's usage text: an error that ends with it after a blank
  /// line keeps its lines; every other error is one line.
  std::string_view usage;
};

/// The words of `word` among a program's kept subcommands, or empty.
std::string_view kept_without_output(std::span<const Kept> kept, std::string_view word);

/// Writes the result as outcome() says, the text to `out` and an error to
/// `err`, each stream flushed; returns the status. The text counts as
/// written only once it is flushed (and, as `delivery` asks, closed) without
/// a failure; else the run fails with "standard output: {reason}" and, for a
/// command that leaves files, "; " and `delivery.kept`. An error's
/// sentence is one line: its control characters (a path's line feed, an
/// escape) are spelled out as quoted texts spell them; only the usage text
/// after a blank line that a usage error ends with, or the record after a
/// line feed that a verify mismatch shows, keeps lines of its own.
int finish(std::string_view name, const Result<std::string>& result, std::FILE* out, std::FILE* err,
           const Delivery& delivery = {});

/// Writes "{name}: out of memory" and a line feed to `err` without
/// allocating; returns status 1.
int out_of_memory(std::string_view name, std::FILE* err);

/// The tail of every program's `main`: `body` (Result<string>()) runs and
/// its result is written by finish() as `delivery` says (which `body` may
/// fill in as it learns the subcommand). An allocation that fails anywhere
/// in `body` ends the run with out_of_memory() instead of an uncaught
/// exception.
template <class Body>
int finish_guarded(std::string_view name, Body&& body, std::FILE* out, std::FILE* err,
                   const Delivery& delivery = {}) {
  try {
    Result<std::string> result = body();
    return finish(name, result, out, err, delivery);
  } catch (const std::bad_alloc&) {
    return out_of_memory(name, err);
  }
}

/// A whole `main` of an acquisition tool: the signal dispositions of
/// sl_store::cleanup installed (a file-size limit is a write error; SIGINT,
/// SIGTERM and SIGHUP remove the run's temporaries before the program
/// ends), the arguments read, then run() with `parse` and `dispatch`,
/// written to standard output and standard error by finish_guarded(),
/// standard output closed and checked; returns the exit status.
template <class Parse, class Dispatch>
int run_main(const Program& program, int argc, const char* const* argv, Parse&& parse,
             Dispatch&& dispatch) {
  sl_store::output::hold_standard_descriptors();
  sl_store::cleanup::install_signal_handlers();
  Delivery delivery{.close = true, .kept = {}, .usage = program.usage};
  return finish_guarded(
      program.name,
      [&]() -> Result<std::string> {
        Result<std::vector<std::string>> args = arguments(argc, argv);
        if (!args) return std::unexpected(args.error());
        if (!args->empty()) delivery.kept = kept_without_output(program.kept, args->front());
        return run(program, *args, parse, dispatch);
      },
      stdout, stderr, delivery);
}

}  // namespace sl_obs::cli
