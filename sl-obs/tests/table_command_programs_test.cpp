// The table commands of the five acquisition programs, end to end with the
// real binaries: one run at a time per output, an --out that is no regular
// file refused, and what a failure, a file-size limit or a signal leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_store/output.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/station_texts.hpp"
#include "sl_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using sl_testing::ChildEnd;

bool one_line(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

// One program's table command with its inputs in `in`, and `prepare`,
// which makes inputs there that pass every check a run makes before it
// holds its output and fail once they are read (or, with the settings it
// returns, a file-size limit stops the CSV).
struct Tool {
  std::string name;
  std::string path;
  std::vector<std::string> (*args)(const fs::path& in);
  sl_testing::ChildSettings (*prepare)(const fs::path& in);
};

using sl_testing::kIgra2StationList;
using sl_testing::kNdbcStationTable;

std::vector<std::string> igra2_args(const fs::path& in) {
  return {"table",
          "--zips",
          in.string(),
          "--start",
          "2010-06-01T00:00:00Z",
          "--end",
          "2010-06-02T00:00:00Z"};
}

sl_testing::ChildSettings igra2_inputs(const fs::path& in) {
  sl_testing::spit(in / "a.txt.zip", std::string("PK\x03\x04", 4) + "broken");
  sl_testing::spit(in / "igra2-station-list.txt", kIgra2StationList);
  return {};
}

std::vector<std::string> ndbc_args(const fs::path& in) {
  return {"table",
          "--dir",
          in.string(),
          "--start",
          "2026-01-01T00:00:00Z",
          "--end",
          "2026-01-02T00:00:00Z"};
}

sl_testing::ChildSettings ndbc_inputs(const fs::path& in) {
  sl_testing::spit(in / "station_table.txt", kNdbcStationTable);
  // Past the platform file's cap, refused as it is opened; no block on disk.
  sl_testing::sparse_file(in / "realtime2" / "41002.txt", std::uint64_t{3} << 30);
  return {};
}

std::vector<std::string> gnssro_args(const fs::path& in) {
  return {"table", "--files", (in / "profile.nc").string()};
}

sl_testing::ChildSettings gnssro_inputs(const fs::path& in) {
  sl_testing::spit(in / "profile.nc", "not netCDF");
  return {};
}

std::vector<std::string> amv_args(const fs::path& in) {
  return {"table", "--files", (in / "granule.nc").string()};
}

sl_testing::ChildSettings amv_inputs(const fs::path& in) {
  sl_testing::spit(in / "granule.nc", "not netCDF");
  return {};
}

std::vector<std::string> wis2_args(const fs::path& in) {
  return {"table", "--payloads", (in / "x.bufr").string()};
}

sl_testing::ChildSettings wis2_inputs(const fs::path& in) {
  // An unreadable payload is recorded, not fatal: the run fails at its CSV,
  // whose header alone passes the limit.
  sl_testing::spit(in / "x.bufr", "not bufr");
  return {100};
}

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"sl_igra2", "sl-obs/bin/igra2/sl_igra2", igra2_args, igra2_inputs},
      {"sl_ndbc", "sl-obs/bin/ndbc/sl_ndbc", ndbc_args, ndbc_inputs},
      {"sl_gnssro", "sl-obs/bin/gnssro/sl_gnssro", gnssro_args, gnssro_inputs},
      {"sl_amv", "sl-obs/bin/amv/sl_amv", amv_args, amv_inputs},
      {"sl_wis2", "sl-obs/bin/wis2/sl_wis2", wis2_args, wis2_inputs},
  };
  return all;
}

std::vector<std::string> command(const Tool& tool, const fs::path& in, const fs::path& out) {
  std::vector<std::string> argv = tool.args(in);
  argv.insert(argv.begin(), sl_testing::program(tool.path).string());
  argv.push_back("--out");
  argv.push_back(out.string());
  return argv;
}

TEST(TableCommandPrograms, ASecondRunOnOneOutputFailsAtOnceWritingNothing) {
  for (const Tool& tool : tools()) {
    sl_testing::TempDir tmp;
    fs::create_directory(tmp / "in");
    tool.prepare(tmp / "in");
    const fs::path out = tmp / "t.csv";
    // The test is the run that holds the output.
    auto held = sl_store::output::Lock::take(tmp / ".t.json.lock");
    ASSERT_TRUE(held.has_value());
    const ChildEnd end = sl_testing::run_child(command(tool, tmp / "in", out));
    EXPECT_TRUE(end.exited && end.code == 1) << tool.name;
    EXPECT_EQ(end.err, tool.name + ": " + out.string() + ": another run is writing this output\n");
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(sl_testing::names_in(tmp.path()), (std::set<std::string>{".t.json.lock", "in"}))
        << tool.name;
  }
}

TEST(TableCommandPrograms, SubscribeHoldsItsArchive) {
  sl_testing::TempDir tmp;
  const fs::path archive = tmp / "archive";
  fs::create_directory(archive);
  auto held = sl_store::output::Lock::take(archive / ".archive.lock");
  ASSERT_TRUE(held.has_value());
  // The broker is never reached: the archive is refused first.
  const ChildEnd end = sl_testing::run_child(
      {sl_testing::program("sl-obs/bin/wis2/sl_wis2").string(), "subscribe", "--broker",
       "127.0.0.1:1", "--seconds", "1", "--out", archive.string()});
  EXPECT_TRUE(end.exited && end.code == 1);
  EXPECT_EQ(end.err, "sl_wis2: " + archive.string() + ": another run is writing this output\n");
  EXPECT_EQ(sl_testing::names_in(archive), std::set<std::string>{".archive.lock"});
}

TEST(TableCommandPrograms, AnOutThatIsNoRegularFileIsRefusedBeforeAnything) {
  sl_testing::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo.csv").c_str(), 0600), 0);
  // Links to the devices, so a fault here replaces a link of the test and
  // never /dev/null or /dev/stdout themselves. The run's standard output
  // is a pipe.
  fs::create_symlink("/dev/null", tmp / "null.csv");
  fs::create_symlink("/proc/self/fd/1", tmp / "stdout.csv");
  struct Case {
    fs::path out;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {tmp / "fifo.csv", "FIFO"},
      {tmp / "null.csv", "character device"},
      {tmp / "stdout.csv", "FIFO"},
  };
  for (const Tool& tool : tools()) {
    for (const Case& c : cases) {
      const sl_testing::RunResult r = sl_testing::run(command(tool, tmp / "in", c.out));
      EXPECT_EQ(r.exit_code, 1) << tool.name << " " << c.out;
      EXPECT_EQ(r.err, tool.name + ": " + c.out.string() + ": is a " + c.kind +
                           ", not a regular file; give the CSV path\n");
      EXPECT_EQ(r.out, "");
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "fifo.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(tmp / "null.csv"));
  EXPECT_TRUE(fs::is_symlink(tmp / "stdout.csv"));
  EXPECT_EQ(sl_testing::names_in(tmp.path()),
            (std::set<std::string>{"fifo.csv", "null.csv", "stdout.csv"}));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(TableCommandPrograms, ALinkToADescriptorIsRefusedWhateverItLeadsTo) {
  // Standard output on a regular file: /proc/self/fd/1 then leads to a
  // regular file, and only where the link points tells it apart.
  sl_testing::TempDir tmp;
  fs::create_symlink("/proc/self/fd/1", tmp / "stdout.csv");
  fs::create_symlink("/proc/self/fd/1", tmp / "record.json");
  const fs::path printed = tmp / "printed";
  sl_testing::ChildSettings settings;
  settings.stdout_path = printed;
  for (const Tool& tool : tools()) {
    for (const std::string name : {"stdout.csv", "record.csv"}) {
      const fs::path refused = tmp / (name == "stdout.csv" ? "stdout.csv" : "record.json");
      const ChildEnd end = sl_testing::run_child(command(tool, tmp / "in", tmp / name), settings);
      EXPECT_TRUE(end.exited && end.code == 1) << tool.name << " " << name;
      EXPECT_EQ(end.err, tool.name + ": " + refused.string() +
                             ": is under /dev or /proc, or a link into them; give the CSV path\n");
      EXPECT_EQ(sl_testing::slurp(printed), "") << tool.name;
    }
  }
  EXPECT_TRUE(fs::is_symlink(tmp / "stdout.csv"));
  EXPECT_TRUE(fs::is_symlink(tmp / "record.json"));
  EXPECT_EQ(sl_testing::names_in(tmp.path()),
            (std::set<std::string>{"printed", "record.json", "stdout.csv"}));
}

TEST(TableCommandPrograms, AFailedRunLeavesNoDirectoryItMade) {
  for (const Tool& tool : tools()) {
    sl_testing::TempDir tmp;
    fs::create_directory(tmp / "in");
    const sl_testing::ChildSettings settings = tool.prepare(tmp / "in");
    const fs::path out = tmp / "new" / "tree" / "t.csv";
    const ChildEnd end = sl_testing::run_child(command(tool, tmp / "in", out), settings);
    EXPECT_TRUE(end.exited && end.code == 1) << tool.name << ": " << end.err;
    EXPECT_TRUE(one_line(end.err)) << end.err;
    EXPECT_EQ(sl_testing::names_in(tmp.path()), std::set<std::string>{"in"}) << tool.name;
  }
}

// Each program's output through the one hold: the five tables, the
// archive of sl_wis2 subscribe and the decoded directory of sl_atms. A run
// whose output another run holds is refused in one line naming the output
// and leaves it as it was; a run that fails under directories it made for
// its output leaves none of them.
struct HeldOutput {
  std::string name;
  /// The command line; none for a table command (command() of its Tool).
  std::vector<std::string> (*args)(const fs::path& in, const fs::path& out);
  sl_testing::ChildSettings (*prepare)(const fs::path& in);
  fs::path (*output)(const fs::path& dir);  ///< the output in `dir`
  /// The lock file another run holds; none when it holds the directory.
  fs::path (*lock)(const fs::path& out);
  int status;  ///< the exit status of a failure
};

std::vector<std::string> subscribe_args(const fs::path&, const fs::path& out) {
  // The broker refuses: the run fails once it holds its archive.
  return {sl_testing::program("sl-obs/bin/wis2/sl_wis2").string(),
          "subscribe",
          "--broker",
          "127.0.0.1:1",
          "--seconds",
          "1",
          "--out",
          out.string()};
}

std::vector<std::string> decode_args(const fs::path& in, const fs::path& out) {
  // No such pair: the run fails once it holds its directory.
  return {sl_testing::program("sl-atms/sl_atms").string(), "decode", out.string(),
          (in / "missing.h5").string(), (in / "missing-geo.h5").string()};
}

sl_testing::ChildSettings nothing(const fs::path&) { return {}; }
fs::path csv_in(const fs::path& dir) { return dir / "t.csv"; }
fs::path itself(const fs::path& dir) { return dir; }
fs::path record_lock(const fs::path& csv) { return csv.parent_path() / ".t.json.lock"; }
fs::path archive_lock(const fs::path& dir) { return dir / ".archive.lock"; }

const std::vector<HeldOutput>& held_outputs() {
  static const std::vector<HeldOutput> all = [] {
    std::vector<HeldOutput> outputs;
    for (const Tool& tool : tools()) {
      outputs.push_back({tool.name, nullptr, tool.prepare, csv_in, record_lock, 1});
    }
    outputs.push_back({"sl_wis2", subscribe_args, nothing, itself, archive_lock, 1});
    outputs.push_back({"sl_atms", decode_args, nothing, itself, nullptr, 2});
    return outputs;
  }();
  return all;
}

std::vector<std::string> held_command(std::size_t i, const fs::path& in, const fs::path& out) {
  const HeldOutput& h = held_outputs()[i];
  return h.args != nullptr ? h.args(in, out) : command(tools()[i], in, out);
}

TEST(OutputHoldPrograms, EveryOutputIsRefusedWhileHeldAndLeavesNoDirectoryItMade) {
  for (std::size_t i = 0; i < held_outputs().size(); ++i) {
    const HeldOutput& h = held_outputs()[i];
    sl_testing::TempDir tmp;
    fs::create_directory(tmp / "in");
    const sl_testing::ChildSettings settings = h.prepare(tmp / "in");
    fs::create_directory(tmp / "out");
    const fs::path out = h.output(tmp / "out");
    {
      // The test is the run that holds the output.
      auto held = h.lock != nullptr ? sl_store::output::Lock::take(h.lock(out))
                                    : sl_store::output::Lock::take_directory(
                                          out, sl_store::output::Share::exclusive);
      ASSERT_TRUE(held.has_value()) << h.name;
      const std::set<std::string> before = sl_testing::names_in(tmp / "out");
      const ChildEnd end = sl_testing::run_child(held_command(i, tmp / "in", out));
      EXPECT_TRUE(end.exited && end.code == h.status) << h.name << ": " << end.err;
      EXPECT_EQ(end.err, h.name + ": " + out.string() + ": another run is writing this output\n");
      EXPECT_EQ(end.out, "");
      EXPECT_EQ(sl_testing::names_in(tmp / "out"), before) << h.name;
    }
    const fs::path deep = h.output(tmp / "new" / "tree");
    const ChildEnd end = sl_testing::run_child(held_command(i, tmp / "in", deep), settings);
    EXPECT_TRUE(end.exited && end.code == h.status) << h.name << ": " << end.err;
    EXPECT_TRUE(one_line(end.err)) << end.err;
    EXPECT_FALSE(fs::exists(tmp / "new")) << h.name;
  }
}

// A lock name planted as a link, a FIFO or a directory is refused by every
// table command in a line that says what to remove; nothing is written
// through the link.
TEST(OutputHoldPrograms, APlantedLockNameIsRefusedSayingWhatToRemove) {
  struct Plant {
    std::string kind;
    void (*make)(const fs::path& lock);
  };
  const std::vector<Plant> plants = {
      {"symbolic link", [](const fs::path& l) { fs::create_symlink("victim", l); }},
      {"FIFO", [](const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& l) { fs::create_directory(l); }},
  };
  for (const Tool& tool : tools()) {
    for (const Plant& p : plants) {
      sl_testing::TempDir tmp;
      fs::create_directory(tmp / "in");
      tool.prepare(tmp / "in");
      const fs::path lock = tmp / ".t.json.lock";
      p.make(lock);
      const ChildEnd end = sl_testing::run_child(command(tool, tmp / "in", tmp / "t.csv"));
      EXPECT_TRUE(end.exited && end.code == 1) << tool.name << " " << p.kind;
      EXPECT_EQ(end.err, tool.name + ": " + (tmp / "t.csv").string() + ": " + lock.string() +
                             " is a " + p.kind + ", not a lock file; remove it\n");
      EXPECT_FALSE(fs::exists(tmp / "victim"));
      EXPECT_EQ(sl_testing::names_in(tmp.path()), (std::set<std::string>{".t.json.lock", "in"}));
    }
  }
}

// A table named after the fetch record, in the fetch directory, is refused
// before it replaces the fetch record.
TEST(OutputHoldPrograms, ATableNamedAfterTheFetchRecordKeepsIt) {
  sl_testing::TempDir tmp;
  igra2_inputs(tmp / "in");
  const std::string fetch_record =
      "{\n  \"schema\": \"nimbo-obs.igra2-fetch.v1\",\n  \"files\": []\n}\n";
  sl_testing::spit(tmp / "in" / "fetch.json", fetch_record);
  const fs::path out = tmp / "in" / "fetch.csv";
  const ChildEnd end = sl_testing::run_child(command(tools()[0], tmp / "in", out));
  EXPECT_TRUE(end.exited && end.code == 1);
  EXPECT_EQ(end.err, "sl_igra2: --out " + out.string() + " would overwrite " +
                         (tmp / "in" / "fetch.json").string() + "\n");
  EXPECT_EQ(sl_testing::slurp(tmp / "in" / "fetch.json"), fetch_record);
  EXPECT_FALSE(fs::exists(out));
}

// A path holding a line feed or an escape is named with them spelled out:
// the failure is one line.
TEST(OutputHoldPrograms, APathWithALineFeedFailsInOneLine) {
  sl_testing::TempDir tmp;
  const fs::path bad = tmp / "bad\nname\x1b.nc";
  const std::vector<std::vector<std::string>> runs = {
      {sl_testing::program("sl-obs/bin/gnssro/sl_gnssro").string(), "table", "--files",
       bad.string(), "--out", (tmp / "t.csv").string()},
      {sl_testing::program("sl-atms/sl_atms").string(), "decode", (tmp / "d").string(),
       bad.string(), bad.string()},
  };
  for (const std::vector<std::string>& argv : runs) {
    const ChildEnd end = sl_testing::run_child(argv);
    EXPECT_FALSE(end.exited && end.code == 0) << argv[0];
    EXPECT_TRUE(one_line(end.err)) << end.err;
    EXPECT_NE(end.err.find("bad\\nname\\u{1b}.nc"), std::string::npos) << end.err;
  }
}

// sl_igra2 over the sample station file: a table of all its soundings, or
// an empty one (header only) when the window holds none.
struct Igra2Run {
  sl_testing::TempDir tmp;
  fs::path zips = tmp / "zips";
  fs::path csv = tmp / "out" / "t.csv";

  Igra2Run() {
    sl_testing::spit(zips / "USM00070026-data.txt.zip",
                     sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip")));
    sl_testing::spit(zips / "igra2-station-list.txt", kIgra2StationList);
  }

  std::vector<std::string> table(bool empty_window) const {
    return {sl_testing::program("sl-obs/bin/igra2/sl_igra2").string(),
            "table",
            "--zips",
            zips.string(),
            "--out",
            csv.string(),
            "--start",
            empty_window ? "2000-01-01T00:00:00Z" : "2010-06-01T00:00:00Z",
            "--end",
            empty_window ? "2000-01-01T00:00:00Z" : "2010-06-02T00:00:00Z"};
  }

  std::vector<std::string> verify() const {
    return {sl_testing::program("sl-obs/bin/igra2/sl_igra2").string(),
            "verify",
            "--file",
            csv.string(),
            "--record",
            (tmp / "out" / "t.json").string()};
  }
};

TEST(TableCommandPrograms, AFileSizeLimitIsOneLineAndThePreviousPairStillVerifies) {
  constexpr std::uint64_t kLimit = 1000;
  struct Case {
    const char* what;   ///< what the limit stops
    bool empty_window;  ///< the header-only CSV passes the limit, its record does not
  };
  for (const Case& c : {Case{"csv", false}, Case{"record", true}}) {
    Igra2Run f;
    // The limit must fall where the case says: between the CSV and the record.
    ASSERT_EQ(sl_testing::run(f.table(c.empty_window)).exit_code, 0);
    ASSERT_LT(fs::file_size(f.csv), c.empty_window ? kLimit : 100 * kLimit);
    ASSERT_GT(fs::file_size(c.empty_window ? f.tmp / "out" / "t.json" : f.csv), kLimit);
    ASSERT_EQ(sl_testing::run(f.table(false)).exit_code, 0);  // the previous pair
    const std::string csv = sl_testing::slurp(f.csv);
    const std::string record = sl_testing::slurp(f.tmp / "out" / "t.json");

    const ChildEnd end = sl_testing::run_child(f.table(c.empty_window), {kLimit});
    EXPECT_TRUE(end.exited && end.code == 1) << c.what;
    const std::string failed =
        c.empty_window ? "cannot write the table record" : "cannot write " + f.csv.string();
    EXPECT_EQ(end.err, "sl_igra2: " + failed + ": File too large (os error 27)\n") << c.what;
    EXPECT_EQ(sl_testing::names_in(f.tmp / "out"), (std::set<std::string>{"t.csv", "t.json"}))
        << c.what;
    EXPECT_EQ(sl_testing::slurp(f.csv), csv) << c.what;
    EXPECT_EQ(sl_testing::slurp(f.tmp / "out" / "t.json"), record) << c.what;
    const sl_testing::RunResult verified = sl_testing::run(f.verify());
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_NE(verified.out.find("\"status\": \"VERIFIED\""), std::string::npos);
  }
}

// sl_wis2 reading a payload that is a FIFO no one writes: the run blocks
// on it with its CSV's temporary made, until a signal comes.
struct BlockedWis2 {
  sl_testing::TempDir tmp;
  fs::path fifo = tmp / "pipe.bufr";
  fs::path junk = tmp / "junk.bufr";

  BlockedWis2() {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sl_testing::spit(junk, "not bufr");  // recorded as unreadable: a table of no rows
  }

  std::vector<std::string> table(const fs::path& payload, const fs::path& csv) const {
    return {sl_testing::program("sl-obs/bin/wis2/sl_wis2").string(),
            "table",
            "--payloads",
            payload.string(),
            "--out",
            csv.string()};
  }

  static std::size_t temporaries(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".t.csv.tmp-")) ++n;
    }
    return n;
  }
};

struct SignalCase {
  int sig;
  bool previous_pair;  ///< else --out lies in a directory tree the run makes
};

class TableCommandSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(TableCommandSignal, RemovesTheRunsFilesAndEndsByTheSignal) {
  BlockedWis2 f;
  const fs::path dir = GetParam().previous_pair ? f.tmp / "out" : f.tmp / "new" / "tree";
  const fs::path csv = dir / "t.csv";
  std::string old_csv, old_record;
  if (GetParam().previous_pair) {
    ASSERT_EQ(sl_testing::run(f.table(f.junk, csv)).exit_code, 0);
    old_csv = sl_testing::slurp(csv);
    old_record = sl_testing::slurp(dir / "t.json");
  }
  sl_testing::Child child(f.table(f.fifo, csv));
  ASSERT_TRUE(sl_testing::eventually([&] { return BlockedWis2::temporaries(dir) == 1; }));
  child.signal(GetParam().sig);
  const ChildEnd end = child.wait(std::chrono::seconds(20));
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.code, GetParam().sig);
  EXPECT_EQ(end.err, "");
  if (!GetParam().previous_pair) {
    EXPECT_FALSE(fs::exists(f.tmp / "new"));
    return;
  }
  EXPECT_EQ(sl_testing::names_in(dir), (std::set<std::string>{"t.csv", "t.json"}));
  EXPECT_EQ(sl_testing::slurp(csv), old_csv);
  EXPECT_EQ(sl_testing::slurp(dir / "t.json"), old_record);
  EXPECT_NE(old_record.find(sl_nexrad::s3::hex_sha256(old_csv)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, TableCommandSignal,
                         testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, true},
                                         SignalCase{SIGHUP, true}));

TEST(TableCommandPrograms, TwoOutNamesOfOneRecordExcludeEachOther) {
  // A run on t.csv held in the middle (its payload a FIFO no one writes
  // yet, its CSV's temporary made); every tool's run on t.txt, whose
  // record is t.json too, is refused and leaves the first run's files.
  BlockedWis2 f;
  const fs::path dir = f.tmp / "out";
  sl_testing::Child first(f.table(f.fifo, dir / "t.csv"));
  ASSERT_TRUE(sl_testing::eventually([&] { return BlockedWis2::temporaries(dir) == 1; }));
  const std::set<std::string> held = sl_testing::names_in(dir);
  for (const Tool& tool : tools()) {
    fs::create_directories(f.tmp / "in");
    tool.prepare(f.tmp / "in");
    const ChildEnd end = sl_testing::run_child(command(tool, f.tmp / "in", dir / "t.txt"));
    EXPECT_TRUE(end.exited && end.code == 1) << tool.name;
    EXPECT_EQ(end.err, tool.name + ": " + (dir / "t.txt").string() +
                           ": another run is writing this output\n");
    EXPECT_EQ(sl_testing::names_in(dir), held) << tool.name;
  }
  // The first run goes on to its end: an empty payload, and its pair.
  int writer = -1;
  ASSERT_TRUE(sl_testing::eventually([&] {
    writer = ::open(f.fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO until the run reads it
    return writer >= 0;
  }));
  ::close(writer);
  const ChildEnd end = first.wait(std::chrono::seconds(20));
  EXPECT_TRUE(end.exited && end.code == 0) << end.err;
  EXPECT_EQ(sl_testing::names_in(dir), (std::set<std::string>{"t.csv", "t.json"}));
  EXPECT_EQ(sl_testing::slurp(dir / "t.json"), end.out);
}

TEST(TableCommandPrograms, AKilledRunsLeftoversGoWithTheNextRun) {
  BlockedWis2 f;
  const fs::path csv = f.tmp / "out" / "t.csv";
  {
    sl_testing::Child child(f.table(f.fifo, csv));
    ASSERT_TRUE(
        sl_testing::eventually([&] { return BlockedWis2::temporaries(csv.parent_path()) == 1; }));
    child.signal(SIGKILL);
    const ChildEnd end = child.wait(std::chrono::seconds(20));
    EXPECT_EQ(end.code, SIGKILL);
  }
  EXPECT_EQ(BlockedWis2::temporaries(csv.parent_path()), 1u);  // a kill leaves one
  const sl_testing::RunResult next = sl_testing::run(f.table(f.junk, csv));
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(sl_testing::names_in(csv.parent_path()), (std::set<std::string>{"t.csv", "t.json"}));
}

}  // namespace
