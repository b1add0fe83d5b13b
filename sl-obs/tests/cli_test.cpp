/*
 * Runs the command-line helpers from raw arguments to exit status and compares values and error
 * texts word for word. Two option records, one with setters written here and one with the
 * library's generic setters, pass through the same table-driven parser. The later tests follow a
 * finished result or a failure into the output stage, which turns it into a status, a text for
 * standard output and a single prefixed message for standard error. Temporary files stand in for
 * the streams there, so what was written can be read back and compared.
 */
#include "sl_obs/cli.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace cli = sl_obs::cli;

namespace {

// A small program of its own: a text, a switch, a validated count and a
// repeatable list, declared the way every tool declares its options.
struct Opts {
  // An empty optional means the option was not given, which differs from an empty text; run prints
  // "-" for it.
  std::optional<std::string> name;
  bool quiet = false;
  std::optional<std::uint64_t> seconds;
  std::vector<std::string> items;
};

// Emplacing replaces an earlier value, so the last --name on the line wins.
cli::Status set_name(Opts& o, std::string_view v) {
  o.name.emplace(v);
  return {};
}
// The value is ignored because the table marks --quiet as a switch, which takes no argument.
cli::Status set_quiet(Opts& o, std::string_view) {
  o.quiet = true;
  return {};
}
// The count helper builds the whole error from this prefix and the quoted text, so "x" yields
// --seconds expects a count, got "x". On failure the field keeps its former value.
cli::Status set_seconds(Opts& o, std::string_view v) {
  auto n = cli::count(v, "--seconds expects a count, got ");
  if (!n) return std::unexpected(n.error());
  o.seconds = *n;
  return {};
}
cli::Status add_items(Opts& o, std::string_view v) {
  // The list is a temporary that lives until the loop ends, so its pieces can be moved out. They
  // are appended, so a repeated --items adds to the list instead of replacing it.
  for (std::string& item : cli::split_list(v)) o.items.push_back(std::move(item));
  return {};
}

// The flag in the middle is true for a switch. With false, the parser consumes the next argument
// as the value and fails with "needs a value" when there is none.
constexpr std::array<cli::OptionSpec<Opts>, 4> kTable{{
    {"--name", false, set_name},
    {"--quiet", true, set_quiet},
    {"--seconds", false, set_seconds},
    {"--items", false, add_items},
}};

const std::string kUsage = "usage: demo <go>\n";

// The record owns its strings, so it stays valid after args is destroyed on return.
cli::Result<Opts> parse(std::vector<std::string> args) {
  return cli::parse_options<Opts>(args, kTable, kUsage);
}

// Wires the demo program together: the first callback parses everything after the subcommand, and
// the second receives the word with the parsed options.
cli::Result<std::string> run(std::vector<std::string> args) {
  cli::Program program{"demo", kUsage, "a\tb\n"};
  return cli::run(
      program, args,
      [](std::span<const std::string> rest) {
        return parse({rest.begin(), rest.end()});
      },
      [](std::string_view word, const Opts& o) -> std::optional<cli::Result<std::string>> {
        // An empty optional says the word is unknown, which run reports with the usage text. That
        // is a different answer from a known command whose own result is an error.
        if (word != "go") return std::nullopt;
        return o.name.value_or("-") + "\n";
      });
}

}  // namespace

TEST(ParseOptions, StoresReplacesAppendsAndTakesAnyNextArgument) {
  // The second --name swallows "--seconds" as its value, so "a" is replaced and the seconds field
  // stays unset.
  auto o = parse(
      {"--name", "a", "--items", " x, ,y ", "--quiet", "--name", "--seconds", "--items", "z"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->name, "--seconds");  // the next argument is a value whatever it looks like
  EXPECT_TRUE(o->quiet);
  EXPECT_FALSE(o->seconds);
  EXPECT_EQ(o->items, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ParseOptions, FirstFailureWins) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Parsing stops at the first problem: after the bad "-1", --bogus is never reported, and with
  // --bogus in front the bad count is never looked at. An option is matched as a whole argument,
  // so "--name=a" is unknown and not split at the equals sign.
  const std::vector<Case> cases = {
      {{"--name"}, "--name needs a value"},
      {{"--quiet", "--seconds"}, "--seconds needs a value"},
      {{"--seconds", "-1", "--bogus"}, "--seconds expects a count, got \"-1\""},
      {{"--bogus", "--seconds", "x"}, "unknown option \"--bogus\"\n\nusage: demo <go>\n"},
      {{"--help"}, "unknown option \"--help\"\n\nusage: demo <go>\n"},
      {{"--name=a"}, "unknown option \"--name=a\"\n\nusage: demo <go>\n"},
      {{""}, "unknown option \"\"\n\nusage: demo <go>\n"},
  };
  for (const Case& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.error().message, c.message);
  }
}

TEST(Run, StartupWordsCountOnlyFirst) {
  struct Case {
    std::vector<std::string> args;
    // When this is empty the run must fail and err holds the expected message.
    std::optional<std::string> out;
    std::string err;
  };
  // Help, version and ABI words act only in first place and ignore what follows, so "--help go"
  // prints the usage while "go --help" fails as an unknown option. No arguments at all also print
  // the usage as a success.
  const std::vector<Case> cases = {
      {{}, kUsage, ""},
      {{"help", "--bogus"}, kUsage, ""},
      {{"-h"}, kUsage, ""},
      {{"--help", "go"}, kUsage, ""},
      {{"-V", "--bogus"}, "demo 0.1.0\n", ""},
      {{"--version"}, "demo 0.1.0\n", ""},
      {{"--abi", "x"}, "a\tb\n", ""},
      {{"go", "--name", "n"}, "n\n", ""},
      {{"go", "--help"}, std::nullopt, "unknown option \"--help\"\n\nusage: demo <go>\n"},
      {{"GO"}, std::nullopt, "unknown subcommand \"GO\"\n\nusage: demo <go>\n"},
      // options are parsed before the word is looked up
      {{"nope", "--seconds", "x"}, std::nullopt, "--seconds expects a count, got \"x\""},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

// 18446744073709551615 is 2^64 - 1, the largest value that fits. One more overflows and gets the
// same complaint as malformed text, instead of wrapping to 0.
TEST(Count, OptionalPlusThenDigitsWithin64Bits) {
  const char* complaint = "--n expects a count, got ";
  EXPECT_EQ(cli::count("+3", complaint).value(), 3u);
  EXPECT_EQ(cli::count("0", complaint).value(), 0u);
  EXPECT_EQ(cli::count("18446744073709551615", complaint).value(), UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-3", " 3", "3x", "1e3", "18446744073709551616"}) {
    auto n = cli::count(bad, complaint);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().message, std::string(complaint) + "\"" + bad + "\"");
  }
}

TEST(SplitList, TrimsUnicodeWhiteSpaceAndDropsEmptyPieces) {
  // The bytes C2 A0 are a no-break space in UTF-8, so the second piece trims to nothing and is
  // dropped like the empty ones at the end.
  EXPECT_EQ(cli::split_list(" a ,\xC2\xA0,b\t,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cli::split_list(",,"), std::vector<std::string>{});
  // Duplicates are kept, since the splitter does not treat the list as a set.
  EXPECT_EQ(cli::split_list("a,a"), (std::vector<std::string>{"a", "a"}));
}

// Only ASCII letters change case; the two bytes of a non-ASCII letter pass through untouched and
// do not count as alphanumeric.
TEST(AsciiHelpers, UpperAndAlnum) {
  EXPECT_EQ(cli::ascii_upper("usm0a-\xC3\xA9z"), "USM0A-\xC3\xA9Z");
  EXPECT_TRUE(cli::ascii_alnum("USM00070026"));
  EXPECT_FALSE(cli::ascii_alnum("USM-1"));
  EXPECT_FALSE(cli::ascii_alnum("\xC3\x89"));
}

// The program name is left out of the result but still counts as argument 0 in messages, so the
// bad byte at index 2 is "argument 2". The --help before it does not hide the error.
TEST(Arguments, RefusesNonUtf8BeforeAnythingElse) {
  const char* good[] = {"prog", "list", "--out", "d\xC3\xA9"};
  EXPECT_EQ(cli::arguments(4, good).value(),
            (std::vector<std::string>{"list", "--out", "d\xC3\xA9"}));
  const char* bad[] = {"prog", "--help", "\xFF"};
  EXPECT_EQ(cli::arguments(3, bad).error().message,
            "argument 2 is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Outcome, TextToStdoutErrorWithPrefix) {
  cli::Outcome ok = cli::outcome("sl_x", std::string("{}\n"));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{}\n");
  EXPECT_EQ(ok.err, "");
  cli::Outcome bad = cli::outcome("sl_x", std::unexpected(sl_nexrad::s3::boxed_error("boom")));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "sl_x: boom\n");
}

namespace {

// The same kind of record, declared with the generic setters only.
struct Generic {
  std::optional<std::string> name;
  bool quiet = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> pause_ms;
  std::vector<std::string> items;
};

// The member pointers and message texts are template arguments, so the setters carry no state and
// fit the same constexpr table as handwritten functions. The positive count takes two texts, one
// for malformed input and one for zero.
constexpr std::array<cli::OptionSpec<Generic>, 5> kGenericTable{{
    {"--name", false, cli::set_text<&Generic::name>},
    {"--quiet", true, cli::set_flag<&Generic::quiet>},
    {"--limit", false,
     cli::set_positive_count<&Generic::limit, "--limit expects a count, got ",
                             "--limit must be positive">},
    {"--pause-ms", false,
     cli::set_count<&Generic::pause_ms, "--pause-ms expects milliseconds, got ">},
    {"--items", false, cli::append_list<&Generic::items>},
}};

cli::Result<Generic> parse_generic(std::vector<std::string> args) {
  return cli::parse_options<Generic>(args, kGenericTable, kUsage);
}

// What a stream received, read back from its temporary file.
std::string contents(std::FILE* f) {
  // A stream that was just written needs a flush or a repositioning before it can be read, and the
  // rewind makes the reading start at the first byte. The caller still owns the stream and closes
  // it.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[256];
  // Appending by length keeps NUL bytes; the loop ends when a read returns nothing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

struct Written {
  int status;
  std::string out;
  std::string err;
};

// Passes the body uncalled, so that anything it throws is raised inside finish_guarded and not
// here.
template <class Body>
Written guarded(Body body) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = cli::finish_guarded("sl_x", body, out, err);
  Written w{status, contents(out), contents(err)};
  // A tmpfile is deleted when closed, so both streams are read before this point.
  std::fclose(out);
  std::fclose(err);
  return w;
}

}  // namespace

TEST(GenericSetters, StoreReplaceSwitchCountAndAppend) {
  auto o = parse_generic({"--name", "a", "--items", "x,,y", "--name", "b", "--quiet", "--limit",
                          "+7", "--pause-ms", "0", "--items", " z "});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->name, "b");
  EXPECT_TRUE(o->quiet);
  EXPECT_EQ(o->limit, 7u);
  EXPECT_EQ(o->pause_ms, 0u);
  EXPECT_EQ(o->items, (std::vector<std::string>{"x", "y", "z"}));
}

// The text is parsed before the sign of the value matters: "-1" fails as a malformed count, while
// "0" parses and only then fails as not positive. --pause-ms uses the plain count, which accepts
// 0.
TEST(GenericSetters, CountTexts) {
  EXPECT_EQ(parse_generic({"--limit", "0"}).error().message, "--limit must be positive");
  EXPECT_EQ(parse_generic({"--limit", "-1"}).error().message,
            "--limit expects a count, got \"-1\"");
  EXPECT_EQ(parse_generic({"--pause-ms", "1.5"}).error().message,
            "--pause-ms expects milliseconds, got \"1.5\"");
}

TEST(FinishGuarded, WritesTheTextOrTheErrorLine) {
  const Written ok = guarded([] { return cli::Result<std::string>("{}\n"); });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{}\n");
  EXPECT_EQ(ok.err, "");
  const Written bad = guarded(
      [] { return cli::Result<std::string>(std::unexpected(sl_nexrad::s3::boxed_error("boom"))); });
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "sl_x: boom\n");
}

TEST(FinishGuarded, AFailedAllocationIsOneLine) {
  // The exception must not escape: it becomes status 1 and a fixed message, with nothing on
  // standard output.
  const Written w = guarded([]() -> cli::Result<std::string> { throw std::bad_alloc(); });
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "sl_x: out of memory\n");
}

// Opening /dev/full succeeds and writing to it fails with ENOSPC, error 28 on Linux. Three bytes
// fit in the stdio buffer, so the failure shows only when the stream is flushed or closed, and
// finish has to check that step too.
TEST(Finish, ATextThatCannotBeWrittenIsAFailureSayingWhatStays) {
  struct Case {
    const char* name;
    cli::Delivery delivery;
    std::string err;
  };
  const std::string full = "sl_x: standard output: No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {"a command that makes nothing else", {}, full + "\n"},
      {"closed at the end", {.close = true, .kept = {}, .usage = {}}, full + "\n"},
      {"a fetch",
       {.close = true, .kept = "the fetched files are in place", .usage = {}},
       full + "; the fetched files are in place\n"},
  };
  for (const Case& c : cases) {
    std::FILE* out = std::fopen("/dev/full", "w");
    ASSERT_NE(out, nullptr);
    std::FILE* err = std::tmpfile();
    const int status = cli::finish("sl_x", cli::Result<std::string>("{}\n"), out, err, c.delivery);
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(contents(err), c.err) << c.name;
    // With close set, finish has already closed the stream, and closing it a second time would be
    // undefined behaviour.
    if (!c.delivery.close) std::fclose(out);
    std::fclose(err);
  }
}

namespace {

// A failure is one line whatever its paths hold; a usage error keeps the
// usage text after its blank line.
TEST(Finish, AFailureIsOneLine) {
  constexpr std::string_view kUsageText = "usage: sl_x COMMAND\n  list\n";
  struct Case {
    std::string message;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"cannot open bad\nname.nc: No such file", "sl_x: cannot open bad\\nname.nc: No such file\n"},
      {"x\x1b[2Jy\tz\r: gone", "sl_x: x\\u{1b}[2Jy\\tz\\r: gone\n"},
      {"unknown option \"--q\"\n\n" + std::string(kUsageText),
       "sl_x: unknown option \"--q\"\n\n" + std::string(kUsageText) + "\n"},
      {"a\n\nb", "sl_x: a\\n\\nb\n"},
      {"bad\tname: table digest mismatch:\n{\n  \"path\": \"x\"\n}\n",
       "sl_x: bad\\tname: table digest mismatch:\n{\n  \"path\": \"x\"\n}\n\n"},
  };
  for (const Case& c : cases) {
    std::FILE* err = std::tmpfile();
    const int status = cli::finish("sl_x", sl_nexrad::s3::fail(c.message), stdout, err,
                                   {.close = false, .kept = {}, .usage = kUsageText});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(contents(err), c.err) << c.message;
    std::fclose(err);
  }
}

}  // namespace
