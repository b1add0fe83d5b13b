// Contained netCDF-4 reads of sl_gnssro table: damaged files that break
// libhdf5 or libnetcdf, children that stop or answer malformed, and what
// the parent makes of them: one line naming the file, exit 1, nothing
// written and an existing --out left as it was; sound files read in a
// child give exactly what the in-process reader gives.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atmprf_fixture.hpp"
#include "dataloft/file.hpp"
#include "gnssro_programs.hpp"
#include "l2a_fixture.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/sanitizer.hpp"
#include "table.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using gnssro_test::gnssro;
using gnssro_test::kProgram;
using gnssro_test::kReader;
const fs::path kData = fs::path(SL_GNSSRO_TEST_DIR) / "data";

constexpr bool kSanitized = sl_testing::kAddressSanitizer;
const std::string kCrashOpening = kSanitized ? "(exit status " : "(signal ";

sl_gnssro::WorkerSettings worker(const fs::path& program = kReader) {
  return sl_gnssro::worker_settings(program);
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_profile(const sl_gnssro::Profile& a, const sl_gnssro::Profile& b) {
  return a.time == b.time && a.station == b.station && a.levels == b.levels &&
         a.superrefraction_height_m == b.superrefraction_height_m &&
         same_values(a.altitude_m, b.altitude_m) && same_values(a.latitude_deg, b.latitude_deg) &&
         same_values(a.longitude_deg, b.longitude_deg) &&
         same_values(a.refractivity_n, b.refractivity_n) &&
         same_values(a.dry_pressure_pa, b.dry_pressure_pa);
}

class ContainedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gnssro_test::write_l2a({}, good()));
    sl_testing::spit(out(), "old table\n");
    sl_testing::spit(record(), "old record\n");
  }
  fs::path good() const { return tmp / "in" / "good.nc"; }
  fs::path out() const { return tmp / "out" / "t.csv"; }
  fs::path record() const { return tmp / "out" / "t.json"; }
  // The outputs of an earlier run are still there, unchanged.
  void expect_outputs_untouched() const {
    EXPECT_EQ(sl_testing::slurp(out()), "old table\n");
    EXPECT_EQ(sl_testing::slurp(record()), "old record\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "out"), fs::directory_iterator()), 2);
  }
  sl_testing::TempDir tmp;
};

// L2a files with one damaged object of their global heap, whose stated size
// or address passes the heap: libhdf5 crashes inside the netCDF-4 open
// (each one killed the program by SIGSEGV when it read them in process; as
// a tarball member the first by SIGABRT from glibc's heap check). Run
// whole, the program gives one line naming the file, exit 1, and writes
// nothing, on the --files route and as a tarball member alike.
TEST_F(ContainedReads, CrashingFilesAreOneLineAndWriteNothing) {
  for (const char* name : {"l2a-global-heap-size.nc", "l2a-global-heap-address.nc"}) {
    SCOPED_TRACE(name);
    const fs::path damaged = tmp / "in" / name;
    fs::copy_file(kData / name, damaged, fs::copy_options::overwrite_existing);
    auto r = gnssro(
        {"table", "--files", good().string() + "," + damaged.string(), "--out", out().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("sl_gnssro: " + damaged.string() +
                                  ": the HDF5 library failed on this file " + kCrashOpening))
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    expect_outputs_untouched();

    // As a tarball member it is one unreadable member among the others: a
    // sound netCDF-4 member goes first, in the same request to the child,
    // and one after it goes to a fresh child.
    const std::string member = "2026/244/atmPrf_" + std::string(name);
    fs::create_directories(tmp / "m" / "2026" / "244");
    for (const char* sound : {"atmPrf_sound_nc", "atmPrf_after_nc"}) {
      ASSERT_FALSE(
          gnssro_test::atmprf_bytes(gnssro_test::AtmPrf{}, tmp / "m" / sound, "nc4").empty());
    }
    fs::copy_file(damaged, tmp / "m" / member, fs::copy_options::overwrite_existing);
    const fs::path tar =
        sl_testing::tarball(tmp / "m", "day.tar", {"atmPrf_sound_nc", member, "atmPrf_after_nc"});
    r = gnssro({"table", "--tarballs", tar.string(), "--out", out().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const ordered_json t = ordered_json::parse(sl_testing::slurp(record()))["tarballs"][0];
    EXPECT_EQ(t["profiles_read"], 2);
    EXPECT_EQ(t["profiles_unreadable"], 1);
    ASSERT_EQ(t["unreadable_examples"].size(), 1u);
    const std::string example = t["unreadable_examples"][0];
    EXPECT_TRUE(example.starts_with(tar.string() + ": member " + member +
                                    ": the HDF5 library failed on this file " + kCrashOpening))
        << example;
    sl_testing::spit(out(), "old table\n");
    sl_testing::spit(record(), "old record\n");
  }
}

// The tarball route goes on past members that end their child: one that
// crashes the library and one it spins on are counted unreadable with the
// child's line, a fresh child takes the next member, and the table is byte
// for byte the table of the tarball without them.
TEST_F(ContainedReads, MembersThatEndTheirChildAreCountedAndTheRunGoesOn) {
  const fs::path with = tmp / "with";
  const fs::path without = tmp / "without";
  std::vector<std::string> good_names;
  for (const fs::path& dir : {with, without}) {
    fs::create_directories(dir);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "atmPrf_" + std::to_string(i) + "_nc";
      ASSERT_FALSE(
          gnssro_test::atmprf_bytes(gnssro_test::atmprf_at(2026, 9, 1, 0, i), dir / name, "nc4")
              .empty());
      if (dir == with) good_names.push_back(name);
    }
  }
  fs::copy_file(kData / "l2a-global-heap-size.nc", with / "atmPrf_crash_nc");
  fs::copy_file(kData / "l2a-global-heap-spin.nc", with / "atmPrf_spin_nc");
  const fs::path full = sl_testing::tarball(
      with, "day.tar",
      {good_names[0], "atmPrf_crash_nc", good_names[1], "atmPrf_spin_nc", good_names[2]});
  const fs::path cut = sl_testing::tarball(without, "day.tar", good_names);
  // One digest for both, so the rows' provenance is the same.
  const std::string digest(64, 'a');
  sl_testing::spit(with / "day.tar.sha256", digest + "\n");
  sl_testing::spit(without / "day.tar.sha256", digest + "\n");

  // The spinning member's CPU time is short here; the good members' own
  // is far shorter, however loaded the machine.
  // (Under AddressSanitizer the crash's own report takes longer.)
  sl_gnssro::WorkerSettings limited = worker();
  limited.time_limit = std::chrono::milliseconds(kSanitized ? 3000 : 500);
  int children = 0;
  limited.on_child = [&](pid_t) { ++children; };
  sl_gnssro::Options o;
  o.out = (tmp / "full.csv").string();
  o.tarballs = {full.string()};
  auto text = sl_gnssro::cmd_table(o, limited);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(children, 3);
  const ordered_json t = ordered_json::parse(*text)["tarballs"][0];
  EXPECT_EQ(t["members"], 5);
  EXPECT_EQ(t["profiles_read"], 3);
  EXPECT_EQ(t["profiles_unreadable"], 2);
  ASSERT_EQ(t["unreadable_examples"].size(), 2u);
  const std::string crash = t["unreadable_examples"][0];
  EXPECT_TRUE(crash.starts_with(full.string() +
                                ": member atmPrf_crash_nc: the HDF5 library failed on this file " +
                                kCrashOpening))
      << crash;
  EXPECT_EQ(t["unreadable_examples"][1],
            full.string() + ": member atmPrf_spin_nc: the HDF5 library did not finish within " +
                (kSanitized ? "3" : "0.5") + " s of CPU time");

  o.out = (tmp / "cut.csv").string();
  o.tarballs = {cut.string()};
  text = sl_gnssro::cmd_table(o, worker());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(sl_testing::slurp(tmp / "full.csv"), sl_testing::slurp(tmp / "cut.csv"));
  EXPECT_FALSE(sl_testing::slurp(tmp / "cut.csv").empty());
}

// A tarball that cannot be read is named in its failure line.
TEST_F(ContainedReads, ATarballThatCannotBeReadIsNamed) {
  const fs::path dir = tmp / "in" / "day.tar";
  fs::create_directories(dir);
  const auto r = gnssro({"table", "--tarballs", dir.string(), "--out", out().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "sl_gnssro: " + dir.string() + ": " + std::strerror(EISDIR) + " (os error 21)\n");
  expect_outputs_untouched();
}

// Started through the dynamic loader, /proc/self/exe names the loader; the
// reader is still found beside the program itself and the run gives its
// table.
TEST_F(ContainedReads, ARunStartedThroughTheLoaderHasItsChildren) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << "no " << loader;
  const std::string direct = (tmp / "out" / "direct.csv").string();
  const std::string loaded = (tmp / "out" / "loaded.csv").string();
  auto r = gnssro({"table", "--files", good().string(), "--out", direct});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = sl_testing::run(
      {loader.string(), kProgram.string(), "table", "--files", good().string(), "--out", loaded});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sl_testing::slurp(loaded), sl_testing::slurp(direct));
}

// A parent killed by SIGKILL (as a supervisor's time-out does) takes its
// spinning child with it; one ended by SIGTERM ends its child in its
// handler and dies of the signal.
TEST_F(ContainedReads, AKilledParentTakesItsChildWithIt) {
  const fs::path spin = tmp / "in" / "spin.nc";
  fs::copy_file(kData / "l2a-global-heap-spin.nc", spin);
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    sl_testing::Child run({kProgram.string(), "table", "--files", spin.string(), "--out",
                           (tmp / "out" / "spin.csv").string()});
    std::vector<std::pair<pid_t, std::uint64_t>> children;
    ASSERT_TRUE(sl_testing::eventually([&] {
      for (pid_t child : sl_testing::children_of(run.pid())) {
        children.emplace_back(child, sl_testing::start_of(child));
      }
      return !children.empty();
    }));
    run.signal(sig);
    const sl_testing::ChildEnd end = run.wait();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.code, sig);
    for (const auto& [child, start] : children) {
      EXPECT_TRUE(sl_testing::eventually([&] { return sl_testing::ended(child, start); })) << child;
    }
    EXPECT_FALSE(fs::exists(tmp / "out" / "spin.csv"));
  }
}

// A run that ignores SIGHUP and SIGINT (nohup, a job started with &) goes on
// when they reach its process group: its children never see them, and the
// table is the one of a quiet run.
TEST_F(ContainedReads, IgnoredSignalsToTheGroupLeaveTheRunGoing) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    gnssro_test::L2a f;
    f.time_values = std::to_string(1e9 + i * 60);
    files.push_back((tmp / "in" / ("g" + std::to_string(i) + ".nc")).string());
    ASSERT_TRUE(gnssro_test::write_l2a(f, files.back()));
  }
  std::string list;
  for (const std::string& f : files) list += (list.empty() ? "" : ",") + f;
  const std::string quiet = (tmp / "out" / "quiet.csv").string();
  const std::string signalled = (tmp / "out" / "signalled.csv").string();
  auto r = gnssro({"table", "--files", list, "--out", quiet});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  sl_testing::ChildSettings ignoring;
  ignoring.ignored_signals = {SIGHUP, SIGINT};
  ignoring.own_process_group = true;
  sl_testing::Child run({kProgram.string(), "table", "--files", list, "--out", signalled},
                        ignoring);
  int sent = 0;
  // The signals go to the group again and again until the run ends.
  EXPECT_TRUE(sl_testing::eventually(
      [&] {
        if (::kill(-run.pid(), SIGHUP) == 0 && ::kill(-run.pid(), SIGINT) == 0) ++sent;
        const char state = sl_testing::state_of(run.pid());
        return state == 0 || state == 'Z';
      },
      std::chrono::seconds(120)));
  const sl_testing::ChildEnd end = run.wait();
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(sl_testing::slurp(signalled), sl_testing::slurp(quiet));
}

// A child that someone else stops holds the run no longer than the
// backstop: it is killed, the file it worked on is named, and since that
// is no doing of the file, the run ends on either route.
TEST_F(ContainedReads, StoppedChildEndsTheRunAtTheBackstop) {
  fs::create_directories(tmp / "m");
  ASSERT_FALSE(
      gnssro_test::atmprf_bytes(gnssro_test::AtmPrf{}, tmp / "m" / "atmPrf_a_nc", "nc4").empty());
  const fs::path tar = sl_testing::tarball(tmp / "m", "day.tar", {"atmPrf_a_nc"});
  struct Case {
    std::string route;
    std::string input;
    std::string named;
  };
  const Case cases[] = {{"--files", good().string(), good().string()},
                        {"--tarballs", tar.string(), tar.string() + ": member atmPrf_a_nc"}};
  for (const Case& c : cases) {
    sl_gnssro::Options o;
    (c.route == "--files" ? o.files : o.tarballs) = {c.input};
    o.out = out().string();
    sl_gnssro::WorkerSettings stopped = worker();
    stopped.backstop = std::chrono::milliseconds(400);
    stopped.on_child = [](pid_t pid) { ::kill(pid, SIGSTOP); };
    auto text = sl_gnssro::cmd_table(o, stopped);
    ASSERT_FALSE(text) << c.route;
    EXPECT_EQ(text.error().message, c.named + ": the HDF5 worker made no progress for 0.4 s");
    expect_outputs_untouched();
  }
}

// Files the libraries never finish: a valid netCDF-4 file of 513 bytes
// whose group links back to the root (libnetcdf walks the groups for ever,
// its memory growing) and an L2a file of 13 KB with one global-heap
// object's size changed from 8 to 72 (libhdf5 spins). Each held the
// program in process until it was killed, and a child up to the caps (120
// s, 2 GiB). A small file has only the floors: the spinning one passes the
// CPU floor (0.5 s here, the cap left as it is), the growing one the
// memory floor (64 MiB here), where the library fails on the allocation it
// does not get (the sanitizer build sets no address-space limit: a CPU
// floor ends it). Both count CPU time and memory, never the machine's
// load.
TEST_F(ContainedReads, SmallFilesTheLibrariesLoopOnEndAtTheFloorLimits) {
  for (const char* name : {"netcdf4-group-loop.nc", "l2a-global-heap-spin.nc"}) {
    SCOPED_TRACE(name);
    const fs::path looping = tmp / "in" / name;
    fs::copy_file(kData / name, looping);
    sl_gnssro::Options o;
    o.files = {good().string(), looping.string()};
    o.out = out().string();
    const bool growing = std::string(name) == "netcdf4-group-loop.nc" && !kSanitized;
    sl_gnssro::WorkerSettings limited = worker();
    // The growing file has the CPU cap, so that the memory floor decides.
    limited.time_floor = growing ? limited.time_limit : std::chrono::milliseconds(500);
    limited.growth_floor = std::uint64_t{64} << 20;
    auto text = sl_gnssro::cmd_table(o, limited);
    ASSERT_FALSE(text);
    const std::string& line = text.error().message;
    if (growing) {
      // The library's own refusal or its death on the allocation, as it goes.
      EXPECT_TRUE(line.starts_with(looping.string() + ": ")) << line;
      EXPECT_EQ(line.find("did not finish"), std::string::npos) << line;
    } else {
      EXPECT_EQ(line,
                looping.string() + ": the HDF5 library did not finish within 0.5 s of CPU time");
    }
    expect_outputs_untouched();
  }
}

// A run over many files starts one child for all of them; a tarball of
// classic members is read in one child too, since the program links no
// netCDF reader. What the child answers is what the reader gives in
// process, and the record's digest and size are those of the bytes it read.
TEST_F(ContainedReads, OneChildServesTheRunAndAnswersAsTheReaderDoes) {
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    gnssro_test::L2a f;
    f.time_values = std::to_string(1e9 + i * 1000.25);
    f.superrefraction = gnssro_test::doubles({std::to_string(1500 + i)});
    f.refractivity = gnssro_test::doubles({"NaN", "220", std::to_string(190 + i)}, "float");
    files.push_back((tmp / "in" / ("f" + std::to_string(i) + ".nc")).string());
    ASSERT_TRUE(gnssro_test::write_l2a(f, files.back()));
  }
  int children = 0;
  sl_gnssro::WorkerSettings counted = worker();
  counted.on_child = [&](pid_t) { ++children; };
  {
    sl_gnssro::ProfileWorker w(counted);
    for (const std::string& file : files) {
      auto read = w.read_file(file);
      ASSERT_TRUE(read) << read.error().message;
      const std::string bytes = sl_testing::slurp(file);
      EXPECT_EQ(read->bytes, bytes.size());
      EXPECT_EQ(read->sha256, sl_nexrad::s3::hex_sha256(bytes));
      auto direct = sl_gnssro::read_profile(file);
      ASSERT_TRUE(direct);
      EXPECT_TRUE(same_profile(read->profile, *direct)) << file;
    }
    EXPECT_TRUE(w.finish());
  }
  EXPECT_EQ(children, 1);

  sl_gnssro::Options o;
  o.files = files;
  o.out = out().string();
  children = 0;
  auto text = sl_gnssro::cmd_table(o, counted);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(children, 1);
  EXPECT_EQ(ordered_json::parse(*text)["files"].size(), 6u);

  fs::create_directories(tmp / "m");
  ASSERT_FALSE(gnssro_test::atmprf_bytes(gnssro_test::AtmPrf{}, tmp / "m" / "atmPrf_c_nc").empty());
  o.files.clear();
  o.tarballs = {sl_testing::tarball(tmp / "m", "classic.tar", {"atmPrf_c_nc"}).string()};
  children = 0;
  text = sl_gnssro::cmd_table(o, counted);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(children, 1);
  EXPECT_EQ(ordered_json::parse(*text)["tarballs"][0]["profiles_read"], 1);
}

// A netCDF-4 member decoded in the child gives the outcome the reader
// gives in process: the profile, the bad flag, the refusal. A refusal
// retires the child; the next netCDF-4 member gets a new one.
TEST_F(ContainedReads, MembersAnswerAsTheReaderDoes) {
  gnssro_test::AtmPrf bad;
  bad.attributes["bad"] = "\" 7 \"";
  gnssro_test::AtmPrf no_lat;
  no_lat.variables.erase("Lat");
  gnssro_test::AtmPrf fill;
  fill.variables["Ref"] = gnssro_test::doubles({"-999", "NaN", "190"}, "float");
  const std::pair<std::string, gnssro_test::AtmPrf> members[] = {{"atmPrf_a_nc", {}},
                                                                 {"atmPrf_bad_nc", bad},
                                                                 {"atmPrf_nolat_nc", no_lat},
                                                                 {"atmPrf_fill_nc", fill},
                                                                 {"sub/atmPrf_b_nc", {}}};
  int children = 0;
  sl_gnssro::WorkerSettings counted = worker();
  counted.on_child = [&](pid_t) { ++children; };
  sl_gnssro::ProfileWorker w(counted);
  for (const auto& [name, m] : members) {
    SCOPED_TRACE(name);
    const std::string bytes = gnssro_test::atmprf_bytes(m, tmp / "m" / name, "nc4");
    ASSERT_FALSE(bytes.empty());
    auto contained = w.read_member("day.tar: member " + name, name, bytes);
    ASSERT_TRUE(contained) << contained.error().message;
    const sl_gnssro::CdaacOutcome direct = sl_gnssro::read_cdaac_profile(name, bytes);
    ASSERT_EQ(contained->index(), direct.index());
    if (const auto* p = std::get_if<sl_gnssro::Profile>(&direct)) {
      EXPECT_TRUE(same_profile(std::get<sl_gnssro::Profile>(*contained), *p));
    } else if (const auto* b = std::get_if<sl_gnssro::BadFlag>(&direct)) {
      EXPECT_EQ(std::get<sl_gnssro::BadFlag>(*contained).flag, b->flag);
    } else {
      EXPECT_EQ(std::get<sl_gnssro::Unreadable>(*contained).error.message,
                std::get<sl_gnssro::Unreadable>(direct).error.message);
    }
  }
  // Not a profile by its name: never sent to a child.
  auto other = w.read_member("day.tar: member wetPrf_a_nc", "wetPrf_a_nc",
                             sl_testing::slurp(tmp / "m" / "atmPrf_a_nc"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<sl_gnssro::NotAProfile>(*other));
  EXPECT_TRUE(w.finish());
  EXPECT_EQ(children, 2);
}

// A member the reader refuses retires the child that refused it (the
// library may be left unsound); the members sent with it in the same
// request go to a new child. A member refused by the reader's own checks
// before any library saw its bytes (a classic member cut short, bytes of
// no format at all) leaves the child serving. Either way the table is the
// one the reader gives in process.
TEST_F(ContainedReads, ARefusedMemberRetiresItsChildUnlessNoLibrarySawIt) {
  gnssro_test::AtmPrf no_lat;
  no_lat.variables.erase("Lat");
  struct Case {
    const char* what;
    const char* format;  // of the good members and of a refused one
    std::vector<std::size_t> bad;
    int children;
  };
  const Case cases[] = {
      {"netCDF-4 member without Lat", "nc4", {1}, 2},
      {"classic member cut short, and no format", "classic", {1, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp / c.format;
    fs::create_directories(dir);
    const bool nc4 = std::string_view(c.format) == "nc4";
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 5; ++i) {
      names.push_back("atmPrf_" + std::to_string(i) + "_nc");
      const bool bad = std::ranges::find(c.bad, i) != c.bad.end();
      const gnssro_test::AtmPrf m =
          bad && nc4 ? no_lat : gnssro_test::atmprf_at(2026, 9, 1, 0, static_cast<int>(i));
      const std::string bytes = nc4 ? gnssro_test::atmprf_bytes(m, dir / names[i], "nc4")
                                    : gnssro_test::atmprf_bytes(m, dir / names[i]);
      ASSERT_FALSE(bytes.empty());
      if (bad && !nc4) {
        sl_testing::spit(dir / names[i],
                         i == 1 ? bytes.substr(0, bytes.size() / 2) : "no netCDF file at all");
      }
      EXPECT_EQ(dataloft::File::refused_before_the_libraries(sl_testing::slurp(dir / names[i])),
                bad && !nc4)
          << i;
    }
    const fs::path tar = sl_testing::tarball(dir, "day.tar", names);
    int children = 0;
    sl_gnssro::WorkerSettings counted = worker();
    counted.on_child = [&](pid_t) { ++children; };
    sl_gnssro::Options o;
    o.tarballs = {tar.string()};
    o.out = (dir / "t.csv").string();
    auto text = sl_gnssro::cmd_table(o, counted);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(children, c.children);
    const ordered_json t = ordered_json::parse(*text)["tarballs"][0];
    EXPECT_EQ(t["profiles_read"], 5 - c.bad.size());
    EXPECT_EQ(t["profiles_unreadable"], c.bad.size());
    EXPECT_EQ(t["rows"], 3 * (5 - c.bad.size()));
    EXPECT_EQ(t["first_time"], "2026-09-01T00:00:00");
    EXPECT_EQ(t["last_time"], "2026-09-01T00:04:00");
    ordered_json direct = ordered_json::array();
    for (const std::size_t i : c.bad) {
      const auto outcome =
          sl_gnssro::read_cdaac_profile(names[i], sl_testing::slurp(dir / names[i]));
      direct.push_back(std::get<sl_gnssro::Unreadable>(outcome).error.message);
    }
    EXPECT_EQ(t["unreadable_examples"], direct);
  }
}

// Every failure on the --files route starts with the file it concerns,
// the library's words after it.
TEST_F(ContainedReads, EveryFailureNamesItsFile) {
  const std::string whole = sl_testing::slurp(good());
  gnssro_test::L2a no_group;
  no_group.group = false;
  ASSERT_TRUE(
      sl_testing::ncgen(gnssro_test::cdl_of(no_group), tmp / "in" / "classic.nc", "classic"));
  sl_testing::spit(tmp / "in" / "text.nc", "not netCDF");
  sl_testing::spit(tmp / "in" / "cut.nc", whole.substr(0, 64));
  struct Case {
    fs::path file;
    std::string after;  // the message after "{file}: "
  };
  const Case cases[] = {
      {tmp / "in" / "text.nc", "NetCDF read error: NetCDF: Unknown file format"},
      {tmp / "in" / "cut.nc", dataloft::File::open(tmp / "in" / "cut.nc").error().message()},
      {tmp / "in" / "classic.nc",
       "HDF5 open failed: " +
           dataloft::open_hdf5_file(tmp / "in" / "classic.nc").error().message()},
      {tmp / "in" / "none.nc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto r = gnssro(
        {"table", "--files", good().string() + "," + c.file.string(), "--out", out().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.after.empty()) {
      EXPECT_EQ(r.err, "sl_gnssro: cannot read " + c.file.string() +
                           ": No such file or directory (os error 2)\n");
    } else {
      EXPECT_EQ(r.err, "sl_gnssro: " + c.file.string() + ": " + c.after + "\n");
    }
    expect_outputs_untouched();
  }
}

// Stand-in children: one that answers garbage, stops short, states lists
// of another length, a station the CSV cannot take, or exits or dies, is
// named by its file and never trusted.
TEST_F(ContainedReads, ParentChecksEveryAnswer) {
  const std::string stand_in = std::string(sl_testing::kStandInChildPrelude) + R"(
kind = sys.argv[-1]
if kind == 'exit':
    sys.exit(7)
if kind == 'signal':
    os.kill(os.getpid(), 11)
frame(b'D', struct.pack('<Q', 10) + (b'Q' * 64 if kind == 'digest' else b'a' * 64))
station = b'C2,E1-G05' if kind == 'station' else b'C2E1-G05'
frame(b'P', struct.pack('<qQBd', 10**18, 2, 0, 0.0) + station)
n = 11 if kind == 'length' else 10
frame(b'V', struct.pack('<%dd' % n, *([1.0] * n)))
if kind == 'short':
    sys.exit(0)
frame(b'Z')
exact(9)
)";
  const fs::path script = tmp / "stand_in.py";
  sl_testing::spit(script, stand_in);
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    const char* kind;
    const char* why;
  };
  const Case cases[] = {
      {"sound", nullptr},
      {"digest", "malformed answer"},
      {"station", "malformed answer"},
      {"length", "malformed answer"},
      {"short", "malformed answer"},
      {"exit", "exit status 7"},
      {"signal", "signal 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The worker's arguments end with the stand-in's own.
    const fs::path wrapper = tmp / (std::string(c.kind) + ".sh");
    sl_testing::spit(wrapper, "#!/bin/sh\nexec '" + script.string() + "' \"$@\" " + c.kind + "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    sl_gnssro::WorkerSettings stand_in_worker = worker(wrapper);
    stand_in_worker.time_limit = std::chrono::seconds(30);
    sl_gnssro::ProfileWorker w(stand_in_worker);
    auto read = w.read_file(good().string());
    if (c.why == nullptr) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->bytes, 10u);
      EXPECT_EQ(read->profile.station, "C2E1-G05");
      EXPECT_EQ(read->profile.refractivity_n, (std::vector<double>{1.0, 1.0}));
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message,
              good().string() + ": the HDF5 library failed on this file (" + c.why + ")");
  }
  sl_gnssro::ProfileWorker missing(worker(tmp / "none"));
  auto read = missing.read_file(good().string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, good().string() + ": cannot start the HDF5 worker " +
                                      (tmp / "none").string() +
                                      ": No such file or directory (os error 2)");
}

}  // namespace
