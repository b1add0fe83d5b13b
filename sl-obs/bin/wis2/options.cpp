/*
 * Turns command-line words into an Options value and builds the usage text. `parse` hands the
 * kOptions table to the shared parser; each row names an option and the setter that stores its
 * value. `filters` then supplies the default topic when none was given. The usage text is written
 * out separately through append_entries, so a new option needs both a row in the table and an
 * entry there.
 */
#include "options.hpp"

#include <array>

namespace sl_wis2 {

namespace cli = sl_obs::cli;
using cli::Status;

namespace {

// A repeated --topics replaces the earlier list.
Status set_topics(Options& o, std::string_view v) {
  std::vector<std::string> filters = cli::split_list(v);
  if (filters.empty()) return sl_nexrad::s3::fail("--topics named no topic");
  // Assigned only after the check, so a refused list leaves the earlier one in place.
  o.topics = std::move(filters);
  return {};
}

// The array size must match the rows: an extra row does not compile, and a missing one leaves an
// empty entry at the end. The second field is true for --no-download alone, the row stored by
// set_flag. Unlike --topics, a repeated --payloads goes through append_list and adds to its list.
constexpr std::array<cli::OptionSpec<Options>, 10> kOptions{{
    {"--broker", false, cli::set_text<&Options::broker>},
    {"--topics", false, set_topics},
    {"--out", false, cli::set_text<&Options::out>},
    {"--seconds", false,
     cli::set_positive_count<&Options::seconds, "--seconds expects a count, got ",
                             "--seconds must be positive">},
    {"--max-downloads", false,
     cli::set_count<&Options::max_downloads, "--max-downloads expects a count, got ">},
    {"--no-download", true, cli::set_flag<&Options::no_download>},
    {"--archive", false, cli::set_text<&Options::archive>},
    {"--payloads", false, cli::append_list<&Options::payloads>},
    {"--start", false, cli::set_text<&Options::start>},
    {"--end", false, cli::set_text<&Options::end>},
}};

// One usage entry: the name indented by two blanks and padded so that the
// description starts at column `column`; further lines start there too.
struct Entry {
  std::string_view name;
  std::vector<std::string> lines;
};

// With column 13, "  probe" is 7 characters long and gets 6 blanks. An entry without lines prints
// nothing, not even its name.
void append_entries(std::string& out, const std::vector<Entry>& entries, std::size_t column) {
  for (const Entry& e : entries) {
    std::string head = "  ";
    head += e.name;
    if (head.size() < column) head.append(column - head.size(), ' ');
    for (std::size_t i = 0; i < e.lines.size(); ++i) {
      out += i == 0 ? head : std::string(column, ' ');
      out += e.lines[i];
      out += '\n';
    }
  }
}

}  // namespace

Result<Options> Options::parse(std::span<const std::string> args, std::string_view usage) {
  return cli::parse_options<Options>(args, kOptions, usage);
}

std::vector<std::string> Options::filters() const {
  // A list stored by set_topics holds at least one filter, so a parsed Options gives a non-empty
  // result on both paths.
  if (topics) return *topics;
  return {std::string(kDefaultTopic)};
}

std::string usage_text(std::string_view default_broker) {
  // Each column must exceed the two-blank indent plus the longest name in its lists, since
  // append_entries adds no blank once a name reaches the column. "subscribe" takes 11 of 13 and
  // "--broker HOST:PORT" takes 20 of 24.
  constexpr std::size_t kCommandColumn = 13;
  constexpr std::size_t kOptionColumn = 24;
  std::string out =
      "usage: sl_wis2 <subscribe|probe> [OPTIONS]\n"
      "       sl_wis2 --version | --help | --abi\n"
      "\n";
  append_entries(out,
                 {{"subscribe",
                   {"connect to a WIS2 global broker, subscribe to the surface-based",
                    "observation topics, archive every notification and payload for",
                    "--seconds, and write the coverage and latency record"}},
                  {"probe", {"connect, subscribe and disconnect; report the handshake wall"}},
                  {"table",
                   {"decode the archived BUFR payloads (SYNOP, SHIP, TEMP) into a",
                    "`nimbo-obs.table.v2` CSV with a record beside it"}},
                  {"dump", {"print every decoded element of --payloads (the diagnostic route)"}}},
                 kCommandColumn);
  out += "\ntable options\n";
  append_entries(out,
                 {{"--archive DIR",
                   {"a subscribe archive (its record.json gives every row its",
                    "published and received times and its revision)"}},
                  {"--payloads LIST", {"BUFR files, comma-separated (or repeat --payloads)"}},
                  {"--start T --end T", {"keep the rows inside [start, end] (ISO-8601 UTC)"}},
                  {"--out FILE.csv", {"the table; a .json record is written beside it"}}},
                 kOptionColumn);
  out += "\noptions\n";
  append_entries(
      out,
      {{"--broker HOST:PORT", {"default " + std::string(default_broker) + " (MQTT over TLS)"}},
       {"--topics LIST",
        {"comma-separated topic filters (default", std::string(kDefaultTopic) + ")"}},
       {"--out DIR",
        {"archive root: messages/<centre>/<id>.json and",
         "payloads/<centre>/<file>; record.json beside them"}},
       {"--seconds N", {"how long to listen (default 600)"}},
       {"--max-downloads N", {"stop downloading payloads after N (messages still archived)"}},
       {"--no-download", {"archive messages only"}}},
      kOptionColumn);
  return out;
}

}  // namespace sl_wis2
