// The limits of sl_gnssro table's contained reads count the child's own
// work: a valid file is read however loaded the machine, a file whose
// arrays are many times its bytes gets the room they need, and a paused
// run (Ctrl-Z, a batch system's suspend) gives the table an unpaused run
// gives.

#include <gtest/gtest.h>
#include <netcdf.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gnssro_programs.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/support.hpp"
#include "table.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

using gnssro_test::kProgram;
using gnssro_test::kReader;

// An L2a file of `levels` levels as the archive makes them: every post_Abel
// array deflated and shuffled (deflate level 1, which writes fastest), so the arrays (5 x 8 bytes a
// level) are many times the file's bytes. `atmprf` makes a CDAAC atmPrf
// member instead (five root variables on the MSL_alt dimension).
bool write_deflated(const fs::path& path, std::size_t levels, bool atmprf = false) {
  int nc = -1;
  if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc) != NC_NOERR) return false;
  bool ok = true;
  auto check = [&](int status) { ok = ok && status == NC_NOERR; };
  int group = nc;
  const char* const names[5] = {"MSL_alt", "Lat", "Lon", "Ref", "Pres"};
  const char* const l2a[5] = {"altitude", "latitude", "longitude", "refractivity", "dry_pressure"};
  int vars[5] = {};
  int level_dim = -1;
  if (atmprf) {
    check(nc_put_att_text(nc, NC_GLOBAL, "fileStamp", 23, "C2E1.2026.244.00.00.G05"));
    for (const char* a : {"year", "month", "day", "hour", "minute"}) {
      const int v = std::strcmp(a, "year") == 0 ? 2026 : std::strcmp(a, "month") == 0 ? 9 : 1;
      check(nc_put_att_int(nc, NC_GLOBAL, a, NC_INT, 1, &v));
    }
    const float second = 0;
    check(nc_put_att_float(nc, NC_GLOBAL, "second", NC_FLOAT, 1, &second));
    check(nc_def_dim(nc, "MSL_alt", levels, &level_dim));
  } else {
    int time_dim = -1, time_var = -1;
    check(nc_def_dim(nc, "time", 1, &time_dim));
    check(nc_def_var(nc, "time", NC_DOUBLE, 1, &time_dim, &time_var));
    check(nc_put_att_text(nc, NC_GLOBAL, "receiver", 4, "C2E1"));
    check(nc_put_att_text(nc, NC_GLOBAL, "transmitter", 3, "G05"));
    check(nc_def_grp(nc, "post_Abel", &group));
  }
  const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(levels, 1), 1 << 20);
  for (int k = 0; k < 5; ++k) {
    int dim = level_dim;
    if (!atmprf) check(nc_def_dim(group, (std::string("n_") + l2a[k]).c_str(), levels, &dim));
    check(nc_def_var(group, atmprf ? names[k] : l2a[k], NC_DOUBLE, 1, &dim, &vars[k]));
    check(nc_def_var_chunking(group, vars[k], NC_CHUNKED, &chunk));
    check(nc_def_var_deflate(group, vars[k], 1, 1, 1));
  }
  check(nc_enddef(nc));
  if (!atmprf) {
    const double t = 1e9;
    int time_var = -1;
    check(nc_inq_varid(nc, "time", &time_var));
    check(nc_put_var_double(nc, time_var, &t));
  }
  // Altitudes from 100 m up by a metre, the rest as a profile has them.
  std::vector<double> values(levels);
  for (int k = 0; k < 5; ++k) {
    for (std::size_t i = 0; i < levels; ++i) {
      const double up = static_cast<double>(i);
      const double by_kind[5] = {100 + up, 10.0, 170.0, 300 - up * 1e-5, 100000 - up * 1e-3};
      values[i] = by_kind[k];
    }
    if (levels > 0) check(nc_put_var_double(group, vars[k], values.data()));
  }
  check(nc_close(nc));
  return ok;
}

// Busy processes that share one core, killed when this goes.
class BusyCore {
 public:
  BusyCore(int core, int count) : core_(core) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        pin(::getpid(), core);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCore() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;
  int core() const { return core_; }

  static void pin(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::sched_setaffinity(pid, sizeof set, &set);
  }

 private:
  int core_;
  std::vector<pid_t> pids_;
};

// A core this process may run on.
int some_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &set)) return c;
  }
  return 0;
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp / "out"); }
  sl_testing::TempDir tmp;
};

}  // namespace

// A child whose core is shared with a busy sibling, at a low priority, gets
// a tenth of its core: its limits count its own CPU time, so the valid
// files are read and the table is the one of an unloaded run. The floor
// here (half a second of CPU, its start included) is below the wall time
// such a child takes.
TEST_F(Limits, ALoadedCoreReadsEveryValidFile) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back((tmp / ("g" + std::to_string(i) + ".nc")).string());
    ASSERT_TRUE(write_deflated(files.back(), 20000 + 1000 * i));
  }
  sl_gnssro::Options o;
  o.files = files;
  o.out = (tmp / "out" / "quiet.csv").string();
  auto text = sl_gnssro::cmd_table(o, sl_gnssro::worker_settings(kReader));
  ASSERT_TRUE(text) << text.error().message;

  BusyCore busy(some_core(), 1);
  sl_gnssro::WorkerSettings loaded = sl_gnssro::worker_settings(kReader);
  loaded.time_floor = 500ms;
  loaded.time_per_mib = 100ms;
  loaded.on_child = [&](pid_t pid) {
    BusyCore::pin(pid, busy.core());
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
  };
  o.out = (tmp / "out" / "loaded.csv").string();
  text = sl_gnssro::cmd_table(o, loaded);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(sl_testing::slurp(tmp / "out" / "loaded.csv"),
            sl_testing::slurp(tmp / "out" / "quiet.csv"));
}

// A file whose deflated, shuffled arrays are many times its bytes states
// what they hold, and its job gets that room: read on both routes (an L2a
// file, and a netCDF-4 member of a tarball), with a memory floor far below
// the arrays and a time floor far below their reading, where a room that
// followed the compressed bytes refused them.
TEST_F(Limits, ArraysManyTimesTheFilesBytesGetTheirRoom) {
  constexpr std::size_t kLevels = 600'000;  // 24 MB of arrays
  const fs::path l2a = tmp / "big.nc";
  ASSERT_TRUE(write_deflated(l2a, kLevels));
  fs::create_directories(tmp / "m");
  ASSERT_TRUE(write_deflated(tmp / "m" / "atmPrf_big_nc", kLevels, true));
  const fs::path tar = sl_testing::tarball(tmp / "m", "day.tar", {"atmPrf_big_nc"});
  sl_testing::spit(tmp / "m" / "day.tar.sha256", std::string(64, 'a') + "\n");
  ASSERT_LT(fs::file_size(l2a) * 8, 5 * 8 * kLevels);

  sl_gnssro::WorkerSettings tight = sl_gnssro::worker_settings(kReader);
  tight.growth_floor = std::uint64_t{32} << 20;  // less than the arrays need
  tight.time_floor = 200ms;
  tight.time_per_mib = 200ms;
  sl_gnssro::Options o;
  o.out = (tmp / "out" / "t.csv").string();
  o.files = {l2a.string()};
  auto text = sl_gnssro::cmd_table(o, tight);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(ordered_json::parse(*text)["files"][0]["levels_in_file"], kLevels) << *text;

  o.files.clear();
  o.tarballs = {tar.string()};
  text = sl_gnssro::cmd_table(o, tight);
  ASSERT_TRUE(text) << text.error().message;
  const ordered_json t = ordered_json::parse(*text)["tarballs"][0];
  EXPECT_EQ(t["profiles_read"], 1) << t.dump();
  EXPECT_EQ(t["profiles_unreadable"], 0) << t.dump();
}

// Job control while a job is being answered: Ctrl-Z (SIGTSTP to the run's
// process group) stops the run and its children, SIGCONT continues them;
// a batch system's suspend (SIGSTOP to the program and its children, then
// SIGCONT) the same. Either way the table is byte for byte the one of an
// unpaused run.
TEST_F(Limits, APausedRunGivesTheTableOfAnUnpausedOne) {
  std::string list;
  for (int i = 0; i < 6; ++i) {
    const fs::path f = tmp / ("p" + std::to_string(i) + ".nc");
    ASSERT_TRUE(write_deflated(f, 200'000 + 1000 * i));
    list += (list.empty() ? "" : ",") + f.string();
  }
  const std::string quiet = (tmp / "out" / "quiet.csv").string();
  auto r = sl_testing::run({kProgram.string(), "table", "--files", list, "--out", quiet});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // A run may end before the signal reaches it (a quick machine, or a busy
  // one that runs the test's /proc scan late): such an attempt shows
  // nothing and is made again, a bounded number of times.
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "Ctrl-Z" : "SIGSTOP");
    bool paused_once = false;
    for (int attempt = 0; attempt < 5 && !paused_once; ++attempt) {
      const std::string paused = (tmp / "out" / "paused.csv").string();
      sl_testing::ChildSettings job;
      job.own_process_group = true;
      sl_testing::Child run({kProgram.string(), "table", "--files", list, "--out", paused}, job);
      std::vector<pid_t> children;
      ASSERT_TRUE(sl_testing::eventually([&] {
        children = sl_testing::children_of(run.pid());
        return !children.empty();
      }));
      if (terminal) {
        ::kill(-run.pid(), SIGTSTP);
      } else {
        ::kill(run.pid(), SIGSTOP);
        for (pid_t c : children) ::kill(c, SIGSTOP);
      }
      // The whole run stands still: the program and its children.
      char state = 0;
      EXPECT_TRUE(sl_testing::eventually([&] {
        state = sl_testing::state_of(run.pid());
        return state == 'T' || state == 'Z';
      }));
      paused_once = state == 'T';
      if (paused_once) {
        for (pid_t c : children) {
          EXPECT_TRUE(sl_testing::eventually([&] {
            const char s = sl_testing::state_of(c);
            return s == 'T' || s == 0 || s == 'Z';
          })) << c;
        }
        std::this_thread::sleep_for(200ms);
        ::kill(-run.pid(), SIGCONT);
      }
      const sl_testing::ChildEnd end = run.wait();
      EXPECT_TRUE(end.exited);
      EXPECT_EQ(end.code, 0) << end.err;
      EXPECT_EQ(end.err, "");
      EXPECT_EQ(sl_testing::slurp(paused), sl_testing::slurp(quiet));
    }
    EXPECT_TRUE(paused_once) << "every run ended before it was paused";
  }
}
