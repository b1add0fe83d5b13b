/*
 * Turns the words after the subcommand into one option record and derives the values the commands
 * work from. Parsing walks a table that pairs each option name with a setter, and the setters
 * written here store a value only once it has passed its check. Dates stay as text until days() or
 * window_bound() reads them, so a malformed date is reported only by a command that uses it.
 * Whatever goes into an archive path or URL as a mission or center passes through token() first.
 */
#include "options.hpp"

#include <array>
#include <cmath>

#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"

namespace sl_gnssro {

namespace cli = sl_obs::cli;
namespace text = sl_nexrad::text;
using cli::Status;
using sl_nexrad::s3::fail;

// The defaults quoted here are plain text. The table command applies 200, 0 and 30000 in its
// check_options, and missions() holds the default list, so a changed default has to be changed in
// both places.
const std::string_view kUsage =
    R"(usage: sl_gnssro <cdaac-fetch|list|fetch|table|verify> [OPTIONS]
       sl_gnssro --version | --help | --abi

  cdaac-fetch  download the CDAAC near-real-time daily atmPrf tarballs of a day range
  table        decode occultation files (--files, the AWS layout) or the CDAAC daily
               tarballs (--tarballs) into a `nimbo-obs.table.v2` CSV
  list         report the AWS archive files a (mission, center, day range) resolves to
  fetch        download them into the cache with a sha256 per file
  verify       re-hash a table against the record written beside it

cdaac-fetch options
  --start DATE          first day, 2026-09-01 or 2026-09-01T00:00:00Z
  --end DATE            last day (inclusive)
  --cache DIR           where the tarballs land (<cache>/cdaac/<mission>/)
  --missions LIST       comma-separated (default cosmic2,paz,kompsat5)

acquisition options (list, fetch: the AWS archive)
  --mission NAME        cosmic2 (default), metop, planetiq, paz, kompsat5, ...
  --center NAME         ucar (default), romsaf, jpl
  --start DATE / --end DATE / --cache DIR / --limit N

table options
  --tarballs LIST       CDAAC daily tarballs, comma-separated (or repeat --tarballs)
  --files LIST          AWS occultation files, comma-separated (or repeat --files)
  --start T --end T     with --tarballs: keep the occultations inside [start, end]
  --out FILE.csv        the table; a .json record is written beside it
  --level-step-m M      vertical spacing of the rows (default 200)
  --min-altitude-m M    lowest row (default 0)
  --max-altitude-m M    highest row (default 30000)
  --fetch-record FILE   the fetch record, so each row carries the object's
                        Last-Modified (published) and fetched_at (received)

verify options
  --file FILE.csv --record FILE.json
)";

namespace {

// The field is a template argument, so one body serves --mission and --center. On a failure the
// field keeps what it held before.
template <auto Field>
Status set_token(Options& o, std::string_view v, std::string_view option) {
  auto t = token(v, option);
  if (!t) return std::unexpected(t.error());
  o.*Field = std::move(*t);
  return {};
}

Status set_mission(Options& o, std::string_view v) {
  return set_token<&Options::mission>(o, v, "--mission");
}

Status set_center(Options& o, std::string_view v) {
  return set_token<&Options::center>(o, v, "--center");
}

// Every item goes through the token rule, empty ones included, so "a,,b"
// is refused on its empty item; the list replaces an earlier one.
Status set_missions(Options& o, std::string_view v) {
  // The list is built aside and moved in at the end, so a bad item leaves an earlier --missions
  // value untouched.
  std::vector<std::string> list;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = v.find(',', from);
    // For "cosmic2,paz" the first comma is at 7, giving "cosmic2"; the search resumes at 8, finds
    // no comma, and "paz" is the last item. A trailing comma, as in "paz,", leaves from equal to
    // the length, which substr accepts, and the empty item is then refused.
    const std::string_view item =
        v.substr(from, comma == std::string_view::npos ? v.npos : comma - from);
    auto t = token(item, "--missions");
    if (!t) return std::unexpected(t.error());
    list.push_back(std::move(*t));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  o.mission_list = std::move(list);
  return {};
}

// Infinity needs its own check here: it would pass the "greater than 0" test of the level step.
// The option name is passed in so that the message says which value was wrong.
Result<double> finite_number(std::string_view v, std::string_view option) {
  auto n = text::parse_f64(v);
  if (!n) {
    return fail(std::string(option) + " expects a number, got " + text::quoted(v));
  }
  if (!std::isfinite(*n)) return fail(std::string(option) + " must be finite");
  return *n;
}

Status set_level_step(Options& o, std::string_view v) {
  auto n = finite_number(v, "--level-step-m");
  if (!n) return std::unexpected(n.error());
  // Zero is refused along with negatives, because the step is what carries the walk from the
  // lowest row to the highest.
  if (!(*n > 0)) return fail("--level-step-m must be positive");
  o.level_step_m = *n;
  return {};
}

// Negative altitudes are accepted. The order of the two bounds is not checked here, since either
// option may come first or be absent; check_options compares them once the defaults are filled in.
template <auto Field>
Status set_altitude(Options& o, std::string_view v, std::string_view option) {
  auto n = finite_number(v, option);
  if (!n) return std::unexpected(n.error());
  o.*Field = *n;
  return {};
}

Status set_min_altitude(Options& o, std::string_view v) {
  return set_altitude<&Options::min_altitude_m>(o, v, "--min-altitude-m");
}

Status set_max_altitude(Options& o, std::string_view v) {
  return set_altitude<&Options::max_altitude_m>(o, v, "--max-altitude-m");
}

// One table serves every subcommand and the parser is not told which one runs, so an option the
// subcommand has no use for is still accepted and checked. The array size has to follow the
// entries: a larger number would leave empty specs at the end.
constexpr std::array<cli::OptionSpec<Options>, 16> kOptions{{
    {"--start", false, cli::set_text<&Options::start>},
    {"--end", false, cli::set_text<&Options::end>},
    {"--cache", false, cli::set_text<&Options::cache>},
    {"--limit", false, cli::set_count<&Options::limit, "--limit expects a count, got ">},
    {"--files", false, cli::append_list<&Options::files>},
    {"--tarballs", false, cli::append_list<&Options::tarballs>},
    {"--out", false, cli::set_text<&Options::out>},
    {"--file", false, cli::set_text<&Options::file>},
    {"--record", false, cli::set_text<&Options::record>},
    {"--fetch-record", false, cli::set_text<&Options::fetch_record>},
    {"--mission", false, set_mission},
    {"--center", false, set_center},
    {"--missions", false, set_missions},
    {"--level-step-m", false, set_level_step},
    {"--min-altitude-m", false, set_min_altitude},
    {"--max-altitude-m", false, set_max_altitude},
}};

// Exactly four, two and two digits with dashes between them.
std::optional<Day> bare_date(std::string_view s) {
  // The length test comes first because the two index reads, and those in number(), rely on ten
  // characters being there.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Signs and blanks fail as non-digits, and with at most four digits the sum cannot overflow.
  auto number = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4);
  auto m = number(5, 2);
  auto d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  // Building the date checks nothing: 2026-02-30 gets this far and is refused by ok() below.
  const Day day{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                std::chrono::day(*d)};
  // Only dates whose midnight is an instant the time helpers can hold.
  if (!day.ok() || !sl_nexrad::s3::civil_utc(static_cast<int>(*y), *m, *d)) return std::nullopt;
  return day;
}

// A bare date, or else the date of the instant parse_time reads.
Result<Day> day_of(const std::string& value) {
  // A failed bare_date is not an error yet. "2026-13-01" goes on to parse_time, and it is that
  // function's message the user sees.
  if (auto day = bare_date(text::trim(value))) return *day;
  auto instant = sl_nexrad::s3::parse_time(value);
  if (!instant) return std::unexpected(instant.error());
  // floor, unlike a plain cast, rounds towards the earlier day, so instants before 1970 also land
  // on their own date. 2026-09-01T23:59:59Z gives 2026-09-01.
  return Day{std::chrono::floor<std::chrono::days>(*instant)};
}

}  // namespace

Result<Options> Options::parse(std::span<const std::string> args) {
  return cli::parse_options<Options>(args, kOptions, kUsage);
}

// Each letter is lowered before it is tested, so " COSMIC2 " becomes "cosmic2". Dots, slashes,
// inner blanks and non-ASCII bytes are refused, so a token cannot add a path segment to the URL or
// directory it is put into.
Result<std::string> token(std::string_view value, std::string_view option) {
  std::string word(text::trim(value));
  bool usable = !word.empty();
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    usable = usable && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }
  if (!usable) {
    return fail(std::string(option) + " expects letters and digits, got " + text::quoted(value) +
                "; it is concatenated into a URL");
  }
  return word;
}

std::string day_text(Day day) {
  char buf[16];
  const int y = static_cast<int>(day.year());
  const unsigned m = static_cast<unsigned>(day.month());
  const unsigned d = static_cast<unsigned>(day.day());
  std::string out;
  // to_string gives no leading zeros, so the loop below pads: year 987 becomes "0987".
  std::string year = std::to_string(y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  out = year + "-";
  // Two digits by division and remainder: month 9 gives '0' and '9'. The buffer gets no
  // terminator, which is why append is told to take exactly 5 characters.
  buf[0] = static_cast<char>('0' + m / 10);
  buf[1] = static_cast<char>('0' + m % 10);
  buf[2] = '-';
  buf[3] = static_cast<char>('0' + d / 10);
  buf[4] = static_cast<char>('0' + d % 10);
  out.append(buf, 5);
  return out;
}

// The start is checked in full before the end is looked at, so with both missing only --start is
// reported. Equal dates are valid and give one day.
Result<std::vector<Day>> Options::days() const {
  if (!start) return fail("--start is required");
  auto first = day_of(*start);
  if (!first) return std::unexpected(first.error());
  if (!end) return fail("--end is required");
  auto last = day_of(*end);
  if (!last) return std::unexpected(last.error());
  const std::chrono::sys_days a{*first};
  const std::chrono::sys_days b{*last};
  if (b < a) return fail("--end " + day_text(*last) + " precedes --start " + day_text(*first));
  std::vector<Day> out;
  // Stepping in sys_days carries over month ends and leap days: 2026-08-31 to 2026-09-02 gives
  // three dates.
  for (std::chrono::sys_days d = a; d <= b; d += std::chrono::days(1)) out.emplace_back(d);
  return out;
}

// Unlike days(), a bare --end date here means the start of that day: with 2026-09-02 an
// occultation at 00:00 is inside the window and one at 00:01 is not.
Result<sl_nexrad::s3::Instant> Options::window_bound(std::string_view value) {
  if (auto day = bare_date(text::trim(value))) {
    return sl_nexrad::s3::Instant{std::chrono::sys_days{*day}};
  }
  return sl_nexrad::s3::parse_time(value);
}

// A given list is never empty, because set_missions stores it only after at least one item has
// passed.
std::vector<std::string> Options::missions() const {
  if (mission_list) return *mission_list;
  return {"cosmic2", "paz", "kompsat5"};
}

}  // namespace sl_gnssro
