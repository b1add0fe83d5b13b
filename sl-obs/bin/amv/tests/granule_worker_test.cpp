// Contained granule reads: damaged granules that crash libhdf5 or make it
// spin, children that stop or die, answers that break their rules, and
// what the table run makes of them: one line naming the granule, nothing
// written, an existing table left as it was.

#include "granule_worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

#include "amv_programs.hpp"
#include "commands.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/sanitizer.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_amv::GranuleOpening;
using sl_sat::dmw::DmwCounts;
using sl_sat::dmw::DmwVector;

namespace {

const fs::path kTests = fs::path(SL_AMV_TEST_DIR);
using amv_test::kProgram;
using amv_test::kReader;
const std::string kGood =
    "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
const std::string kDamaged =
    "OR_ABI-L2-DMWF-M6C08_G18_s20240020000000_e20240020009000_c20240020016000.nc";

constexpr bool kSanitized = sl_testing::kAddressSanitizer;

using sl_testing::crash_ending;

// Every entry of a directory with its bytes, for "left as it was".
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename()] = sl_testing::slurp(entry.path());
  }
  return files;
}

class Contained : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        sl_testing::ncgen(sl_testing::slurp(kTests / "cdl" / "winds_a.cdl"), dir / "in" / kGood));
    sl_testing::spit(dir / "out" / "amv.csv", "the table of the run before\n");
    sl_testing::spit(dir / "out" / "amv.json", "its record\n");
  }

  // A table run over the good granule and then `second`; its error.
  std::string failed_run(const fs::path& second, const sl_store::child::Settings& worker) {
    sl_amv::Options options;
    options.files = {(dir / "in" / kGood).string(), second.string()};
    options.out = (dir / "out" / "amv.csv").string();
    const auto before = contents(dir / "out");
    auto record = sl_amv::cmd_table(options, worker);
    EXPECT_FALSE(record) << second;
    EXPECT_EQ(contents(dir / "out"), before) << second;
    return record ? std::string() : record.error().message;
  }

  // The fixture `name` under the name of a granule, in a folder of its own.
  fs::path damaged(const std::string& name) {
    const fs::path path = dir / name / kDamaged;
    sl_testing::spit(path, sl_testing::slurp(kTests / "data" / name));
    return path;
  }

  sl_testing::TempDir dir;
};

}  // namespace

// Files that make libhdf5 crash, print at its exit or spin in the program
// itself; contained, each is one line naming it and the run writes nothing.
TEST_F(Contained, DamagedGranulesAreOneLineAndWriteNothing) {
  const fs::path crash = damaged("sigsegv-global-heap.nc");
  const fs::path noise = damaged("exit-noise.nc");
  const fs::path spin = damaged("spin-global-heap.nc");
  auto worker = sl_amv::granule_worker(kReader);
  EXPECT_EQ(failed_run(crash, worker),
            crash.string() + ": the HDF5 library failed on this file " + crash_ending(11));
  // Under AddressSanitizer the child's exit-time leak check finds what
  // libhdf5 leaked on the damaged file, and the child exits with status 1.
  EXPECT_EQ(failed_run(noise, worker),
            noise.string() + (kSanitized ? ": the HDF5 library failed on this file (exit status 1)"
                                         : ": NetCDF read error: NetCDF: HDF error"));
  worker.time_limit = std::chrono::milliseconds(1000);
  EXPECT_EQ(failed_run(spin, worker),
            spin.string() + ": the HDF5 library did not finish within 1 s of CPU time");

  // The program itself: one line on standard error, nothing on standard output.
  for (const fs::path& file : {crash, noise}) {
    const sl_testing::RunResult r = sl_testing::run(
        {kProgram.string(), "table", "--files", (dir / "in" / kGood).string() + "," + file.string(),
         "--out", (dir / "out" / "amv.csv").string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("sl_amv: " + file.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_EQ(sl_testing::slurp(dir / "out" / "amv.csv"), "the table of the run before\n");
}

TEST_F(Contained, AChildThatStopsOrDiesEndsTheRunInOneLine) {
  const fs::path good = dir / "in" / kGood;
  auto stopped = sl_amv::granule_worker(kReader);
  stopped.backstop = std::chrono::milliseconds(400);
  stopped.on_child = [](pid_t pid) { ::kill(pid, SIGSTOP); };
  EXPECT_EQ(failed_run(good, stopped),
            good.string() + ": the HDF5 worker made no progress for 0.4 s");
  auto killed = sl_amv::granule_worker(kReader);
  killed.on_child = [](pid_t pid) { ::kill(pid, SIGKILL); };
  EXPECT_EQ(failed_run(good, killed),
            good.string() + ": the HDF5 worker was ended from outside (signal 9)");
  auto missing = sl_amv::granule_worker(dir / "no-such-program");
  EXPECT_EQ(failed_run(good, missing), good.string() + ": cannot start the HDF5 worker " +
                                           (dir / "no-such-program").string() +
                                           ": No such file or directory (os error 2)");
}

// A run over many granules starts one child, which reads them all.
TEST_F(Contained, OneChildReadsEveryGranuleOfARun) {
  std::vector<std::string> files(40, (dir / "in" / kGood).string());
  int children = 0;
  auto worker = sl_amv::granule_worker(kReader);
  worker.on_child = [&](pid_t) { ++children; };
  sl_amv::Options options;
  options.files = files;
  options.out = (dir / "many.csv").string();
  auto record = sl_amv::cmd_table(options, worker);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(children, 1);
  EXPECT_NE(record->find("\"files_read\": 40,"), std::string::npos);
}

// A granule's time is the child's CPU time, and its backstop runs only
// while the worker waits: a caller that takes its time over a step costs
// the child nothing.
TEST_F(Contained, ASlowCallerIsNotAStuckChild) {
  const std::vector<fs::path> paths = {dir / "in" / kGood};
  auto settings = sl_amv::granule_worker(kReader);
  settings.time_limit = std::chrono::milliseconds(3000);
  settings.backstop = std::chrono::milliseconds(3000);
  sl_amv::GranuleWorker worker(settings, paths);
  auto opening = std::get<sl_nexrad::s3::Result<GranuleOpening>>(worker.next());
  ASSERT_TRUE(opening) << opening.error().message;
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto kept = std::get<std::vector<DmwVector>>(worker.next());
  EXPECT_EQ(kept.size(), 8u);
  auto counts = std::get<sl_nexrad::s3::Result<DmwCounts>>(worker.next());
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_TRUE(worker.done());
  EXPECT_TRUE(worker.finish());
}

// Each answer of the stand-in breaks one rule; none of it is handed on.
TEST(GranuleWorker, AnswersThatBreakTheirRulesAreMalformed) {
  sl_testing::TempDir dir;
  sl_store::child::Settings settings;
  settings.program = SL_AMV_STAND_IN_CHILD;
  auto path = [&](const std::string& how) { return dir / how / kGood; };

  const std::vector<fs::path> sound = {path("sound"), path("sound")};
  sl_amv::GranuleWorker worker(settings, sound);
  for (int granule = 0; granule < 2; ++granule) {
    auto opening = std::get<sl_nexrad::s3::Result<GranuleOpening>>(worker.next());
    ASSERT_TRUE(opening) << opening.error().message;
    EXPECT_EQ(opening->size, 12161u);
    EXPECT_EQ(opening->sha256, std::string(64, 'a'));
    EXPECT_EQ(opening->name.band, 14);
    EXPECT_EQ(std::get<std::vector<DmwVector>>(worker.next()).size(), 1u);
    auto counts = std::get<sl_nexrad::s3::Result<DmwCounts>>(worker.next());
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(counts->vectors_in_file, 2u);
    EXPECT_EQ(counts->dqf_by_value, (std::map<std::int64_t, std::uint64_t>{{0, 1}, {2, 1}}));
  }
  EXPECT_TRUE(worker.done());
  EXPECT_TRUE(worker.finish());

  const std::vector<fs::path> message = {path("message")};
  sl_amv::GranuleWorker told(settings, message);
  auto refused = std::get<sl_nexrad::s3::Result<GranuleOpening>>(told.next());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a message of the child's own");

  for (const std::string how :
       {"unknown-frame", "upper-digest", "latitude-91", "infinite-zenith", "time-before-2000",
        "batch-too-long", "counts-miss-a-vector", "flags-out-of-order", "flags-do-not-add-up",
        "empty-with-vectors", "more-than-the-answer"}) {
    const std::vector<fs::path> one = {path(how)};
    sl_amv::GranuleWorker broken(settings, one);
    std::string failure;
    for (int step = 0; step < 4 && failure.empty(); ++step) {
      const sl_amv::ReadStep next = broken.next();
      if (auto* o = std::get_if<sl_nexrad::s3::Result<GranuleOpening>>(&next); o && !*o) {
        failure = o->error().message;
      }
      if (auto* c = std::get_if<sl_nexrad::s3::Result<DmwCounts>>(&next); c && !*c) {
        failure = c->error().message;
      }
    }
    EXPECT_EQ(failure,
              path(how).string() + ": the HDF5 library failed on this file (malformed answer)")
        << how;
    EXPECT_TRUE(broken.done()) << how;
  }
}
