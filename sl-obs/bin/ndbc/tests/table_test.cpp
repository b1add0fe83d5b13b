// sl_ndbc table and verify: the real binary over a fetched loopback archive,
// then the table rules in-process on directories written by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"
#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_obs/seam.hpp"
#include "sl_testing/support.hpp"
#include "table_record.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using ndbc_test::run_ndbc;

// Runs fetch, table and verify in order, each reading what the one before left on disk: fetch
// writes the platform files and fetch.json, table turns them into t.csv and t.json, and verify
// hashes t.csv against t.json. A failure in an early step stops the test, because the later ones
// would have no input.
TEST(NdbcTable, FetchThenTableThenVerifyWithTheRealBinary) {
  sl_testing::clear_proxy_env();
  sl_testing::HttpServer server;
  ndbc_test::serve_archive(server);
  server.start();
  sl_testing::TempDir tmp;
  const std::string dir = (tmp / "fetched").string();
  auto fetched = run_ndbc(
      {"fetch", "--archive", server.url("/data"), "--out", dir, "--request-pause-ms", "0"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  // The fetch record holds this time without a zone, so the expected CSV text below has to add the
  // "Z" itself.
  const std::string fetched_at = json::parse(fetched.out)["files"][0]["fetched_at"];

  // Nothing here creates the "tables" directory, so the table command has to make the parent of
  // its output.
  const std::string csv = (tmp / "tables" / "t.csv").string();
  auto table = run_ndbc({"table", "--dir", dir, "--out", csv, "--start", "2018-08-01T12:00:00Z",
                         "--end", "2018-08-01T15:00:00Z", "--fetch-record", dir + "/fetch.json"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The record goes to a file beside the CSV, with .json in place of .csv, and to standard output;
  // both must hold the same bytes.
  EXPECT_EQ(table.out, sl_testing::slurp(tmp / "tables" / "t.json"));
  const json record = json::parse(table.out);
  const std::string body = ndbc_test::platform_41002();
  const std::string sha = sl_nexrad::s3::hex_sha256(body);
  EXPECT_EQ(record["schema"], "nimbo-obs.ndbc-table.v1");
  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["path"], csv);
  // Four kept reports with three variables each, pressure and the two wind components, give 4 x 3
  // = 12 rows.
  EXPECT_EQ(record["rows"], 12);
  EXPECT_EQ(record["sha256"], sl_nexrad::s3::hex_sha256(sl_testing::slurp(csv)));
  EXPECT_EQ(record["window"],
            json({{"start", "2018-08-01T12:00:00"}, {"end", "2018-08-01T15:00:00"}}));
  EXPECT_EQ(record["match_minutes"], 10);
  EXPECT_EQ(record["anemometer_reduction"]["buoy_factor_to_10m"], 1.064062974521268);
  const json& c = record["counters"];
  EXPECT_EQ(c["files_read"], 1);
  EXPECT_EQ(c["platforms_in_table"], 3);
  EXPECT_EQ(c["platforms_with_files"], 1);
  EXPECT_EQ(c["platforms_buoy"], 1);
  EXPECT_EQ(c["platforms_fixed"], 0);
  EXPECT_EQ(c["reports_read"], 6560);
  // The window is widened by match_minutes at both ends, so 12:00 to 15:00 takes in 200 minutes:
  // at one report every 10 minutes that is 200 / 10 + 1 = 21.
  EXPECT_EQ(c["reports_in_window"], 21);  // 11:50 to 15:10
  // One report is kept for each of the hours 12, 13, 14 and 15, and the rest are counted here: 21
  // - 4 = 17. The two counters must add up to reports_in_window.
  EXPECT_EQ(c["reports_not_nearest_hour"], 17);
  EXPECT_EQ(c["reports_kept"], 4);
  // Two variables are missing from each of the four kept reports: 2 x 4 = 8.
  EXPECT_EQ(c["values_underivable"], 8);  // no air temperature, no dew point
  EXPECT_EQ(c["rows_by_variable"],
            json({{"surface_pressure_pa", 4}, {"wind_u_m_s", 4}, {"wind_v_m_s", 4}}));
  EXPECT_EQ(c["reports_by_hour"].size(), 4u);
  EXPECT_EQ(c["reports_by_hour"]["2018-08-01T12:00:00"], 1);
  ASSERT_EQ(record["files"].size(), 1u);
  EXPECT_EQ(record["files"][0], json({{"path", dir + "/realtime2/41002.txt"},
                                      {"bytes", body.size()},
                                      {"sha256", sha},
                                      {"platform", "41002"},
                                      {"reports_kept", 4},
                                      {"behind_latest_report_s", 1061}}));  // 15:27:41 - 15:10:00
  // With a single file the overall lag equals that file's own.
  EXPECT_EQ(record["latency_behind_real_time_s"], 1061);

  const std::vector<std::string> lines = sl_testing::lines_of(sl_testing::slurp(csv));
  // The header line and the 12 rows.
  ASSERT_EQ(lines.size(), 13u);
  // The tail shared by all rows of this file: two empty fields, the time the file was last
  // modified, the time it was fetched, and the first 12 digits of its SHA-256.
  const std::string provenance = ",,2018-08-01T15:27:41Z," + fetched_at + "Z," + sha.substr(0, 12);
  EXPECT_EQ(lines[1],
            "ndbc,41002,31.74300,-74.95500,0.0,,2018-08-01T12:00:00Z,surface_pressure_pa,"
            "102240,100,sea_level_pressure" +
                provenance);
  // The line is cut at ",3,", the error field after the value, so this compares everything up to
  // the u component with all its digits. A change in the height reduction or in number formatting
  // shows here.
  EXPECT_EQ(lines[2].substr(0, lines[2].find(",3,")),
            "ndbc,41002,31.74300,-74.95500,0.0,,2018-08-01T12:00:00Z,wind_u_m_s,"
            "-3.7242204108244374");
  // The last row is compared from its error field on, which proves that the provenance reaches the
  // end of the table and that a buoy wind is labelled as reduced to 10 m.
  EXPECT_EQ(lines[12].substr(lines[12].find(",3,")),
            ",3,anemometer_wind_5m_reduced_to_10m" + provenance);

  auto verified =
      run_ndbc({"verify", "--file", csv, "--record", (tmp / "tables" / "t.json").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(json::parse(verified.out)["status"], "VERIFIED");
  EXPECT_EQ(json::parse(verified.out)["schema"], "nimbo-obs.ndbc-verify.v1");

  std::string changed = sl_testing::slurp(csv);
  // Overwrites the final newline with a space. The file keeps its length, so only the digest can
  // reveal the change.
  changed.back() = ' ';
  sl_testing::spit(csv, changed);
  auto mismatch =
      run_ndbc({"verify", "--file", csv, "--record", (tmp / "tables" / "t.json").string()});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.out, "");
  // rfind with position 0 matches at the start only, so this is a prefix test. A mismatch leaves
  // standard output empty and puts the whole JSON report into the error text, after this heading.
  EXPECT_EQ(mismatch.err.rfind("sl_ndbc: table digest mismatch:\n{\n", 0), 0u) << mismatch.err;
  EXPECT_NE(mismatch.err.find("\"status\": \"MISMATCH\""), std::string::npos);
  EXPECT_TRUE(mismatch.err.ends_with("}\n\n"));
}

// A fetched directory written by the test.
struct TableRun {
  sl_testing::TempDir tmp;
  sl_ndbc::Options options;

  TableRun() {
    sl_testing::spit(tmp / "d" / "station_table.txt", ndbc_test::kStationTable);
    options.dir = (tmp / "d").string();
    options.out = (tmp / "t.csv").string();
    // Start and end are the same hour, which still leaves a usable window: with 10 minutes of
    // tolerance it runs from 11:50 to 12:10.
    options.start = "2024-05-20T12:00:00";
    options.end = "2024-05-20T12:00:00";
  }
  // Puts the column header before the given lines, so callers pass data lines only, in the order
  // WDIR, WSPD, PRES, ATMP, DEWP, with MM for a missing value. Empty lines give a file with a
  // header and no report.
  void platform(std::string_view name, std::string_view lines) {
    sl_testing::spit(tmp / "d" / "realtime2" / name,
                     "#YY MM DD hh mm WDIR WSPD PRES ATMP DEWP\n" + std::string(lines));
  }
  // Hands on the command's error unchanged, so tests can compare its message; on success it parses
  // the record text the command returns.
  sl_ndbc::Result<json> table() {
    auto text = sl_ndbc::cmd_table(options);
    if (!text) return std::unexpected(text.error());
    return json::parse(*text);
  }
};

TEST(NdbcTable, FixedPlatformUnknownPlatformAndNoFetchRecord) {
  TableRun run;
  // Ten minutes past the hour is the last minute still accepted for 12:00. The dew point of 25.1
  // lies above the air temperature of 25.0, which cannot be, and must be counted below.
  run.platform("BURL1.txt", "2024 05 20 12 10 90 10.0 1013.2 25.0 25.1\n");
  run.platform("XXXX1.txt", "2024 05 20 12 00 90 10.0 1013.2 25.0 20.0\n");
  run.platform("41009.txt", "2024 05 20 13 00 90 10.0 1013.2 25.0 20.0\n");  // outside
  auto record = run.table();
  ASSERT_TRUE(record) << record.error().message;
  const json& c = (*record)["counters"];
  EXPECT_EQ(c["files_read"], 3);
  EXPECT_EQ(c["platforms_not_in_table"], 1);
  // Only BURL1 counts. XXXX1 is not in the station table, and the one report of 41009 is an hour
  // away from the window, so 41009 adds neither to this counter nor to the files list, although
  // its report was read.
  EXPECT_EQ(c["platforms_with_files"], 1);
  EXPECT_EQ(c["platforms_fixed"], 1);
  EXPECT_EQ(c["reports_read"], 2);  // the unknown platform's file is not read
  EXPECT_EQ(c["values_dewpoint_above_temperature"], 1);
  ASSERT_EQ((*record)["files"].size(), 1u);
  EXPECT_EQ((*record)["files"][0]["platform"], "BURL1");
  // The lag needs the last-modified time from a fetch record. Without one it must be null and not
  // 0, which would claim data with no delay.
  EXPECT_TRUE((*record)["files"][0]["behind_latest_report_s"].is_null());
  EXPECT_TRUE((*record)["latency_behind_real_time_s"].is_null());
  const std::vector<std::string> lines = sl_testing::lines_of(sl_testing::slurp(run.tmp / "t.csv"));
  // The header and four rows for the single kept report, the two wind components last.
  ASSERT_EQ(lines.size(), 5u);
  // Wind from 90 degrees at 10 m/s blows westward, so u = -10 x sin(90) = -10. A fixed platform
  // gets error 2.5 and no height reduction. The publication and receipt fields are empty without a
  // fetch record. The last 12 characters are copied from the line itself, so the digest prefix is
  // checked for its place and length, not its value.
  EXPECT_EQ(lines[3],
            "ndbc,BURL1,28.90500,-89.42800,0.0,,2024-05-20T12:10:00Z,wind_u_m_s,-10,2.5,"
            "anemometer_wind_10m,,,," +
                lines[3].substr(lines[3].size() - 12));
  // v = -10 x cos(90) is not exactly zero in floating point. The tiny remainder must come out in
  // full and in plain decimal notation, without an exponent.
  EXPECT_EQ(lines[4].substr(0, lines[4].find(",2.5,")),
            "ndbc,BURL1,28.90500,-89.42800,0.0,,2024-05-20T12:10:00Z,wind_v_m_s,"
            "-0.0000000000000006123233995736766");
}

TEST(NdbcTable, LatencyFromAFetchRecord) {
  TableRun run;
  // The newest report comes first in the file, and the lag is taken from it: 12:00, not 11:00.
  run.platform("41009.txt", "2024 05 20 12 00 90 5.0 MM MM MM\n2024 05 20 11 00 90 5.0 MM MM MM\n");
  run.platform("BURL1.txt", "2024 05 20 12 00 90 5.0 MM MM MM\n");
  // Fills in a complete file entry, varying only the name and the last-modified time. The path,
  // size and digest do not match the real files and the run still succeeds, so the table command
  // takes times from this record but file contents from --dir.
  auto entry = [](std::string_view name, std::string_view last_modified) {
    return json({{"name", name},
                 {"url", "u"},
                 {"path", "p"},
                 {"bytes", 1},
                 {"sha256", "s"},
                 {"last_modified", last_modified},
                 {"fetched_at", "2024-05-20T13:00:00"},
                 {"wall_s", 0.5}});
  };
  json fetch = {{"schema", "nimbo-obs.ndbc-fetch.v1"},
                {"status", "READY"},
                {"archive", "a"},
                {"out_dir", "o"},
                {"station_table", entry("station_table.txt", "2024-05-20T00:00:00")},
                {"files", json::array({entry("41009.txt", "2024-05-20T12:30:00"),
                                       entry("BURL1.txt", "2024-05-20T11:59:30")})},
                {"missing", json::array()},
                {"total_bytes", 3},
                {"wall_s", 1}};
  sl_testing::spit(run.tmp / "fetch.json", fetch.dump(2));
  run.options.fetch_record = (run.tmp / "fetch.json").string();
  auto record = run.table();
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_EQ((*record)["files"].size(), 2u);
  // 12:30:00 - 12:00:00 = 1800 seconds.
  EXPECT_EQ((*record)["files"][0]["behind_latest_report_s"], 1800);
  // 11:59:30 - 12:00:00 = -30 seconds. A file stamped before its newest report gives a negative
  // lag, which is kept and not raised to 0.
  EXPECT_EQ((*record)["files"][1]["behind_latest_report_s"], -30);
  // The larger of the two lags, so one fresh file cannot hide another that is behind.
  EXPECT_EQ((*record)["latency_behind_real_time_s"], 1800);
  const std::string csv = sl_testing::slurp(run.tmp / "t.csv");
  EXPECT_NE(csv.find(",,2024-05-20T12:30:00Z,2024-05-20T13:00:00Z,"), std::string::npos) << csv;
}

TEST(NdbcTable, DirectoryAndOutRules) {
  {
    TableRun run;
    // None of these three is a platform file: the extension must be lower-case .txt, and a bare
    // ".txt" has no platform name before it.
    sl_testing::spit(run.tmp / "d" / "realtime2" / "41001.TXT", "x");
    sl_testing::spit(run.tmp / "d" / "realtime2" / "notes.md", "x");
    sl_testing::spit(run.tmp / "d" / "realtime2" / ".txt", "x");
    auto record = run.table();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              (run.tmp / "d" / "realtime2").string() + " holds no platform file");
  }
  {
    TableRun run;
    run.platform("41009.txt", "");
    // The CSV would replace one of its own inputs, so the run must stop before writing.
    run.options.out = (run.tmp / "d" / "realtime2" / "41009.txt").string();
    auto record = run.table();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              "--out " + *run.options.out + " would overwrite " + *run.options.out);
    // The record beside the CSV would replace the station table.
    const std::string station_table = (run.tmp / "d" / "station_table.txt").string();
    // The record's name is the CSV's with a .json extension. An --out that already ends in .json
    // makes both the same path, and the message names that path twice.
    run.options.out = (run.tmp / "d" / "station_table.json").string();
    record = run.table();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              "--out " + *run.options.out + " would overwrite " + *run.options.out);
    // Here --out is the station table itself, an input just like the platform files.
    run.options.out = (run.tmp / "d" / "station_table.txt").string();
    record = run.table();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              "--out " + station_table + " would overwrite " + station_table);
    // A refused run leaves nothing behind, not even a partial file.
    EXPECT_FALSE(fs::exists(run.tmp / "d" / "station_table.json"));
    // The record beside the CSV would replace the fetch record it reads.
    sl_testing::spit(run.tmp / "t.json",
                     sl_obs::record::record_text(sl_obs::ndbc::fetch_record_json({})));
    // With --out t.csv the record would go to t.json, the very file given as the fetch record. The
    // message names both paths, since the clash is not visible from --out alone.
    run.options.fetch_record = (run.tmp / "t.json").string();
    run.options.out = (run.tmp / "t.csv").string();
    record = run.table();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message,
              "--out " + *run.options.out + " would overwrite " + *run.options.fetch_record);
    // The check comes before any output, so the CSV, which clashes with nothing, is not written
    // either.
    EXPECT_FALSE(fs::exists(run.tmp / "t.csv"));
  }
  {
    TableRun run;
    run.platform("41009.txt", "2024 05 20 13 00 90 5.0 MM MM MM\n");
    // Without an extension to replace, the record becomes "table.json".
    run.options.out = (run.tmp / "table").string();
    auto first = run.table();
    ASSERT_TRUE(first) << first.error().message;
    // A window without reports is a success with status EMPTY, not an error.
    EXPECT_EQ((*first)["status"], "EMPTY");
    // The first newline is also the last character: the CSV consists of its header line.
    EXPECT_EQ(sl_testing::slurp(run.tmp / "table").find('\n') + 1,
              sl_testing::slurp(run.tmp / "table").size());
    const std::string again = sl_testing::slurp(run.tmp / "table.json");
    // A second run may replace its own earlier outputs, and it must give the same record byte for
    // byte, so nothing that changes between runs, such as the current time, may enter it.
    ASSERT_TRUE(run.table());
    EXPECT_EQ(sl_testing::slurp(run.tmp / "table.json"), again);
  }
  {
    TableRun run;
    fs::remove(run.tmp / "d" / "station_table.txt");
    auto record = run.table();
    ASSERT_FALSE(record);
    // The message carries the system's reason and points to the command that creates the file.
    EXPECT_EQ(record.error().message,
              "cannot read " + (run.tmp / "d" / "station_table.txt").string() +
                  ": No such file or directory (os error 2); `sl_ndbc fetch` writes it");
  }
}

}  // namespace

namespace {

TEST(NdbcVerify, OnlyAnNdbcTableRecordIsAccepted) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "t.csv", "x\n");
  // The digest is correct in all cases, so the schema name alone decides between acceptance and
  // refusal.
  const std::string sha = sl_nexrad::s3::hex_sha256("x\n");
  sl_ndbc::Options options;
  options.file = (tmp / "t.csv").string();
  options.record = (tmp / "t.json").string();
  struct Case {
    json record;
    std::string message;  // empty: verified
  };
  const Case cases[] = {
      {{{"schema", "nimbo-obs.ndbc-table.v1"}, {"sha256", sha}}, ""},
      {{{"schema", "nimbo-obs.ndbc-fetch.v1"}, {"sha256", sha}},
       options.record->string() + " does not declare nimbo-obs.ndbc-table.v1"},
      {{{"schema", "nimbo-obs.igra2-table.v1"}, {"sha256", sha}},
       options.record->string() + " does not declare nimbo-obs.ndbc-table.v1"},
  };
  for (const Case& c : cases) {
    // Each case rewrites the same record file, the one the options already point to.
    sl_testing::spit(tmp / "t.json", c.record.dump(2));
    auto text = sl_ndbc::cmd_verify(options);
    if (c.message.empty()) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(json::parse(*text)["schema"], "nimbo-obs.ndbc-verify.v1");
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, c.message);
  }
}

}  // namespace

TEST(NdbcTableRecord, ManyHoursComeOutAscendingAndParseBack) {
  // About 23 years of hours: the record must list them in ascending order
  // and be built without a key lookup per hour.
  sl_obs::ndbc::Counters counters;
  const auto first = *sl_nexrad::s3::civil_utc(2000, 1, 1);
  // Hours are counted from the Unix epoch, which is the form reports_by_hour takes as its key.
  const auto first_hour = std::chrono::floor<std::chrono::hours>(first).time_since_epoch().count();
  std::map<std::string, std::uint64_t> by_text;
  // Counted in two interleaved runs, the second one behind the first.
  for (int h = 0; h < 200'000; h += 2) counters.reports_by_hour.add(first_hour + h, h % 7 + 1);
  for (int h = 1; h < 200'000; h += 2) counters.reports_by_hour.add(first_hour + h, h % 7 + 1);
  for (int h = 0; h < 200'000; ++h) {
    by_text[sl_obs::seam::seam_time(first + std::chrono::hours(h))] = h % 7 + 1;
  }
  const sl_ndbc::TableSummary summary{"t.csv", {}, {first, first}, 10};
  const sl_obs::record::Json record = sl_ndbc::table_record_json(summary, counters, {});
  const std::string text = sl_obs::record::record_text(record);
  // A std::map-backed value dumps its keys sorted: equal dumps mean the
  // record's keys are ascending.
  const json sorted(by_text);
  EXPECT_EQ(record["counters"]["reports_by_hour"].dump(), sorted.dump());
  using Counts = std::map<std::string, std::uint64_t>;
  // Parsing into a map loses the order, so this checks the other half: every hour is there once
  // more with its own count.
  EXPECT_EQ(json::parse(text)["counters"]["reports_by_hour"].get<Counts>(), by_text);
}

// The record text with the counts by hour written into it is the text of
// the whole record as JSON: for no hour, many hours, the first and last
// hours there are, and paths that hold the stand-in's words.
TEST(NdbcTableRecord, TextIsTheTextOfTheJsonRecord) {
  const auto first = *sl_nexrad::s3::civil_utc(2000, 1, 1);
  const auto first_hour = std::chrono::floor<std::chrono::hours>(first).time_since_epoch().count();
  sl_obs::ndbc::Counters many;
  // The counts run from 0 to 11 (6 + 5 at the most), so both one-digit and two-digit numbers are
  // written.
  for (int h = 0; h < 50'000; ++h) many.reports_by_hour.add(first_hour + h, h % 7 + h / 9'000);
  // The first and last hours a report's time can be in.
  sl_obs::ndbc::Counters edges;
  // Added newest first, so they need sorting. 1678 lies before the epoch and gives a negative hour
  // number; floor rounds towards the past there too, and takes 23:59:59 to 23:00.
  for (const sl_nexrad::s3::Instant t : {*sl_nexrad::s3::civil_utc(2261, 12, 31, 23, 59, 59),
                                         *sl_nexrad::s3::civil_utc(1678, 1, 1), first}) {
    edges.reports_by_hour.add(std::chrono::floor<std::chrono::hours>(t).time_since_epoch().count());
  }
  // Looks just like a line of the record at the place where the counts belong. Inside a JSON
  // string its newline and quotes are escaped, so code that searches the text for that line must
  // not take a path for it.
  const std::string tricky = "\n    \"reports_by_hour\": \"reports_by_hour are written here\"";
  // One file with a lag and one without, whose lag is written as null. The awkward path is in the
  // first entry, and the loop below also puts it into the CSV's name.
  const std::vector<sl_ndbc::SourceFile> files{
      {"file:///d/" + tricky, 10, std::string(64, 'a'), "41002", 3, 12},
      {"file:///d/b.txt", 20, std::string(64, 'b'), "41003", 0, std::nullopt}};
  sl_obs::ndbc::Counters none;
  for (const sl_obs::ndbc::Counters* counters : {&many, &edges, &none}) {
    for (const fs::path& csv : {fs::path("t.csv"), fs::path(tricky + ".csv")}) {
      const sl_ndbc::TableSummary summary{csv, {"x", 5, 7}, {first, first}, 10};
      const std::string expected =
          sl_obs::record::record_text(sl_ndbc::table_record_json(summary, *counters, files));
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, each with
      // tens of thousands of hours. The number of hours and the path are enough to identify the
      // case.
      EXPECT_TRUE(sl_ndbc::table_record_text(summary, *counters, files) == expected)
          << counters->reports_by_hour.entries().size() << " " << csv;
    }
  }
}
