// sl_gnssro table --tarballs, the real binary on tarballs GNU tar and gzip
// make from atmPrf members ncgen writes, then verify.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "atmprf_fixture.hpp"
#include "gnssro_programs.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/json.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using gnssro_test::gnssro;

// Builds one small archive tree that holds each kind of member the command tells apart: three good
// profiles around midnight, one of another product, one flagged bad and one that is not netCDF.
// The tests pack it with tarball(), run the command through table() and check that the counts add
// up to these six.
class GnssroTarballs : public ::testing::Test {
 protected:
  void SetUp() override {
    using gnssro_test::atmprf_at;
    // This profile lies exactly at 2026-09-01T00:00:00 and the next one a second later, so a
    // window that starts and ends at midnight keeps the first and drops the second.
    add("2026/244/atmPrf_C2E1.2026.244.00.00.G05_0001.0001_nc", atmprf_at(2026, 9, 1, 0, 0));
    add("2026/244/atmPrf_C2E2.2026.244.00.00.G07_0001.0001_nc", atmprf_at(2026, 9, 1, 0, 0, "1"));
    // One second before midnight, and written as netCDF-4 where the others are classic, so both
    // formats pass through the same run.
    add("2026/243/atmPrf_PAZ1.2026.243.23.59.G09_0001.0001_nc",
        atmprf_at(2026, 8, 31, 23, 59, "59"), "nc4");
    // Same content as the first member under a wetPrf name: it must be skipped because of its
    // name, not because it cannot be read.
    add("2026/244/wetPrf_C2E1.2026.244.00.00.G05_0001.0001_nc", atmprf_at(2026, 9, 1, 0, 0));
    gnssro_test::AtmPrf bad = atmprf_at(2026, 9, 1, 0, 0);
    // The profile is otherwise good, so it is the flag alone that moves it from the profiles read
    // to the bad ones, counted under the flag's text "1".
    bad.attributes["bad"] = "\"1\"";
    add("2026/244/atmPrf_bad_nc", bad);
    // The name is that of a profile but the content is not netCDF, so this one counts as
    // unreadable and does not end the run.
    sl_testing::spit(members / "2026/244/atmPrf_junk_nc", "junk");
    names.push_back("2026/244/atmPrf_junk_nc");
  }

  void add(const std::string& name, const gnssro_test::AtmPrf& m,
           const std::string& kind = "classic") {
    // A name is listed once its file exists, because tar fails on a listed name it cannot find.
    // The assertion leaves just this helper, while the test is still marked as failed.
    ASSERT_FALSE(gnssro_test::atmprf_bytes(m, members / name, kind).empty()) << name;
    names.push_back(name);
  }

  // A tarball of the members with GNU tar; "z" asks tar for gzip.
  fs::path tarball(const std::string& file, const std::string& flags = "-cf") {
    // With -C the names stay relative to the members directory, so the archive stores
    // "2026/244/..." and not a temporary path. The members keep the order of names, which the
    // tests on examples rely on.
    std::vector<std::string> argv = {"/usr/bin/tar", flags, (tmp / file).string(), "-C",
                                     members.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    const auto r = sl_testing::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return tmp / file;
  }

  // Runs the command and expects success. Standard output must equal the record file byte for
  // byte, and that file sits beside the CSV with the extension json. If the run fails, the output
  // must be empty and the result is a null JSON value.
  ordered_json table(const std::vector<std::string>& extra, const fs::path& out) {
    std::vector<std::string> args = {"table", "--out", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = gnssro(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              r.exit_code == 0 ? sl_testing::slurp(fs::path(out).replace_extension("json")) : "");
    return r.exit_code == 0 ? ordered_json::parse(r.out) : ordered_json();
  }

  sl_testing::TempDir tmp;
  // Must be declared after tmp: members are initialised in the order of their declaration, and
  // this path is built from tmp.
  fs::path members = tmp / "members";
  std::vector<std::string> names;
};

TEST_F(GnssroTarballs, WindowCountsAndProvenance) {
  const fs::path tar = tarball("atmPrf_nrt_2026_244.tar.gz", "-czf");
  // As with single files, the stated directory, size and digest differ from the real tarball, and
  // its two times must still reach the rows.
  sl_testing::spit(tmp / "cdaac.json", R"({"schema":"nimbo-obs.gnssro-cdaac-fetch.v1",
    "status":"READY","files":[{"mission":"cosmic2","day":"2026-09-01","url":"u",
    "path":"/cache/cdaac/cosmic2/atmPrf_nrt_2026_244.tar.gz","bytes":1,"sha256":"s",
    "last_modified":"2026-09-02T06:00:00","fetched_at":"2026-09-02T07:00:00","cache_hit":false}]})");
  const fs::path out = tmp / "out" / "t.csv";
  // A bare date means midnight, not the whole day, and blanks around it are ignored. Start and end
  // are thus the same instant, and the one profile kept proves that both ends belong to the
  // window.
  const ordered_json rec = table({"--tarballs", tar.string(), "--start", "2026-09-01", "--end",
                                  " 2026-09-01 ", "--fetch-record", (tmp / "cdaac.json").string()},
                                 out);
  EXPECT_EQ(rec["source"], "cdaac-ro");
  EXPECT_EQ(rec["status"], "READY");
  EXPECT_EQ(rec["window_start"], "2026-09-01T00:00:00");
  EXPECT_EQ(rec["window_end"], "2026-09-01T00:00:00");
  EXPECT_EQ(rec["files"], ordered_json::array());
  ASSERT_EQ(rec["tarballs"].size(), 1u);
  const ordered_json& t = rec["tarballs"][0];
  EXPECT_EQ(sl_testing::keys_of(t),
            (std::vector<std::string>{"path", "bytes", "sha256", "members", "profiles_read",
                                      "profiles_kept", "profiles_bad_flag",
                                      "profiles_outside_window", "profiles_unreadable", "rows",
                                      "first_time", "last_time", "unreadable_examples"}));
  const std::string bytes = sl_testing::slurp(tar);
  EXPECT_EQ(t["path"], fs::canonical(tar).string());
  EXPECT_EQ(t["bytes"], bytes.size());
  EXPECT_EQ(t["sha256"], sl_nexrad::s3::hex_sha256(bytes));
  EXPECT_EQ(t["members"], 6);
  EXPECT_EQ(t["profiles_read"], 3);
  // Of the three profiles read, the one at 00:00:00 is kept, and those at 23:59:59 and 00:00:01
  // are outside the window.
  EXPECT_EQ(t["profiles_kept"], 1);
  EXPECT_EQ(t["profiles_outside_window"], 2);
  EXPECT_EQ(t["profiles_bad_flag"], 1);
  EXPECT_EQ(t["profiles_unreadable"], 1);
  // The single kept profile has three levels, each of which gives a row.
  EXPECT_EQ(t["rows"], 3);
  // The first and last times cover the profiles read, not just those kept, so they reach past the
  // window on both sides.
  EXPECT_EQ(t["first_time"], "2026-08-31T23:59:59");
  EXPECT_EQ(t["last_time"], "2026-09-01T00:00:01");
  ASSERT_EQ(t["unreadable_examples"].size(), 1u);
  EXPECT_TRUE(t["unreadable_examples"][0].get<std::string>().starts_with(
      "2026/244/atmPrf_junk_nc: not a NetCDF file ("));
  const ordered_json& c = rec["counters"];
  EXPECT_EQ(c["tarballs_read"], 1);
  EXPECT_EQ(c["tarball_members"], 6);
  EXPECT_EQ(c["members_not_profiles"], 1);
  EXPECT_EQ(c["profiles_read"], 3);
  EXPECT_EQ(c["files_read"], 0);
  EXPECT_EQ(c["bad_flags"], ordered_json({{"1", 1}}));
  // Only kept profiles are counted by station, so C2E2 and PAZ1 are absent although both were
  // read.
  EXPECT_EQ(c["profiles_by_station_prefix"], ordered_json({{"C2E1", 1}}));
  // Members add up: not profiles + bad + unreadable + read.
  EXPECT_EQ(c["members_not_profiles"].get<int>() + t["profiles_bad_flag"].get<int>() +
                t["profiles_unreadable"].get<int>() + t["profiles_read"].get<int>(),
            t["members"].get<int>());

  const std::string csv = sl_testing::slurp(out);
  const std::string rev = sl_nexrad::s3::hex_sha256(bytes).substr(0, 12);
  EXPECT_NE(csv.find("\ncdaac-ro,C2E1-G05,10.00000,170.00000,1000.0,90000.0,2026-09-01T00:00:00Z,"
                     "refractivity_n,250,"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",ro_refractivity_tangent_point,,2026-09-02T06:00:00Z,2026-09-02T07:00:00Z," +
                     rev + "\n"),
            std::string::npos)
      << csv;
  const auto v =
      gnssro({"verify", "--file", out.string(), "--record", (tmp / "out" / "t.json").string()});
  EXPECT_EQ(v.exit_code, 0) << v.err;

  // Every profile outside the window: no row, but the times of those read.
  const ordered_json later =
      table({"--tarballs", tar.string(), "--start", "2026-09-02T00:00:00Z"}, tmp / "later.csv");
  const ordered_json& l = later["tarballs"][0];
  EXPECT_EQ(later["status"], "EMPTY");
  // No --end was given, so the window is open on that side and its field is null.
  EXPECT_TRUE(later["window_end"].is_null());
  EXPECT_EQ(l["profiles_kept"], 0);
  EXPECT_EQ(l["profiles_outside_window"], 3);
  EXPECT_EQ(l["rows"], 0);
  EXPECT_EQ(l["first_time"], "2026-08-31T23:59:59");
  EXPECT_EQ(l["last_time"], "2026-09-01T00:00:01");
  EXPECT_EQ(later["counters"]["profiles_by_station_prefix"], ordered_json::object());
}

// Packs the same members four ways and expects the same counts from each: plain tar, plain tar
// under a .TAR.GZ name, two gzip members in a row, and ordinary gzip.
TEST_F(GnssroTarballs, EveryFormOfTheStreamReadsTheSame) {
  const fs::path plain = tarball("day.tar");
  const std::string tar_bytes = sl_testing::slurp(plain);
  sl_testing::spit(tmp / "day.TAR.GZ", tar_bytes);  // plain: the gzip test is case-sensitive
  // The cut falls in the middle of the tar stream, so a reader that stopped at the end of the
  // first gzip member would lose the rest of the archive.
  const std::size_t half = tar_bytes.size() / 2;
  sl_testing::spit(tmp / "joined.tar.gz", sl_testing::gzip_bytes(tar_bytes.substr(0, half)) +
                                              sl_testing::gzip_bytes(tar_bytes.substr(half)));
  const fs::path tgz = tarball("day.tgz", "-czf");
  const ordered_json rec =
      table({"--tarballs", plain.string() + "," + (tmp / "day.TAR.GZ").string(), "--tarballs",
             (tmp / "joined.tar.gz").string() + "," + tgz.string()},
            tmp / "all.csv");
  ASSERT_EQ(rec["tarballs"].size(), 4u);
  for (const auto& t : rec["tarballs"]) {
    EXPECT_EQ(t["members"], 6) << t["path"];
    EXPECT_EQ(t["profiles_read"], 3) << t["path"];
    // Without a window nothing is outside, so all three profiles are kept and give 3 times 3 rows.
    EXPECT_EQ(t["profiles_kept"], 3) << t["path"];
    EXPECT_EQ(t["rows"], 9) << t["path"];
  }
  // Four tarballs of 6 members make 24, and four times 9 rows make 36.
  EXPECT_EQ(rec["counters"]["tarball_members"], 24);
  EXPECT_EQ(rec["rows"], 36);
  EXPECT_TRUE(rec["window_start"].is_null());

  // A gzip stream cut short ends the run with the tar reader's label.
  const std::string gz = sl_testing::slurp(tgz);
  // Unlike an unreadable member, which is counted and passed over, a broken stream is an error of
  // the whole run and leaves no table behind.
  sl_testing::spit(tmp / "cut.tgz", gz.substr(0, gz.size() / 2));
  const auto r = gnssro(
      {"table", "--tarballs", (tmp / "cut.tgz").string(), "--out", (tmp / "cut.csv").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("sl_gnssro: " + (tmp / "cut.tgz").string() + ": ")) << r.err;
  EXPECT_FALSE(fs::exists(tmp / "cut.csv"));
}

// A file named like the tarball plus ".sha256" can supply the digest in place of hashing. Its
// value goes into the record and the last CSV column, so just 64 lower-case hex digits are
// accepted; for other content the digest is computed from the bytes.
TEST_F(GnssroTarballs, OnlyALowerCaseHexSidecarStandsForTheDigest) {
  const fs::path tar = tarball("t.tar");
  const std::string computed = sl_nexrad::s3::hex_sha256(sl_testing::slurp(tar));
  // Well formed but not the tarball's real digest, so finding it in the record proves that the
  // sidecar was used.
  const std::string other(64, 'a');
  struct Case {
    std::string sidecar;
    std::string digest;
  };
  // In order: blanks around a good digest are dropped; 63 digits are too few; 65 are too many;
  // upper case is refused; and the last has the right length, 7 + 57 = 64, but contains a comma,
  // which would split the CSV column.
  const std::vector<Case> cases = {
      {"  " + other + "\n", other},
      {other.substr(1) + "\n", computed},
      {other + "b\n", computed},
      {std::string(64, 'A') + "\n", computed},
      {"abc,def" + std::string(57, '0') + "\n", computed},
  };
  for (const Case& c : cases) {
    sl_testing::spit(tmp / "t.tar.sha256", c.sidecar);
    const ordered_json rec = table({"--tarballs", tar.string()}, tmp / "s.csv");
    EXPECT_EQ(rec["tarballs"][0]["sha256"], c.digest) << c.sidecar;
    EXPECT_NE(sl_testing::slurp(tmp / "s.csv").find("," + c.digest.substr(0, 12) + "\n"),
              std::string::npos);
  }
  // A 1 TiB sparse sidecar is no sidecar: refused at its cap, never read whole.
  sl_testing::sparse_file(tmp / "t.tar.sha256", std::uint64_t{1} << 40);
  EXPECT_EQ(table({"--tarballs", tar.string()}, tmp / "s.csv")["tarballs"][0]["sha256"], computed);
  // The sidecar is an input: --out may not overwrite it.
  const auto r =
      gnssro({"table", "--tarballs", tar.string(), "--out", (tmp / "t.tar.sha256").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(" would overwrite "), std::string::npos) << r.err;
}

TEST_F(GnssroTarballs, UnreadableExamplesAndTarballsWithoutProfiles) {
  // Drops the names from SetUp but not their files. Only listed names are packed, so junk.tar
  // holds just the six files made here.
  names.clear();
  for (int i = 0; i < 6; ++i) {
    const std::string name = "atmPrf_junk" + std::to_string(i) + "_nc";
    sl_testing::spit(members / name, "junk");
    names.push_back(name);
  }
  const fs::path junk = tarball("junk.tar");
  names = {"2026/244/wetPrf_C2E1.2026.244.00.00.G05_0001.0001_nc", "2026/244/atmPrf_junk_nc"};
  // Renaming the junk file takes away its atmPrf name, so the same bytes now count as a member
  // that is no profile instead of an unreadable one.
  fs::rename(members / "2026/244/atmPrf_junk_nc", members / "2026/244/readme");
  names[1] = "2026/244/readme";
  const fs::path none = tarball("none.tar");
  const ordered_json rec =
      table({"--tarballs", junk.string() + "," + none.string()}, tmp / "u.csv");
  EXPECT_EQ(rec["status"], "EMPTY");
  const ordered_json& j = rec["tarballs"][0];
  EXPECT_EQ(j["profiles_unreadable"], 6);
  // All six failures are counted, but only the first five are quoted, in archive order, so the
  // last example is number 4.
  EXPECT_EQ(j["unreadable_examples"].size(), 5u);
  EXPECT_TRUE(j["unreadable_examples"][4].get<std::string>().starts_with("atmPrf_junk4_nc: "));
  const ordered_json& n = rec["tarballs"][1];
  EXPECT_EQ(n["members"], 2);
  EXPECT_EQ(n["profiles_read"], 0);
  // No profile was read from this tarball, so there is no time to report and both fields are null.
  EXPECT_TRUE(n["first_time"].is_null());
  EXPECT_TRUE(n["last_time"].is_null());
  EXPECT_EQ(rec["counters"]["members_not_profiles"], 2);
  EXPECT_EQ(rec["counters"]["profiles_unreadable"], 6);

  const auto r = gnssro(
      {"table", "--tarballs", (tmp / "gone.tar").string(), "--out", (tmp / "g.csv").string()});
  EXPECT_EQ(r.err, "sl_gnssro: cannot open " + (tmp / "gone.tar").string() +
                       ": No such file or directory (os error 2)\n");
}

// The tarball whose atmPrf member made the netCDF library allocate 4 GiB
// (its classic header claims far more than its 564 bytes): the header check
// refuses the member, which is one unreadable example in one line.
TEST_F(GnssroTarballs, AMemberWhoseHeaderOverstatesItsBytesIsUnreadable) {
  const fs::path tar = tmp / "name-length.tar";
  fs::copy_file(fs::path(SL_GNSSRO_TEST_DIR) / "data" / "atmprf-name-length.tar", tar);
  // table() also expects exit code 0, so the refused member must not end the run.
  const ordered_json rec = table({"--tarballs", tar.string()}, tmp / "n.csv");
  EXPECT_EQ(rec["status"], "EMPTY");
  const ordered_json& t = rec["tarballs"][0];
  EXPECT_EQ(t["members"], 1);
  EXPECT_EQ(t["profiles_unreadable"], 1);
  EXPECT_EQ(t["unreadable_examples"],
            ordered_json::array({"2026/244/atmPrf_C2E1.2026.244.00.00.G05_0001.0001_nc: not a "
                                 "NetCDF file (NetCDF read error: classic header refused: variable "
                                 "2 declares 892679477 dimensions, more than 1024)"}));
}

}  // namespace
