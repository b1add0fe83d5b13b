// End-to-end runs of the real sl_igra2: the start-up words, option errors
// and exit statuses from the case folders, and `list` against a loopback
// archive given with --archive.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

// Each folder below this one is a test case with four files: args, stdout, stderr and status.
const fs::path kCases = fs::path(SL_IGRA2_TEST_DIR) / "cases";

// The search resumes behind the inserted text, so a mark inside the replacement is not expanded
// again and the loop ends. The mark must not be empty, because an empty one matches at every
// position.
std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

// The origin is filled into the usage text first, then that text into the expected file. An origin
// mark standing directly in a case file stays as it is.
std::string expected(const fs::path& file) {
  std::string usage = replaced(sl_testing::slurp(kCases / "usage.txt"), "{archive origin}",
                               SL_IGRA2_ARCHIVE_ORIGIN);
  return replaced(sl_testing::slurp(file), "{usage}", usage);
}

sl_testing::RunResult run_igra2(std::vector<std::string> args) {
  args.insert(args.begin(), sl_testing::program("sl-obs/bin/igra2/sl_igra2").string());
  return sl_testing::run(args);
}

// A directory iterator gives no fixed order, so the names are sorted to keep the order of the
// tests stable.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(kCases)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

class Igra2Case : public testing::TestWithParam<std::string> {};

}  // namespace

// The args file holds one argument per line. The status file is compared as text, so it must hold
// the number and a newline, such as "1\n".
TEST_P(Igra2Case, RunsAsStated) {
  const fs::path c = kCases / GetParam();
  sl_testing::RunResult r = run_igra2(sl_testing::lines_of(sl_testing::slurp(c / "args")));
  EXPECT_EQ(r.out, expected(c / "stdout"));
  EXPECT_EQ(r.err, expected(c / "stderr"));
  EXPECT_EQ(std::to_string(r.exit_code) + "\n", sl_testing::slurp(c / "status"));
}

// One test per case folder, named after it.
INSTANTIATE_TEST_SUITE_P(Folders, Igra2Case, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // GoogleTest does not take dashes in test names. Two folders that
                           // differ only in "-" and "_" would end up with the same name.
                           std::string name = info.param;
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

TEST(Igra2Main, ListsALoopbackArchive) {
  sl_testing::clear_proxy_env();
  sl_testing::HttpServer server;
  // Only two stations may come out of this index. USM00070026 is linked twice but listed once.
  // Passed over are the single-quoted link, the one with a subdirectory, the id of ten characters,
  // the upper-case .TXT and the last link, whose quote is never closed.
  server.route(
      "/igra/access/data-por/", 200,
      "<html><a href=\"../\">up</a>\n"
      "<a href=\"USM00072365-data.txt.zip\">b</a> <a href='BRM00082332-data.txt.zip'>x</a>\n"
      "<a href=\"USM00070026-data.txt.zip\">a</a> <a href=\"USM00070026-data.txt.zip\">a</a>\n"
      "<a href=\"sub/USM00070027-data.txt.zip\">s</a> <a href=\"USM0007002-data.txt.zip\">\n"
      "<a href=\"USM00070028-data.TXT\">u</a> <a href=\"USM00070029-data.txt",
      {{"content-type", "text/html"}});
  server.start();
  std::string archive = server.url("/igra/access//");
  sl_testing::RunResult r = run_igra2({"list", "--archive", archive, "--collection", "por"});
  const std::string dir = server.url("/igra/access/data-por");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"schema\": \"nimbo-obs.igra2-list.v1\",\n"
            "  \"status\": \"READY\",\n"
            "  \"archive\": \"" +
                dir +
                "\",\n"
                "  \"files\": 2,\n"
                "  \"stations\": [\n"
                "    {\n"
                "      \"station_id\": \"USM00070026\",\n"
                "      \"file\": \"USM00070026-data.txt.zip\",\n"
                "      \"url\": \"" +
                dir +
                "/USM00070026-data.txt.zip\"\n"
                "    },\n"
                "    {\n"
                "      \"station_id\": \"USM00072365\",\n"
                "      \"file\": \"USM00072365-data.txt.zip\",\n"
                "      \"url\": \"" +
                dir +
                "/USM00072365-data.txt.zip\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  // One run costs one request, for the index alone. This has to be checked before the second run
  // below adds its own.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/igra/access/data-por/");

  // The lower-case id is matched after upper-casing, so only the other one is reported. One
  // missing station fails the whole run, and nothing goes to stdout.
  sl_testing::RunResult missing = run_igra2({"list", "--archive", archive, "--collection", "por",
                                             "--stations", "usm00072365,XXM00000000"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(
      missing.err,
      "sl_igra2: " + dir +
          "/: the archive index names no file for stations [\"XXM00000000\"]; an IGRA2 id "
          "is eleven characters (e.g. USM00072365) and the year-to-date collection holds only "
          "stations that reported this year\n");
}
