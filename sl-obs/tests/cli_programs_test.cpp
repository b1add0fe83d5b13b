// The output text of the five acquisition programs, end to end with the
// real binaries: a text that cannot reach standard output is a failure,
// and a fetch says which of its files are in place.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/station_texts.hpp"
#include "sl_testing/support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFull = ": standard output: No space left on device (os error 28)";

using sl_testing::kIgra2StationList;
using sl_testing::kNdbcStationTable;

std::string program(std::string_view tool) {
  const std::string name(tool);
  return sl_testing::program("sl-obs/bin/" + name.substr(3) + "/" + name).string();
}

// A table file and a record that states its digest, for `verify`.
void verifiable_pair(const fs::path& csv, const fs::path& record, std::string_view schema) {
  sl_testing::spit(csv, "a,b\n1,2\n");
  sl_testing::spit(record, "{\"schema\": \"" + std::string(schema) + "\", \"sha256\": \"" +
                               sl_nexrad::s3::hex_sha256("a,b\n1,2\n") + "\"}\n");
}

sl_testing::ChildEnd to_full(const std::vector<std::string>& argv) {
  sl_testing::ChildSettings settings;
  settings.stdout_path = "/dev/full";
  return sl_testing::run_child(argv, settings);
}

TEST(ProgramsOutput, ACommandOfEachProgramFailsWhenStandardOutputIsFull) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "zips" / "USM00070026-data.txt.zip",
                   sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip")));
  sl_testing::spit(tmp / "zips" / "igra2-station-list.txt", kIgra2StationList);
  verifiable_pair(tmp / "g.csv", tmp / "g.json", "nimbo-obs.gnssro-table.v1");
  verifiable_pair(tmp / "a.csv", tmp / "a.json", "nimbo-obs.amv-table.v1");
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string kept;  ///< what the line says is in place
  };
  const std::vector<Case> cases = {
      // The pair is written; only its printed record is lost.
      {"sl_igra2",
       {"table", "--zips", (tmp / "zips").string(), "--out", (tmp / "t.csv").string(), "--start",
        "2010-06-01T00:00:00Z", "--end", "2010-06-02T00:00:00Z"},
       "; the table and its record are in place but the record was not printed"},
      {"sl_gnssro",
       {"verify", "--file", (tmp / "g.csv").string(), "--record", (tmp / "g.json").string()},
       ""},
      {"sl_amv",
       {"verify", "--file", (tmp / "a.csv").string(), "--record", (tmp / "a.json").string()},
       ""},
      // The listing is streamed as it is decoded, past the stream's buffer.
      {"sl_wis2", {"dump", "--payloads", sl_testing::sample("bufr/temp_102.bufr").string()}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), program(c.tool));
    const sl_testing::ChildEnd end = to_full(argv);
    EXPECT_TRUE(end.exited && end.code == 1) << c.tool;
    EXPECT_EQ(end.err, c.tool + kFull + c.kept + "\n");
    // The same command with standard output on a file prints its text.
    const sl_testing::RunResult printed = sl_testing::run(argv);
    EXPECT_EQ(printed.exit_code, 0) << c.tool << ": " << printed.err;
    EXPECT_FALSE(printed.out.empty()) << c.tool;
  }
  EXPECT_TRUE(fs::exists(tmp / "t.json"));
}

// A table run whose standard output is closed places its pair whole, and
// says so: no file it opens takes the closed stream's number, so its
// record text never lands in one of them.
TEST(ProgramsOutput, ATableWithStandardOutputClosedSaysThePairIsInPlace) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "zips" / "USM00070026-data.txt.zip",
                   sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip")));
  sl_testing::spit(tmp / "zips" / "igra2-station-list.txt", kIgra2StationList);
  const sl_testing::RunResult r =
      sl_testing::run({"/bin/sh", "-c",
                       "exec \"$0\" table --zips \"$1\" --out \"$2\" --start 2010-06-01T00:00:00Z "
                       "--end 2010-06-02T00:00:00Z >&-",
                       program("sl_igra2"), (tmp / "zips").string(), (tmp / "t.csv").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "sl_igra2: standard output: Bad file descriptor (os error 9); the table and its record "
            "are in place but the record was not printed\n");
  const sl_testing::RunResult verified =
      sl_testing::run({program("sl_igra2"), "verify", "--file", (tmp / "t.csv").string(),
                       "--record", (tmp / "t.json").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

TEST(ProgramsOutput, AFetchWhoseRecordCannotBePrintedSaysItsFilesAreInPlace) {
  sl_testing::clear_proxy_env();
  sl_testing::HttpServer server;
  server.route("/data/stations/station_table.txt", 200, kNdbcStationTable,
               {{"content-type", "text/plain"}});
  server.file("/data/realtime2/41002.txt", sl_testing::sample("ndbc/41002.txt"));
  server.start();
  sl_testing::TempDir tmp;
  const fs::path out = tmp / "fetched";
  const sl_testing::ChildEnd end =
      to_full({program("sl_ndbc"), "fetch", "--archive", server.url("/data"), "--stations", "41002",
               "--out", out.string()});
  EXPECT_TRUE(end.exited && end.code == 1);
  EXPECT_EQ(end.err, std::string("sl_ndbc") + kFull +
                         "; the fetched files and fetch.json are in place but the fetch record "
                         "was not printed\n");
  EXPECT_EQ(sl_testing::slurp(out / "realtime2" / "41002.txt"),
            sl_testing::slurp(sl_testing::sample("ndbc/41002.txt")));
  EXPECT_NE(sl_testing::slurp(out / "fetch.json").find("\"41002.txt\""), std::string::npos);
}

}  // namespace
