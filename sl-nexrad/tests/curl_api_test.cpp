// libcurl is loaded by the first agent, not at start-up: the probe program
// (tests/tools/curl_probe.cpp), linked as the shipped programs are, reports
// what it has mapped around its first requests to a loopback server.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

// The probe, with `library_dir` searched first for shared libraries when given.
sl_testing::RunResult run_probe(const std::string& url, int threads,
                                const fs::path& library_dir = {}) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (!library_dir.empty()) argv.push_back("LD_LIBRARY_PATH=" + library_dir.string());
  argv.insert(argv.end(), {SL_CURL_PROBE, url, std::to_string(threads)});
  return sl_testing::run(argv);
}

// The file the loaded zlib came from: a real shared library that has none of
// libcurl's functions.
fs::path zlib_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&zlibVersion), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

class CurlLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    sl_testing::clear_proxy_env();
    server_.route("/a.txt", 200, "hello");
    server_.start();
  }

  sl_testing::HttpServer server_;
};

TEST_F(CurlLoading, OneCopyIsMappedOnlyOnceConcurrentFirstRequestsRun) {
  sl_testing::RunResult r = run_probe(server_.url("/a.txt"), 4);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "before: 0\n200 hello\n200 hello\n200 hello\n200 hello\nafter: 1\n");
  EXPECT_EQ(server_.requests().size(), 4u);
}

// A libcurl.so.4 that cannot serve fails every request with one line naming
// the library and the loader's reason; nothing crashes and nothing is sent.
TEST_F(CurlLoading, AnUnusableLibraryFailsEachRequestWithTheReason) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  ///< the loader's words after the file's path
  };
  const fs::path zlib = zlib_file();
  ASSERT_FALSE(zlib.empty());
  const std::vector<Case> cases = {
      {"not a shared library", std::string(256, 'x'), "invalid ELF header"},
      {"a library without libcurl's functions", sl_testing::slurp(zlib),
       "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sl_testing::TempDir dir;
    const fs::path fake = dir / "libcurl.so.4";
    sl_testing::spit(fake, c.bytes);
    sl_testing::RunResult r = run_probe(server_.url("/a.txt"), 2, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string error = "error: cannot load libcurl.so.4: " + fake.string() + ": " + c.reason;
    std::vector<std::string> lines = sl_testing::lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "before: 0");
    EXPECT_EQ(lines[1], error);
    EXPECT_EQ(lines[2], error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
