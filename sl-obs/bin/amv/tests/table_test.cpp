// table and verify through the real sl_amv over granules written by ncgen:
// two granules with vectors and one without "nMeasures", a fetch record,
// thinning on and off, the record beside the CSV, and each failure.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "amv_programs.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_obs/files.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using sl_testing::RunResult;

namespace {

const fs::path kCdl = fs::path(SL_AMV_TEST_DIR) / "cdl";
const fs::path kSatCdl = fs::path(SL_SAT_CDL_DIR);
// The stamp after "c" matters below: 00:15:00 here and 00:16:00 in kB come out as the
// published_time of their rows.
const std::string kA =
    "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
const std::string kB =
    "OR_ABI-L2-DMWF-M6C08_G18_s20240020000000_e20240020009000_c20240020016000.nc";
const std::string kC =
    "OR_ABI-L2-DMWF-M6C07_G16_s20240020000000_e20240020009000_c20240020017000.nc";

// `latency` is pasted in as bare JSON, so "30" becomes a number and "null" a null, while
// `fetched_at` is quoted. Satellite and band are G16 and 14 even in the entry for kB, whose rows
// are expected as G18-C08, so the table does not take them from here.
std::string fetch_entry(const std::string& name, const std::string& latency,
                        const std::string& fetched_at) {
  return R"({"key": "ABI-L2-DMWF/2024/002/00/)" + name +
         R"(", "bucket": "noaa-goes16", "satellite": "G16", "band": 14,
    "scan_start": "2024-01-02T00:00:00", "scan_end": "2024-01-02T00:09:00",
    "last_modified": null, "behind_scan_end_s": )" +
         latency + R"(, "bytes": 1, "path": "/c/x", "sha256": "00", "cache_hit": false,
    "fetched_at": ")" +
         fetched_at + "\"}";
}

class Table : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs on a missing granule. The
  // entry for kB has neither a latency nor a readable fetch time, to show that both gaps are
  // tolerated.
  void SetUp() override {
    ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / "winds_a.cdl"), dir / "in" / kA));
    ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / "winds_b.cdl"), dir / "in" / kB));
    ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kSatCdl / "no_measures.cdl"), dir / "in" / kC));
    sl_testing::spit(dir / "fetch.json",
                     R"({"schema": "nimbo-obs.amv-fetch.v1", "status": "READY", "bucket": "b",
  "product": "ABI-L2-DMWF", "cache_dir": "/c", "total_bytes": 3, "cache_hits": 0,
  "latency_basis": "x", "wall_s": 0.5, "files": [)" +
                         fetch_entry(kA, "30", "2024-01-02T00:20:00") + ",\n" +
                         fetch_entry(kB, "null", "not a time") + ",\n" +
                         fetch_entry(kC, "95", "2024-01-02T00:21:00") + "]}");
  }

  // The program runs inside the temporary directory, so the relative paths in the arguments, and
  // in the error messages that repeat them, need no absolute prefix.
  RunResult amv(std::vector<std::string> args) {
    args.insert(args.begin(), amv_test::kProgram.string());
    return sl_testing::run(args, dir.path());
  }

  // The granules arrive through two --files options, the first a comma list with a blank. Their
  // order A, B, C matters because thinning breaks ties by file order. `extra` goes last.
  RunResult table(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"table",       "--files",        "in/" + kA + ", in/" + kB,
                                     "--files",     "in/" + kC,       "--out",
                                     "out/amv.csv", "--fetch-record", "fetch.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return amv(args);
  }

  sl_testing::TempDir dir;
};

}  // namespace

TEST_F(Table, WritesTheThinnedRowsAndTheRecordBesideThem) {
  const RunResult r = table();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The record on standard output and the one beside the CSV are the same bytes.
  EXPECT_EQ(r.out, sl_testing::slurp(dir / "out" / "amv.json"));
  const std::string csv = sl_testing::slurp(dir / "out" / "amv.csv");
  const ordered_json j = ordered_json::parse(r.out);
  EXPECT_EQ(j["schema"], "nimbo-obs.amv-table.v1");
  EXPECT_EQ(j["status"], "READY");
  EXPECT_EQ(j["source"], "goes-dmw");
  EXPECT_EQ(j["path"], sl_obs::absolute_uri(dir / "out" / "amv.csv"));
  EXPECT_EQ(j["sha256"], sl_nexrad::s3::hex_sha256(csv));
  // Four vectors are kept and each gives two rows, one for u and one for v.
  EXPECT_EQ(j["rows"], 8);
  EXPECT_EQ(j["bytes"], csv.size());
  // The record is matched as text, so member order, spacing and number format are checked too. The
  // counters must add up: 13 vectors, 10 of them good, less 2 for zenith, 1 for pressure, 1 for
  // speed and 1 for direction leaves 5 candidates, and thinning takes 1. The quality values are
  // sorted as text, so "10" comes before "2", and a layer without vectors is left out.
  EXPECT_NE(r.out.find(R"("thinning": {
    "enabled": true,
    "box_deg": 0.5,
    "layer_hpa": 50.0,
    "rule": "one vector per satellite, hour, lat/lon box and pressure layer; smallest local zenith angle wins, ties by file order; bands pooled"
  },
  "max_zenith_deg": 68.0,
  "errors_by_layer_m_s": {
    "high_above_400hPa": 5.0,
    "low_below_700hPa": 3.0,
    "mid_700_to_400hPa": 4.0
  },
  "counters": {
    "files_read": 3,
    "files_empty": 1,
    "vectors_in_files": 13,
    "dqf_good": 10,
    "dqf_by_value": {
      "-1": 1,
      "0": 10,
      "10": 1,
      "2": 1
    },
    "dqf_fill": 0,
    "fill_position": 0,
    "fill_pressure": 0,
    "fill_wind": 0,
    "fill_time": 0,
    "zenith_rejected": 2,
    "pressure_out_of_range": 1,
    "speed_out_of_range": 1,
    "direction_out_of_range": 1,
    "candidates": 5,
    "thinned_away": 1,
    "vectors_kept": 4,
    "rows_by_variable": {
      "wind_u_m_s": 4,
      "wind_v_m_s": 4
    },
    "vectors_by_layer": {
      "high_above_400hPa": 1,
      "low_below_700hPa": 3
    },
    "vectors_by_satellite_band": {
      "G16-C14": 2,
      "G18-C08": 2
    }
  },)"),
            std::string::npos)
      << r.out;
  const ordered_json& files = j["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"], sl_obs::absolute_uri(dir / "in" / kA));
  EXPECT_EQ(files[0]["sha256"], sl_nexrad::s3::hex_sha256(sl_testing::slurp(dir / "in" / kA)));
  EXPECT_EQ(files[0]["satellite"], "G16");
  EXPECT_EQ(files[0]["band"], 14);
  EXPECT_EQ(files[0]["scan_start"], "2024-01-02T00:00:00");
  EXPECT_EQ(files[0]["scan_end"], "2024-01-02T00:09:00");
  // kA holds 11 of the 13 vectors and 8 of the 10 good ones; the remaining two, both good, are in
  // kB.
  EXPECT_EQ(files[0]["vectors_in_file"], 11);
  EXPECT_EQ(files[0]["vectors_good"], 8);
  EXPECT_EQ(files[0]["behind_scan_end_s"], 30);
  // A null in the fetch record stays null and does not turn into 0.
  EXPECT_TRUE(files[1]["behind_scan_end_s"].is_null());
  EXPECT_EQ(files[2]["vectors_in_file"], 0);
  EXPECT_EQ(files[2]["vectors_good"], 0);
  EXPECT_EQ(files[2]["behind_scan_end_s"], 95);
  // 95 is the latency of kC, which adds no rows. An empty granule still counts here, and the null
  // of kB does not spoil the total.
  EXPECT_EQ(j["latency_behind_real_time_s"], 95);
  EXPECT_EQ(j["latency_basis"],
            "bucket LastModified minus the scan end in the filename (from --fetch-record)");

  // Survivors in candidate order: A row 1, A row 9, B row 0, B row 1; u before v.
  const std::string rev_a =
      sl_nexrad::s3::hex_sha256(sl_testing::slurp(dir / "in" / kA)).substr(0, 12);
  // The inner find gives the end of the header and the outer one the end of the first row; the + 1
  // keeps that row's line break.
  const std::string first = csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1);
  // The level of 71000 Pa is 710 hPa, in the layer below 700 hPa, hence the error of 3. The
  // received time is the fetched_at of the record's entry, and the revision is the first 12 digits
  // of the granule's SHA-256.
  EXPECT_EQ(first,
            "source,station_id,latitude_deg,longitude_deg,elevation_m,level_pa,valid_time,variable,"
            "value,error,measurement,nominal_time,published_time,received_time,revision\n"
            "goes-dmw,G16-C14,10.10000,20.10000,2900.5,71000.0,2024-01-02T00:00:01Z,wind_u_m_s,"
            "10,3,amv_assigned_pressure,,2024-01-02T00:15:00Z,2024-01-02T00:20:00Z," +
                rev_a + "\n")
      << csv;
  EXPECT_NE(csv.find(",G18-C08,40.00000,-100.00000,"), std::string::npos) << csv;
  // "not a time" in the fetch record leaves the received time empty and does not fail the run.
  EXPECT_NE(csv.find("2024-01-02T00:16:00Z,,"), std::string::npos) << csv;  // no received time
}

// One vector has a zenith angle between 68 and 68.0001, so the slightly higher limit moves it from
// the rejected to the candidates: 2 and 5 with the default limit become 1 and 6.
TEST_F(Table, WithoutThinningEveryCandidateIsKept) {
  const RunResult r = table({"--no-thin", "--thin-deg", "2", "--max-zenith-deg", "68.0001"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ordered_json j = ordered_json::parse(r.out);
  EXPECT_EQ(j["thinning"]["enabled"], false);
  // The box size is recorded as given even though thinning is off, and the layer keeps its default
  // of 50.
  EXPECT_EQ(j["thinning"]["box_deg"], 2.0);
  EXPECT_EQ(j["thinning"]["layer_hpa"], 50.0);
  EXPECT_EQ(j["max_zenith_deg"], 68.0001);
  EXPECT_EQ(j["counters"]["zenith_rejected"], 1);
  EXPECT_EQ(j["counters"]["candidates"], 6);
  EXPECT_EQ(j["counters"]["thinned_away"], 0);
  EXPECT_EQ(j["counters"]["vectors_kept"], 6);
  // Six vectors at two rows each.
  EXPECT_EQ(j["rows"], 12);
}

// Having no vectors is a success with its own status, EMPTY, and the CSV still gets its header.
// The output name has no extension, so the record's name is formed by adding .json.
TEST_F(Table, AnEmptyGranuleAloneGivesAHeaderOnlyTable) {
  const RunResult r = amv({"table", "--files", "in/" + kC, "--out", "empty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sl_testing::slurp(dir / "empty"),
            "source,station_id,latitude_deg,longitude_deg,elevation_m,level_pa,valid_time,variable,"
            "value,error,measurement,nominal_time,published_time,received_time,revision\n");
  const ordered_json j = ordered_json::parse(sl_testing::slurp(dir / "empty.json"));
  EXPECT_EQ(j["status"], "EMPTY");
  EXPECT_EQ(j["rows"], 0);
  EXPECT_EQ(j["counters"]["files_read"], 1);
  EXPECT_EQ(j["counters"]["files_empty"], 1);
  EXPECT_EQ(j["counters"]["vectors_in_files"], 0);
  // Without --fetch-record there is no latency to state, so both fields are null.
  EXPECT_TRUE(j["files"][0]["behind_scan_end_s"].is_null());
  EXPECT_TRUE(j["latency_behind_real_time_s"].is_null());
}

TEST_F(Table, FailuresStopBeforeAnythingIsWritten) {
  fs::create_directories(dir / "adir");
  // Well formed, and refused for its schema alone.
  sl_testing::spit(dir / "list.json",
                   R"({"schema": "nimbo-obs.amv-list.v1", "status": "READY", "bucket": "b",
  "product": "P", "cache_dir": "/c", "total_bytes": 0, "cache_hits": 0, "latency_basis": "x",
  "wall_s": 1, "files": []})");
  sl_testing::spit(dir / "bad.json", "{");
  // It carries the name of a real granule in a folder of its own, so the name passes and the
  // missing variable is what fails.
  ASSERT_TRUE(
      sl_testing::ncgen(sl_testing::slurp(kSatCdl / "no_dqf.cdl"), dir / "in" / ("x/" + kA)));
  // CDL text under a granule's name: the name parses, but the netCDF library does not know the
  // format.
  sl_testing::spit(dir / "in" / "text" / kA, "netcdf winds {\n}\n");
  // 1 TiB without a block on disk: refused at the netCDF file cap, never allocated.
  sl_testing::sparse_file(dir / "in" / "huge.nc", std::uint64_t{1} << 40);
  const std::string a = "in/" + kA;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several cases depend on the order of the checks. The record's path comes from --out, so
  // fetch.csv would put its record on top of fetch.json, which is an input. The names missing.nc
  // and huge.nc are no granule names either, yet their errors are about reading, so a file is read
  // before its name is judged; fetch.json can be read and fails on its name. Where a sound granule
  // accompanies a bad one, the run still fails as a whole.
  const std::vector<Case> cases = {
      {{"table", "--out", "o.csv"}, "--files is required (one or more DMW granules)"},
      {{"table", "--files", a}, "--out FILE.csv is required"},
      {{"table", "--files", a, "--out", "adir"}, "--out adir is a directory; give the CSV path"},
      {{"table", "--files", a, "--out", "fetch.csv", "--fetch-record", "fetch.json"},
       "--out fetch.csv would overwrite fetch.json"},
      {{"table", "--files", a, "--out", a}, "--out " + a + " would overwrite " + a},
      {{"table", "--files", a, "--out", "o.csv", "--fetch-record", "none.json"},
       "cannot read none.json: No such file or directory (os error 2)"},
      {{"table", "--files", a, "--out", "o.csv", "--fetch-record", "bad.json"},
       "bad.json is not a fetch record: EOF while parsing an object at line 1 column 2"},
      {{"table", "--files", a, "--out", "o.csv", "--fetch-record", "list.json"},
       R"(list.json declares schema "nimbo-obs.amv-list.v1", expected "nimbo-obs.amv-fetch.v1")"},
      {{"table", "--files", "in/missing.nc," + a, "--out", "o.csv"},
       "cannot read in/missing.nc: No such file or directory (os error 2)"},
      {{"table", "--files", a + ",in/huge.nc", "--out", "o.csv"},
       "cannot read in/huge.nc: the file holds 1099511627776 bytes, more than the limit of "
       "1073741824 bytes"},
      {{"table", "--files", "in/x/" + kA + "," + a, "--out", "o.csv"},
       "in/x/" + kA +
           ": variable \"DQF\" is missing; the DMW product table names it (lat, lon, pressure, "
           "wind_speed, wind_direction, time, local_zenith_angle, DQF) and a file without it is "
           "not a DMW granule this reader knows"},
      {{"table", "--files", a + ",in/text/" + kA, "--out", "o.csv"},
       "in/text/" + kA + ": NetCDF read error: NetCDF: Unknown file format"},
      {{"table", "--files", "fetch.json", "--out", "o.csv"},
       "GOES filename missing OR product prefix: fetch.json"},
  };
  for (const Case& c : cases) {
    const RunResult r = amv(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a failure is one line with the program's name
    // and nothing besides.
    EXPECT_EQ(r.err, "sl_amv: " + c.err + "\n");
  }
  // Checked once after all the cases, which share these outputs: a file left behind by one of them
  // would still be here.
  EXPECT_FALSE(fs::exists(dir / "o.csv"));
  EXPECT_FALSE(fs::exists(dir / "o.json"));
  EXPECT_FALSE(fs::exists(dir / "fetch.csv"));
}

TEST_F(Table, VerifyRehashesTheTable) {
  ASSERT_EQ(table().exit_code, 0);
  const std::string csv = sl_testing::slurp(dir / "out" / "amv.csv");
  const std::string digest = sl_nexrad::s3::hex_sha256(csv);
  const std::string path = sl_obs::absolute_uri(dir / "out" / "amv.csv");
  // Builds the exact text of a verify record. The actual digest is that of the unchanged table, so
  // this serves the checks made before the CSV is altered below.
  auto verify_record = [&](const std::string& status, const std::string& stated) {
    return "{\n  \"schema\": \"nimbo-obs.amv-verify.v1\",\n  \"status\": \"" + status +
           "\",\n  \"path\": \"" + path + "\",\n  \"stated_sha256\": \"" + stated +
           "\",\n  \"actual_sha256\": \"" + digest + "\"\n}\n";
  };
  const std::vector<std::string> verify = {"verify", "--file", "out/amv.csv", "--record",
                                           "out/amv.json"};
  const RunResult ok = amv(verify);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, verify_record("VERIFIED", digest));

  struct Case {
    std::string record;
    std::string stated;
  };
  // The same digest in capitals. It has to count as a mismatch, because the digests are compared
  // as text.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest that is a number and one that is absent are both stated as an empty string, and both
  // end as a mismatch, not as an unreadable record.
  const std::vector<Case> mismatches = {
      {R"({"schema": "nimbo-obs.amv-table.v1", "sha256": 12})", ""},
      {R"({"schema": "nimbo-obs.amv-table.v1"})", ""},
      {R"({"schema": "nimbo-obs.amv-table.v1", "sha256": ")" + upper + "\"}", upper},
  };
  for (const Case& c : mismatches) {
    sl_testing::spit(dir / "r.json", c.record);
    const RunResult r = amv({"verify", "--file", "out/amv.csv", "--record", "r.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // On a mismatch the record goes to standard error and standard output stays empty, so the
    // output of a failed run cannot be taken for a result. The record's own line break plus one
    // more leaves a blank line at the end.
    EXPECT_EQ(r.err,
              "sl_amv: table digest mismatch:\n" + verify_record("MISMATCH", c.stated) + "\n");
  }
  // The digest is right and only the schema is wrong, so the refusal shows that a matching digest
  // is not enough.
  sl_testing::spit(dir / "r.json",
                   R"({"schema": "nimbo-obs.amv-fetch.v1", "sha256": ")" + digest + "\"}");
  EXPECT_EQ(amv({"verify", "--file", "out/amv.csv", "--record", "r.json"}).err,
            "sl_amv: r.json does not declare nimbo-obs.amv-table.v1\n");

  std::string changed = csv;
  // Flipping one bit keeps the size as it was, so only hashing the file again can reveal the
  // change. The record is still the one the table run wrote.
  changed[changed.size() / 2] ^= 1;
  sl_testing::spit(dir / "out" / "amv.csv", changed);
  const RunResult bad = amv(verify);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("\"status\": \"MISMATCH\""), std::string::npos) << bad.err;
  // No file "x" exists, yet the message is about the absent option, so the options are checked
  // before a file is opened.
  EXPECT_EQ(amv({"verify", "--record", "x"}).err, "sl_amv: --file is required\n");
  EXPECT_EQ(amv({"verify", "--file", "x"}).err, "sl_amv: --record is required\n");
}
