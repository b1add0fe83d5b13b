// sl_gnssro table --files, the real binary on L2a files ncgen writes, then verify.

#include "sl_obs/table.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gnssro_programs.hpp"
#include "l2a_fixture.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/json.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using gnssro_test::gnssro;

// Gives each test two inputs under tmp/in: a.nc with the fixture's default content, and b.nc,
// changed so that two of its three levels are dropped. The fetch record names only a.nc, so a
// single run can show rows with and without fetch times. GoogleTest builds a new fixture object
// for each test, so no test sees the outputs of another.
class GnssroTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gnssro_test::write_l2a({}, a()));
    gnssro_test::L2a b;
    b.globals = "\t\t:receiver = \"PAZ1\" ;\n\t\t:transmitter = \"G10\" ;";
    // 86400.25 seconds is one day and a quarter second after the GPS epoch of 1980-01-06, so the
    // record must show 1980-01-07T00:00:00 with the fraction dropped.
    b.time_values = "86400.25";
    // NaN is counted as a fill level and 600 as out of range, so only the third level, 190,
    // becomes a row.
    b.refractivity = gnssro_test::doubles({"NaN", "600", "190"});
    ASSERT_TRUE(gnssro_test::write_l2a(b, tmp / "in" / "b.nc"));
    // The directory, size and digest stated here disagree with the real a.nc, yet its rows must
    // carry these two times, so the match cannot depend on those three values.
    sl_testing::spit(record(), R"({"schema":"nimbo-obs.gnssro-fetch.v1","status":"READY","files":[
      {"key":"k","bytes":1,"last_modified":"2026-09-01T01:00:00","path":"/elsewhere/a.nc",
       "sha256":"s","cache_hit":false,"fetched_at":"2026-09-01T02:00:00"}]})");
  }
  fs::path a() const { return tmp / "in" / "a.nc"; }
  fs::path record() const { return tmp / "fetch.json"; }
  sl_testing::TempDir tmp;
};

TEST_F(GnssroTable, FilesBecomeRowsWithARecordThatVerifies) {
  const fs::path out = tmp / "out" / "t.csv";
  // a.nc is named twice, once in the comma list and once in a second --files. Repeated options add
  // up and duplicates are read again, which gives the order a, b, a.
  const std::string files = a().string() + "," + (tmp / "in" / "b.nc").string();
  // With --files the time window is not applied, so a --start that is no time must not stop the
  // run, and both window fields stay null.
  const auto r = gnssro({"table", "--files", files, "--files", a().string(), "--fetch-record",
                         record().string(), "--out", out.string(), "--start", "not a time"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, sl_testing::slurp(tmp / "out" / "t.json"));
  const ordered_json rec = ordered_json::parse(r.out);
  EXPECT_EQ(sl_testing::keys_of(rec),
            (std::vector<std::string>{"schema", "status", "source", "table_schema", "path",
                                      "sha256", "rows", "bytes", "level_step_m", "min_altitude_m",
                                      "max_altitude_m", "window_start", "window_end", "anchor",
                                      "error_rule", "counters", "files", "tarballs"}));
  EXPECT_EQ(rec["schema"], "nimbo-obs.gnssro-table.v1");
  EXPECT_EQ(rec["status"], "READY");
  EXPECT_EQ(rec["source"], "gnss-ro");
  EXPECT_EQ(rec["path"], fs::canonical(out).string());
  // Three rows from a.nc, one from b.nc and three from a.nc again.
  EXPECT_EQ(rec["rows"], 7);
  EXPECT_TRUE(rec["window_start"].is_null());
  EXPECT_TRUE(rec["window_end"].is_null());
  // These two texts are pinned by length, so a rewording that changes the length has to update the
  // numbers here.
  EXPECT_EQ(rec["anchor"].get<std::string>().size(), 195u);
  EXPECT_EQ(rec["error_rule"].get<std::string>().size(), 315u);
  // Checked in the raw output because a parsed 200 and 200.0 compare equal; the decimal point is
  // part of the expected bytes.
  EXPECT_NE(r.out.find("\"level_step_m\": 200.0,"), std::string::npos);
  const ordered_json& c = rec["counters"];
  EXPECT_EQ(c["files_read"], 3);
  EXPECT_EQ(c["profiles_read"], 3);
  EXPECT_EQ(c["levels_in_files"], 9);
  EXPECT_EQ(c["levels_fill"], 1);
  EXPECT_EQ(c["levels_out_of_range"], 1);
  // Each profile has 151 target heights. Of the 453 in three profiles 7 got a level, which leaves
  // 446.
  EXPECT_EQ(c["target_heights_without_level"], 3 * 151 - 7);
  EXPECT_EQ(c["rows_by_variable"], ordered_json({{"refractivity_n", 7}}));
  EXPECT_EQ(c["profiles_by_station_prefix"], ordered_json({{"C2E1", 2}, {"PAZ1", 1}}));
  EXPECT_EQ(rec["tarballs"], ordered_json::array());
  ASSERT_EQ(rec["files"].size(), 3u);
  const ordered_json& first = rec["files"][0];
  EXPECT_EQ(sl_testing::keys_of(first),
            (std::vector<std::string>{"path", "bytes", "sha256", "station_id", "time",
                                      "levels_in_file", "rows"}));
  const std::string a_bytes = sl_testing::slurp(a());
  EXPECT_EQ(first["path"], fs::canonical(a()).string());
  EXPECT_EQ(first["bytes"], a_bytes.size());
  EXPECT_EQ(first["sha256"], sl_nexrad::s3::hex_sha256(a_bytes));
  EXPECT_EQ(first["station_id"], "C2E1-G05");
  EXPECT_EQ(first["time"], "2011-09-14T01:46:40");
  EXPECT_EQ(first["levels_in_file"], 3);
  EXPECT_EQ(first["rows"], 3);
  EXPECT_EQ(rec["files"][1]["rows"], 1);
  EXPECT_EQ(rec["files"][1]["time"], "1980-01-07T00:00:00");
  EXPECT_EQ(rec["files"][2], first);

  const std::vector<std::string> lines = sl_testing::lines_of(sl_testing::slurp(out));
  ASSERT_EQ(lines.size(), 8u);
  // The last column holds the first 12 hex digits of the input's SHA-256, which ties a row to the
  // bytes it was read from.
  const std::string rev = sl_nexrad::s3::hex_sha256(a_bytes).substr(0, 12);
  EXPECT_EQ(lines[1],
            "gnss-ro,C2E1-G05,10.00000,170.00000,1000.0,90000.0,2011-09-14T01:46:40Z,"
            "refractivity_n,250,5.692887104907907,ro_refractivity_tangent_point,,"
            "2026-09-01T01:00:00Z,2026-09-01T02:00:00Z," +
                rev)
      << lines[1];
  EXPECT_NE(lines[2].find(",-179.50000,2000.0,80000.0,"), std::string::npos) << lines[2];
  // b.nc matches no fetch-record entry: its time columns are empty.
  EXPECT_TRUE(
      lines[4].starts_with("gnss-ro,PAZ1-G10,11.00000,-179.00000,3000.0,70000.0,"
                           "1980-01-07T00:00:00Z,refractivity_n,190,"))
      << lines[4];
  EXPECT_NE(lines[4].find(",ro_refractivity_tangent_point,,,,"), std::string::npos) << lines[4];

  const auto v =
      gnssro({"verify", "--file", out.string(), "--record", (tmp / "out" / "t.json").string()});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(ordered_json::parse(v.out)["status"], "VERIFIED");
}

// All three levels of a.nc fall outside the window from 20000 to 25000.5 m. That is a success with
// status EMPTY, not an error: the CSV holds just its header line, and the record still carries a
// digest that verify can check.
TEST_F(GnssroTable, NoRowsIsAnEmptyTableThatStillVerifies) {
  const fs::path out = tmp / "e.csv";
  const auto r =
      gnssro({"table", "--files", a().string(), "--out", out.string(), "--min-altitude-m", "20000",
              "--max-altitude-m", "25000.5", "--level-step-m", "500"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ordered_json rec = ordered_json::parse(r.out);
  EXPECT_EQ(rec["status"], "EMPTY");
  EXPECT_EQ(rec["rows"], 0);
  EXPECT_EQ(rec["level_step_m"], 500.0);
  // The half metre shows that the limit keeps its fraction and is not rounded to whole metres.
  EXPECT_EQ(rec["max_altitude_m"], 25000.5);
  EXPECT_EQ(rec["counters"]["levels_outside_altitude_window"], 3);
  EXPECT_EQ(rec["counters"]["rows_by_variable"], ordered_json::object());
  EXPECT_EQ(sl_testing::slurp(out), std::string(sl_obs::table::kHeader) + "\n");
  const auto v = gnssro({"verify", "--file", out.string(), "--record", (tmp / "e.json").string()});
  EXPECT_EQ(v.exit_code, 0) << v.err;
}

// One --out names two outputs, the CSV and the record beside it with the extension json, and both
// are compared with the inputs. Here fetch.csv is a free name, but its record would land on
// fetch.json, which the same command reads.
TEST_F(GnssroTable, OutNeverOverwritesWhatTheCommandReads) {
  // The record beside the CSV would be the fetch record.
  auto r = gnssro({"table", "--files", a().string(), "--fetch-record", record().string(), "--out",
                   (tmp / "fetch.csv").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "sl_gnssro: --out " + (tmp / "fetch.csv").string() + " would overwrite " +
                       record().string() + "\n");
  // The CSV would be an input.
  r = gnssro({"table", "--files", a().string(), "--out", a().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("sl_gnssro: --out " + a().string() + " would overwrite ")) << r.err;
  EXPECT_TRUE(gnssro_test::write_l2a({}, tmp / "in" / "a.nc"));  // still readable, unchanged
  EXPECT_FALSE(fs::exists(tmp / "fetch.csv"));
}

// A 1 TiB sparse file is refused at the netCDF file cap in one line, before
// any of it is read or allocated, and nothing is written.
TEST_F(GnssroTable, AFileOverTheCapIsRefusedInOneLine) {
  const fs::path huge = tmp / "in" / "huge.nc";
  sl_testing::sparse_file(huge, std::uint64_t{1} << 40);
  const fs::path out = tmp / "o.csv";
  // The good a.nc comes first, so this also shows that a file already accepted leaves no partial
  // table when a later one is refused.
  const auto r =
      gnssro({"table", "--files", a().string() + "," + huge.string(), "--out", out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The sparse file is 2^40 bytes long and the limit is 2^30 bytes, or 1 GiB.
  EXPECT_EQ(r.err, "sl_gnssro: cannot read " + huge.string() +
                       ": the file holds 1099511627776 bytes, more than the limit of 1073741824 "
                       "bytes\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(tmp / "o.json"));
}

TEST_F(GnssroTable, ABadInputEndsTheRunAndWritesNothing) {
  sl_testing::spit(tmp / "in" / "bad.nc", "not netCDF");
  const fs::path out = tmp / "o.csv";
  auto r = gnssro({"table", "--files", a().string() + "," + (tmp / "in" / "bad.nc").string(),
                   "--out", out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(tmp / "o.json"));
  // The input file is good this time and the record has the right schema and status, so the run
  // stops on the empty entry, which lacks its first required field.
  sl_testing::spit(record(),
                   R"({"schema":"nimbo-obs.gnssro-fetch.v1","status":"READY","files":[{}]})");
  r = gnssro({"table", "--files", a().string(), "--fetch-record", record().string(), "--out",
              out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("sl_gnssro: missing field `key`")) << r.err;
}

}  // namespace
