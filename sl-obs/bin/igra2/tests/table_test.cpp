// `sl_igra2 table` and `verify`, end to end with the real binary on a
// directory built in the test from the real sample station file, and the
// option checks of `table` in-process.

#include "table.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sl_nexrad/digest.hpp"
#include "sl_obs/igra2/fetch_record.hpp"
#include "sl_obs/igra2/sounding.hpp"
#include "sl_obs/igra2/station_file.hpp"
#include "sl_obs/igra2/zip.hpp"
#include "sl_obs/record.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kStationFile = "USM00070026-data.txt.zip";
// One station line, so a run that reads the list counts exactly one station.
constexpr const char* kStationListLine =
    "USM00070026  71.2889 -156.7814    9.1 AK BARROW/W. POST W.ROGERS  1948 2026  12345\n";
// The sample holds the ascents of 2010-06-01 00 and 12 UTC and 2010-06-02 00 UTC.
constexpr const char* kStart = "2010-06-01T00:00:00Z";
// Written without the Z that the start has; both forms are accepted. It is also the exact hour of
// the last ascent, so the count of three soundings shows that the end of the window is inclusive.
constexpr const char* kEnd = "2010-06-02T00:00:00";
// This is the whole of stderr for a run without a station list, not a part of it.
constexpr const char* kWarning =
    "sl_igra2: no station list (igra2-station-list.txt beside the files or --station-list); "
    "surface levels without a geopotential height are dropped and counted\n";

// Used where exit status and both output streams matter. The other tests call cmd_table directly,
// which lets them look at the error value.
sl_testing::RunResult igra2(std::vector<std::string> args) {
  args.insert(args.begin(), sl_testing::program("sl-obs/bin/igra2/sl_igra2").string());
  return sl_testing::run(args);
}

// A fetched directory: the sample station file, optionally the station
// list, and a fetch record whose digests and sizes are those of the files.
struct Fetched {
  // The order of the members matters: zips is built from tmp, so tmp has to be declared first.
  sl_testing::TempDir tmp;
  fs::path zips = tmp / "zips";
  std::string bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));

  explicit Fetched(bool with_list = true) {
    sl_testing::spit(zips / kStationFile, bytes);
    if (with_list) sl_testing::spit(zips / "igra2-station-list.txt", kStationListLine);
  }

  // Digest and size are taken from the bytes that were written to disk, so the record agrees with
  // the station file. Only the published time is a parameter; the received time is fixed at
  // 02:06:00. The record lies in the zips directory itself, which the overwrite test relies on.
  fs::path write_fetch_record(const std::string& last_modified) const {
    sl_obs::igra2::FetchRecord r;
    r.archive = "https://archive.invalid/access/data-y2d";
    r.out_dir = zips.string();
    sl_obs::igra2::FetchedFile f;
    f.station_id = "USM00070026";
    f.file = kStationFile;
    f.url = r.archive + "/" + kStationFile;
    f.path = (zips / kStationFile).string();
    f.bytes = bytes.size();
    f.sha256 = sl_nexrad::s3::hex_sha256(bytes);
    f.last_modified = last_modified;
    f.fetched_at = "2010-06-02T02:06:00";
    r.files.push_back(f);
    r.total_bytes = bytes.size();
    fs::path path = zips / "fetch.json";
    sl_testing::spit(path, sl_obs::record::record_text(sl_obs::igra2::fetch_record_json(r)));
    return path;
  }

  // The first element is the subcommand. Tests that parse in-process drop it with subspan(1),
  // since Options::parse would refuse it as an unknown option.
  std::vector<std::string> table_args(const fs::path& out) const {
    return {"table",   "--zips", zips.string(), "--out", out.string(),
            "--start", kStart,   "--end",       kEnd};
  }
};

// Goes through the whole chain: build the table, verify it against its record, then change the
// file and see the verification fail.
TEST(Igra2Table, TableThenVerifyThenAChangedByte) {
  Fetched f;
  fs::path record = f.write_fetch_record("2010-06-02T02:05:00");
  fs::path csv = f.tmp / "out" / "table.csv";
  std::vector<std::string> args = f.table_args(csv);
  args.insert(args.end(), {"--fetch-record", record.string()});
  sl_testing::RunResult table = igra2(args);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  // The record's path is the CSV path with .json as its extension, and the same text goes to
  // stdout.
  EXPECT_EQ(sl_testing::slurp(f.tmp / "out" / "table.json"), table.out);
  Json j = Json::parse(table.out);
  EXPECT_EQ(j["status"], "READY");
  EXPECT_EQ(j["sha256"], sl_nexrad::s3::hex_sha256(sl_testing::slurp(csv)));
  EXPECT_EQ(j["station_list"], (f.zips / "igra2-station-list.txt").string());
  EXPECT_EQ(j["counters"]["station_list_stations"], 1);
  EXPECT_EQ(j["files"][0]["soundings_in_window"], 3);
  // Published 2010-06-02T02:05:00, latest nominal hour 2010-06-02T00:00:00.
  EXPECT_EQ(j["files"][0]["behind_latest_sounding_s"], 7500);
  // From 00:00:00 to 02:05:00 is 2 * 3600 + 5 * 60 = 7500 seconds. With a single file, the overall
  // figure equals that of the file.
  EXPECT_EQ(j["latency_behind_real_time_s"], 7500);
  std::string rows = sl_testing::slurp(csv);
  // Cuts out the line between the first newline, which ends the header, and the second. The length
  // is the distance between the two newlines less one.
  std::string first_row =
      rows.substr(rows.find('\n') + 1, rows.find('\n', rows.find('\n') + 1) - rows.find('\n') - 1);
  EXPECT_TRUE(first_row.ends_with(",2010-06-02T02:05:00Z,2010-06-02T02:06:00Z,cc7cef85331d"))
      << first_row;

  sl_testing::RunResult verified = igra2(
      {"verify", "--file", csv.string(), "--record", (f.tmp / "out" / "table.json").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(Json::parse(verified.out)["status"], "VERIFIED");

  // Flips one bit in the last byte but one. The file keeps its length, so only the digest can give
  // the change away.
  rows[rows.size() - 2] ^= 1;
  sl_testing::spit(csv, rows);
  sl_testing::RunResult changed = igra2(
      {"verify", "--file", csv.string(), "--record", (f.tmp / "out" / "table.json").string()});
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.out, "");
  const std::string head = "sl_igra2: table digest mismatch:\n";
  // The error message is a heading followed by a JSON record. The JSON parser skips the newlines
  // at the end, so cutting off the heading is enough to read it.
  ASSERT_TRUE(changed.err.starts_with(head)) << changed.err;
  ASSERT_TRUE(changed.err.ends_with("}\n\n")) << changed.err;
  Json mismatch = Json::parse(changed.err.substr(head.size()));
  EXPECT_EQ(mismatch["schema"], "nimbo-obs.igra2-verify.v1");
  EXPECT_EQ(mismatch["status"], "MISMATCH");
  EXPECT_EQ(mismatch["path"], csv.string());
  EXPECT_EQ(mismatch["stated_sha256"], j["sha256"]);
  EXPECT_EQ(mismatch["actual_sha256"], sl_nexrad::s3::hex_sha256(rows));
}

TEST(Igra2Table, WithoutStationListWarnsAndGoesOn) {
  Fetched f(false);
  // The output name has no extension, so the record gets .json appended and becomes t.json.
  fs::path csv = f.tmp / "t";
  sl_testing::RunResult r = igra2(f.table_args(csv));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kWarning);
  Json j = Json::parse(sl_testing::slurp(f.tmp / "t.json"));
  EXPECT_EQ(j["station_list"], nullptr);
  EXPECT_EQ(j["counters"]["station_list_stations"], 0);
  // Without a fetch record no row has a published or received time.
  EXPECT_EQ(j["files"][0]["behind_latest_sounding_s"], nullptr);
  EXPECT_EQ(j["latency_behind_real_time_s"], nullptr);
  // A row with both times has them side by side, as in "Z,2010-06-02T02:06:00Z". Not finding that
  // join shows that no row has the pair.
  EXPECT_EQ(sl_testing::slurp(csv).find("Z,2010"), std::string::npos);
}

TEST(Igra2Table, OutMayNotOverwriteWhatTheRunReads) {
  Fetched f;
  fs::path record = f.write_fetch_record("2010-06-02T02:05:00");
  // Reaches the zips directory by a second name, so that comparing paths as plain text would miss
  // the clash.
  fs::create_directory_symlink(f.zips, f.tmp / "alias");
  struct Case {
    fs::path out;
    std::string victim;
  };
  // Either output can do the damage. fetch.csv is harmless itself, but its record would be
  // fetch.json, the fetch record. t.json would be both the table and its own record. For the alias
  // cases the message names the real file, not the path through the link.
  const std::vector<Case> cases = {
      {f.zips / "fetch.csv", record.string()},
      {f.tmp / "t.json", (f.tmp / "t.json").string()},
      {f.zips / kStationFile, (f.zips / kStationFile).string()},
      {f.tmp / "alias" / "igra2-station-list.txt", (f.zips / "igra2-station-list.txt").string()},
      {f.tmp / "alias" / "fetch.csv", record.string()},
  };
  // Contents are saved before the runs, so that the checks after the loop can tell a refusal from
  // a file that was overwritten first and reported later.
  const std::string list = sl_testing::slurp(f.zips / "igra2-station-list.txt");
  const std::string fetch_json = sl_testing::slurp(record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.string());
    std::vector<std::string> args = f.table_args(c.out);
    args.insert(args.end(), {"--fetch-record", record.string()});
    sl_testing::RunResult r = igra2(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "sl_igra2: --out " + c.out.string() + " would overwrite " + c.victim + "\n");
  }
  EXPECT_EQ(sl_testing::slurp(f.zips / kStationFile), f.bytes);
  EXPECT_EQ(sl_testing::slurp(f.zips / "igra2-station-list.txt"), list);
  EXPECT_EQ(sl_testing::slurp(record), fetch_json);
  EXPECT_FALSE(fs::exists(f.tmp / "t.json"));
  EXPECT_FALSE(fs::exists(f.zips / "fetch.csv"));
}

TEST(Igra2Table, ChecksInOrder) {
  Fetched f;
  // None of these entries is a station file: the station list is left out by name, .TXT is in the
  // wrong case, and sub.txt is a directory.
  sl_testing::spit(f.tmp / "only" / "igra2-station-list.txt", kStationListLine);
  sl_testing::spit(f.tmp / "only" / "A.TXT", "x");
  fs::create_directory(f.tmp / "only" / "sub.txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string zips = f.zips.string();
  const std::string dir = f.tmp.path().string();
  // Each case gets past the check that stopped an earlier one, so moving a check changes a
  // message. A bad --start is reported before the missing --end, and an end just one second before
  // the start is already refused.
  const std::vector<Case> cases = {
      {{}, "--zips DIR is required (the directory `fetch` wrote)"},
      {{"--zips", zips}, "--out FILE.csv is required"},
      {{"--zips", zips, "--out", dir}, "--out " + dir + " is a directory; give the CSV path"},
      {{"--zips", zips, "--out", "t.csv"}, "--start is required"},
      {{"--zips", zips, "--out", "t.csv", "--start", "x"},
       "unparseable time \"x\": expected 2023-05-20T20:00:00Z or 20230520T200000"},
      {{"--zips", zips, "--out", "t.csv", "--start", kStart}, "--end is required"},
      {{"--zips", zips, "--out", "t.csv", "--start", "2026-08-31T12:00:00Z", "--end",
        "2026-08-31T11:59:59"},
       "--end 2026-08-31T11:59:59 precedes --start 2026-08-31T12:00:00"},
      {{"--zips", dir + "/none", "--out", "t.csv", "--start", kStart, "--end", kEnd},
       "cannot list " + dir + "/none: No such file or directory (os error 2)"},
      {{"--zips", zips, "--out", "t.csv", "--start", kStart, "--end", kEnd, "--station-list",
        dir + "/none"},
       "cannot read the station list " + dir + "/none: No such file or directory (os error 2)"},
      {{"--zips", dir + "/only", "--out", "t.csv", "--start", kStart, "--end", kEnd},
       dir + "/only holds no IGRA2 station file (*.txt.zip or *.txt)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"table"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto options = sl_igra2::Options::parse(std::span(args).subspan(1), "usage\n");
    // Parsing must succeed for every case, which shows that the messages come from cmd_table and
    // not from the option parser.
    ASSERT_TRUE(options.has_value());
    auto r = sl_igra2::cmd_table(*options, {});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Igra2Table, StationFilesReadInNameOrder) {
  sl_testing::TempDir dir;
  // Empty files are enough, as only the choice and order of names matter. Even the empty .zip is
  // accepted and simply adds no soundings.
  for (const char* name : {"c.txt", "b.txt.zip", "a.txt", "A.TXT"})
    sl_testing::spit(dir / name, "");
  sl_testing::spit(dir / "igra2-station-list.txt", kStationListLine);
  // A directory and a dangling link both carry a fitting name but are skipped without an error.
  // The link to a.txt is followed.
  fs::create_directory(dir / "d.txt");
  fs::create_symlink(dir / "missing", dir / "e.txt");
  fs::create_symlink(dir / "a.txt", dir / "f.txt");
  sl_igra2::Options options;
  options.zips = dir.path();
  options.out = dir / "out" / "t.csv";
  options.start = kStart;
  options.end = kEnd;
  auto r = sl_igra2::cmd_table(options, {});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  Json j = Json::parse(*r);
  // The link keeps the place its own name gives it, last, but is reported by its target. That is
  // why a.txt appears twice.
  std::vector<std::string> paths;
  for (const Json& file : j["files"]) paths.push_back(file["path"]);
  // f.txt is a link to a.txt: it counts by its target.
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "a.txt").string(), (dir / "b.txt.zip").string(),
                                             (dir / "c.txt").string(), (dir / "a.txt").string()}));
  // A table without rows is still a success. Its record is written too, into a directory that the
  // run had to create.
  EXPECT_EQ(j["status"], "EMPTY");
  EXPECT_EQ(sl_testing::slurp(dir / "out" / "t.json"), *r);
}

TEST(Igra2Table, ALargeFileGivesTheRowsOfItsSoundingsInNominalTimeOrder) {
  // About 3 MB of soundings, read in batches: 200 copies of the sample, each
  // a year earlier than the one before it, so that the last copy's rows
  // come first. The CSV must hold the rows that converting the parsed
  // soundings one after another gives.
  std::string bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));
  auto sample = sl_obs::igra2::station_file_text(bytes, "sample");
  ASSERT_TRUE(sample.has_value());
  std::string text;
  // Copy 0 gets the year 2099 and copy 199 the year 1900, so time order is the reverse of file
  // order.
  for (int copy = 0; copy < 200; ++copy) {
    std::string year = std::to_string(2099 - copy);
    std::size_t at = text.size();
    text += *sample;
    // Visits every header line of the new copy. The first is found by its "#" alone, as the very
    // first copy has no newline before it; the later ones are found by "\n#" and need a step
    // forward. The year is the four characters at offset 13, behind "#", the id of eleven
    // characters and a space. It is replaced by four others, so the offsets stay valid.
    for (std::size_t h = text.find('#', at); h != std::string::npos; h = text.find("\n#", h)) {
      if (text[h] == '\n') ++h;
      text.replace(h + 13, 4, year);
    }
  }
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "a.txt", text);
  sl_igra2::Options options;
  options.zips = dir.path();
  options.out = dir / "t.csv";
  options.start = "1900-01-01T00:00:00Z";
  options.end = "2100-01-01T00:00:00Z";
  auto r = sl_igra2::cmd_table(options, {});
  ASSERT_TRUE(r.has_value()) << r.error().message;

  sl_obs::igra2::Counters counters;
  // The reference result comes from parsing the whole text at once with no time limits. 200 copies
  // of three ascents give 600 soundings, and the earliest is from 1900 although it stands in the
  // last copy.
  auto soundings = sl_obs::igra2::parse_station_file(text, sl_nexrad::s3::Instant::min(),
                                                     sl_nexrad::s3::Instant::max(), counters);
  ASSERT_EQ(soundings.size(), 600u);
  EXPECT_EQ(soundings.front().nominal_time, *sl_nexrad::s3::civil_utc(1900, 6, 1, 0, 0));
  sl_obs::table::RowProvenance file;
  // The text is the exact content of a.txt, so this digest gives the same revision as the command
  // gets from the file. There is no fetch record, so no other provenance is set.
  file.revision = sl_obs::table::revision_of(sl_nexrad::s3::hex_sha256(text));
  sl_obs::table::CollectingSink sink;
  for (const auto& sounding : soundings) {
    sl_obs::igra2::convert_sounding(sounding, file, false, {}, sink, counters);
  }
  const std::string csv = sl_testing::slurp(dir / "t.csv");
  // Makes sure that the table is larger than 4 MiB, so the comparison covers a long output and not
  // just a few rows.
  EXPECT_GT(csv.size(), std::size_t{4} << 20);
  // Compared as a plain boolean, because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(csv == sink.text());
  EXPECT_EQ(Json::parse(*r)["rows"], sink.rows.size());
}

TEST(Igra2Table, RecordNotWritableLeavesNoCsvWithoutItsRecord) {
  // The record's place is checked before the CSV is placed: a failing
  // record leaves no new CSV behind, nor any temporary.
  Fetched f;
  // A directory in the place of the record makes writing it impossible, whatever the user's
  // permissions are.
  fs::create_directories(f.tmp / "out" / "t.json");
  std::vector<std::string> args = f.table_args(f.tmp / "out" / "t.csv");
  auto options = sl_igra2::Options::parse(std::span(args).subspan(1), "usage\n");
  ASSERT_TRUE(options.has_value());
  auto r = sl_igra2::cmd_table(*options, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cannot write the table record: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(f.tmp / "out" / "t.csv"));
  // Listing the directory also catches temporaries, whose names the test does not need to know.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.tmp / "out")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"t.json"});
}

// The run fails after rows of the first file went into the stream: in a
// child whose files may not pass 20,000 bytes (the CSV's write fails), or
// on a second station file that is a broken zip.
bool table_fails_leaving_nothing(const Fetched& f, bool file_limit) {
  // The limit stays with the process and, as the hard limit is lowered as well, an ordinary
  // process cannot raise it again. This branch therefore belongs in a child process. Exceeding the
  // limit raises SIGXFSZ, which kills by default; when it is ignored, the write fails with error
  // 27 and the command can clean up.
  if (file_limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{20000, 20000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  const fs::path csv = f.tmp / "out" / "t.csv";
  std::vector<std::string> args = f.table_args(csv);
  auto options = sl_igra2::Options::parse(std::span(args).subspan(1), "usage\n");
  if (!options) return false;
  auto r = sl_igra2::cmd_table(*options, {});
  if (r) return false;
  // The message is checked so that a failure for some other reason does not pass for the file
  // limit.
  if (file_limit &&
      r.error().message != "cannot write " + csv.string() + ": File too large (os error 27)") {
    return false;
  }
  // An output directory that was created and left empty is fine; anything inside it is not.
  return !fs::exists(f.tmp / "out") || fs::is_empty(f.tmp / "out");
}

TEST(Igra2Table, FailurePartWayLeavesNoCsvRecordOrTemporary) {
  {
    Fetched f;
    // The statement runs in a child process, and its result comes back as the exit status. _Exit
    // ends the child at once without running destructors, so the fixture is left for the parent's
    // check below.
    EXPECT_EXIT(std::_Exit(table_fails_leaving_nothing(f, true) ? 0 : 1),
                testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(f.tmp / "out" / "t.csv"));
  }
  Fetched f;
  // The name sorts after the sample's, so the good file is read first and its rows are already on
  // their way when this one fails. It begins with a zip signature, but no valid archive follows.
  sl_testing::spit(f.zips / "USM00070027-data.txt.zip", std::string("PK\x03\x04", 4) + "broken");
  EXPECT_TRUE(table_fails_leaving_nothing(f, false));
}

}  // namespace

TEST(Igra2Table, ASparseStationFileIsRefusedAtItsCap) {
  // A terabyte that takes no block on disk is refused before any read.
  sl_testing::TempDir dir;
  // The shift has to be done in 64 bits, as an int cannot hold 2 to the 40th. The result,
  // 1099511627776 bytes, is 512 times the cap of 2147483648 bytes, which is 2 GiB.
  sl_testing::sparse_file(dir / "a.txt", std::uint64_t{1} << 40);
  sl_testing::spit(dir / "igra2-station-list.txt", kStationListLine);
  sl_igra2::Options options;
  options.zips = dir.path();
  options.out = dir / "out" / "t.csv";
  options.start = kStart;
  options.end = kEnd;
  auto r = sl_igra2::cmd_table(options, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cannot read " + (dir / "a.txt").string() +
                                   ": the file holds 1099511627776 bytes, more than the limit of "
                                   "2147483648 bytes");
  EXPECT_FALSE(fs::exists(dir / "out" / "t.csv"));
}
