// The decode command: pair lists, joined arrays and their files, the
// record, failures and the worker pool.

#include "sl_atms/decode.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "atms_fixture.hpp"
#include "sl_atms/entry.hpp"
#include "sl_atms/staging.hpp"
#include "sl_atms/thin.hpp"
#include "sl_testing/atms_granules.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/hdf5_builder.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace atms = sl_testing::atms;

namespace {

using atms_test::kStamp;

// Decode settings whose children are the built reader.
sl_atms::DecodeSettings settings(unsigned workers = 0) {
  sl_atms::DecodeSettings s;
  s.workers = workers;
  s.worker.program = atms_test::kReader;
  return s;
}

sl_atms::Pair write_pair(const fs::path& dir, const atms::GranuleRecipe& recipe,
                         const std::string& stem) {
  sl_atms::Pair pair{(dir / ("SATMS_npp_" + stem + ".h5")).string(),
                     (dir / ("GATMO_npp_" + stem + ".h5")).string()};
  atms::write_sdr(pair.first, recipe);
  atms::write_geo(pair.second, recipe);
  return pair;
}

template <class T>
std::vector<T> values_of(const fs::path& file) {
  const std::string bytes = sl_testing::slurp(file);
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

TEST(DecodePairs, WordsOfAPairsFile) {
  using W = std::vector<std::string>;
  const std::vector<std::pair<std::string, W>> cases = {
      {"s1\tg1\ns2\tg2\n", {"s1", "g1", "s2", "g2"}},
      {"  s1\tg1  \r\n\n   \n\ts2\tg2", {"s1", "g1", "s2", "g2"}},
      {"s1\tg1\ts2\ng2\n", {"s1", "g1", "s2", "g2"}},
      {"s1\ng1\ts2\tg2", {"s1", "g1", "s2", "g2"}},
      {"s1\t\tg1\n", {"s1", "", "g1"}},
      {"# not a comment\tg\n", {"# not a comment", "g"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(sl_atms::pair_words(text), words) << text;
  EXPECT_FALSE(sl_atms::pairs_of({"s1", "", "g1"}));
  EXPECT_FALSE(sl_atms::pairs_of({}));
  EXPECT_EQ(sl_atms::pairs_of({"a", "b", "c", "d"})->at(1), (sl_atms::Pair{"c", "d"}));
}

TEST(Decode, TwoPairsJoinedInOrder) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe first, second;
  first.scans = 12;
  second.scans = 15;
  second.factors = {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.0f, 2.0f, 1.0f};
  second.count = [](std::size_t, std::size_t, std::size_t c) { return c == 5 ? 65535 : 200; };
  const std::vector<sl_atms::Pair> pairs = {write_pair(dir.path(), first, "a"),
                                            write_pair(dir.path(), second, "b")};
  const fs::path out = dir / "out";
  auto record = sl_atms::decode(out.string(), pairs, kStamp, settings());
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->scan_count, 27u);
  const std::vector<std::pair<std::string, std::uintmax_t>> sizes = {
      {"brightness_temperature_k.f4", 228096},
      {"latitude_deg.f4", 10368},
      {"longitude_deg.f4", 10368},
      {"satellite_zenith_deg.f4", 10368},
      {"satellite_azimuth_deg.f4", 10368},
      {"solar_zenith_deg.f4", 10368},
      {"beam_time_unix_s.f8", 20736},
      {"granule_index.i4", 108}};
  for (const auto& [name, size] : sizes) EXPECT_EQ(fs::file_size(out / name), size) << name;
  std::vector<std::int32_t> expected_index(12, 0);
  expected_index.insert(expected_index.end(), 15, 1);
  EXPECT_EQ(values_of<std::int32_t>(out / "granule_index.i4"), expected_index);

  const std::string text = sl_testing::slurp(out / "metadata.json");
  EXPECT_EQ(text.back(), '}');
  const nlohmann::json meta = nlohmann::json::parse(text);
  EXPECT_EQ(meta["granules"][1]["scan_offset"], 12);
  EXPECT_EQ(meta["granules"][1]["scan_count"], 15);
  EXPECT_EQ(meta["granules"][0]["user_block_bytes"], nlohmann::json::parse("[0, 0]"));
  EXPECT_EQ(meta["arrays"].begin().key(), "beam_time_unix_s");
  EXPECT_EQ(std::prev(meta["arrays"].end()).key(), "solar_zenith_deg");
  EXPECT_EQ(meta["arrays"]["granule_index"]["shape"], nlohmann::json::parse("[27]"));
  EXPECT_EQ(meta["channels"].size(), 22u);
  // Factors are written at their own width: 0.1f as 0.1; NaN as null.
  EXPECT_NE(text.find("\n        0.1,\n"), std::string::npos);
  EXPECT_TRUE(meta["granules"][1]["factors"][1].is_null());
  EXPECT_EQ(meta["tai_minus_utc_s"].dump(), "37.0");
  EXPECT_NE(text.find("\"tai_minus_utc_s\": 37.0,"), std::string::npos);
  // The second granule's three factor pairs cover five scans each; its
  // first pair has a NaN offset, and its channel 5 is all fills.
  EXPECT_EQ(meta["channels"][5]["valid"], 12 * 96);
  EXPECT_EQ(meta["channels"][4]["valid"], (12 + 10) * 96);
  EXPECT_EQ(meta["channels"][4]["max_k"], 401.0);

  // The second granule's brightness temperatures start at scan 12.
  const std::vector<float> bt = values_of<float>(out / "brightness_temperature_k.f4");
  EXPECT_TRUE(std::isnan(bt[12 * 2112 + 4]));
  EXPECT_TRUE(std::isnan(bt[(12 + 5) * 2112 + 5]));
  EXPECT_EQ(bt[(12 + 5) * 2112 + 4], 0.1f * 200.0f + 0.0f);
  EXPECT_EQ(bt[(12 + 10) * 2112 + 4], 401.0f);

  EXPECT_EQ(sl_atms::decode_summary(*record, "out"),
            "{\"granules\":2,\"outdir\":\"out\",\"scan_count\":27,\"schema\":\"nimbo-sl-atms-"
            "decode-v1\"}\n");
}

TEST(Decode, AllFillChannelAndZeroScans) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe recipe;
  recipe.count = [](std::size_t, std::size_t, std::size_t c) { return c == 5 ? 65530 : 300; };
  auto record = sl_atms::decode((dir / "out").string(), {write_pair(dir.path(), recipe, "a")},
                                kStamp, settings());
  ASSERT_TRUE(record);
  const nlohmann::json meta =
      nlohmann::json::parse(sl_testing::slurp(dir / "out" / "metadata.json"));
  EXPECT_EQ(meta["channels"][5],
            nlohmann::json::parse(R"({"valid": 0, "min_k": null, "max_k": null})"));
  EXPECT_EQ(meta["channels"][6]["valid"], 12 * 96);
  EXPECT_EQ(meta["channels"][6]["min_k"], meta["channels"][6]["max_k"]);

  atms::GranuleRecipe zero;
  zero.scans = 0;
  auto empty = sl_atms::decode((dir / "zero").string(), {write_pair(dir.path(), zero, "z")}, kStamp,
                               settings());
  ASSERT_TRUE(empty) << empty.error().message;
  for (const auto& entry : fs::directory_iterator(dir / "zero")) {
    if (entry.path().filename() == "metadata.json") continue;
    EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
  }
  const nlohmann::json zero_meta =
      nlohmann::json::parse(sl_testing::slurp(dir / "zero" / "metadata.json"));
  EXPECT_EQ(zero_meta["scan_count"], 0);
  EXPECT_EQ(zero_meta["channels"][0]["valid"], 0);
}

// A failing pair stops the run before anything is written: a directory
// that was there stays as it was, and the directories the run made for its
// output (a whole new tree here) are removed again.
TEST(Decode, SecondPairFailingWritesNothing) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe good, bad;
  bad.reshape["Longitude"] = {12, 95};
  const std::vector<sl_atms::Pair> pairs = {write_pair(dir.path(), good, "a"),
                                            write_pair(dir.path(), bad, "b")};
  fs::create_directories(dir / "there");
  for (unsigned workers : {1u, 2u}) {
    const std::string n = std::to_string(workers);
    for (const fs::path& out : {dir / "there" / ("out" + n), dir / ("new" + n) / "tree" / "out"}) {
      if (out.parent_path() == dir / "there") fs::create_directories(out);
      auto record = sl_atms::decode(out.string(), pairs, kStamp, settings(workers));
      ASSERT_FALSE(record);
      EXPECT_EQ(
          record.error().message,
          pairs[1].second + ": Longitude: shape [12, 95] does not match the expected [12, 96]");
    }
    EXPECT_TRUE(fs::is_directory(dir / "there" / ("out" + n)));
    EXPECT_TRUE(fs::is_empty(dir / "there" / ("out" + n)));
    EXPECT_FALSE(fs::exists(dir / ("new" + n))) << workers;
  }
}

TEST(Decode, OneWorkerAndEightGiveTheSameFiles) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 7; ++i) {
    atms::GranuleRecipe recipe;
    recipe.scans = 3 + static_cast<std::size_t>(i);
    recipe.start_iet += std::int64_t{i} * 1000000000;
    recipe.factors = {0.01f * static_cast<float>(i + 1), 90.0f};
    pairs.push_back(write_pair(dir.path(), recipe, std::to_string(i)));
  }
  ASSERT_TRUE(sl_atms::decode((dir / "one").string(), pairs, kStamp, settings(1)));
  // Eight workers take one pair each; three take the pairs as each comes free.
  for (const char* many : {"eight", "three"}) {
    ASSERT_TRUE(sl_atms::decode((dir / many).string(), pairs, kStamp,
                                settings(many == std::string_view("eight") ? 8 : 3)));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "one")) {
      EXPECT_EQ(sl_testing::slurp(entry.path()),
                sl_testing::slurp(dir / many / entry.path().filename()))
          << many << " " << entry.path().filename();
      ++files;
    }
    EXPECT_EQ(files, 9u);
  }
}

using sl_testing::Files;
using sl_testing::files_of;

// Whether two directories' files are the same, byte for byte; the names
// that differ when not.
testing::AssertionResult same_files(const Files& actual, const Files& expected) {
  std::string differ;
  for (const auto& [name, bytes] : actual) {
    auto it = expected.find(name);
    if (it == expected.end())
      differ += " " + name + " (new)";
    else if (it->second != bytes)
      differ += " " + name + " (changed)";
  }
  for (const auto& [name, bytes] : expected) {
    if (!actual.contains(name)) differ += " " + name + " (gone)";
  }
  if (differ.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "files differ:" << differ;
}

// A target that is a directory stops the run before any file is renamed:
// the previous output stays whole, the first such file in file order is
// named, and no staged file is left.
TEST(Decode, TargetThatIsADirectoryKeepsThePreviousOutput) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(write_pair(dir.path(), {}, std::to_string(i)));
  const fs::path out = dir / "out";
  ASSERT_TRUE(sl_atms::decode(out.string(), {pairs[0]}, kStamp, settings()));
  for (const char* name : {"granule_index.i4", "beam_time_unix_s.f8", "satellite_zenith_deg.f4"}) {
    fs::remove(out / name);
    fs::create_directories(out / name);
  }
  const Files before = files_of(out);
  for (unsigned workers : {1u, 4u, 8u}) {
    auto record = sl_atms::decode(out.string(), pairs, kStamp, settings(workers));
    ASSERT_FALSE(record) << workers;
    EXPECT_EQ(record.error().message,
              (out / "satellite_zenith_deg.f4").string() + ": Is a directory (os error 21)")
        << workers;
    EXPECT_TRUE(same_files(files_of(out), before)) << workers;
  }
}

// Runs into one directory after a longer or a shorter one leave exactly the
// bytes of a run into a new directory.
TEST(Decode, WritingOverLongerAndShorterFilesGivesTheFreshBytes) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> small, large;
  for (int i = 0; i < 3; ++i) {
    atms::GranuleRecipe recipe;
    recipe.scans = 2 + static_cast<std::size_t>(i);
    small.push_back(write_pair(dir.path(), recipe, "s" + std::to_string(i)));
    recipe.scans = 9 + static_cast<std::size_t>(i);
    large.push_back(write_pair(dir.path(), recipe, "l" + std::to_string(i)));
  }
  const std::vector<std::pair<const char*, const std::vector<sl_atms::Pair>*>> runs = {
      {"small", &small}, {"large", &large}};
  for (const auto& [name, pairs] : runs)
    ASSERT_TRUE(sl_atms::decode((dir / name).string(), *pairs, kStamp, settings(2)));
  // Large over small, then small over large, in one directory.
  const fs::path again = dir / "again";
  for (const auto& [name, pairs] : {runs[0], runs[1], runs[0]}) {
    ASSERT_TRUE(sl_atms::decode(again.string(), *pairs, kStamp, settings(2)));
    EXPECT_TRUE(same_files(files_of(again), files_of(dir / name))) << name;
  }
}

// Links in the output directory are replaced by the new files, never
// written through: a symbolic link to a victim, a hard link to one, a link
// to a device, and a snapshot of the directory made of hard links.
TEST(Decode, LinksAreReplacedNeverWrittenThrough) {
  sl_testing::TempDir dir;
  const std::vector<sl_atms::Pair> pairs = {write_pair(dir.path(), {}, "a"),
                                            write_pair(dir.path(), {}, "b")};
  ASSERT_TRUE(sl_atms::decode((dir / "fresh").string(), pairs, kStamp, settings(2)));
  const Files fresh = files_of(dir / "fresh");

  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path victim = dir / "victim";
  sl_testing::spit(victim, "the victim's bytes");
  fs::create_symlink(victim, out / "latitude_deg.f4");
  fs::create_symlink(pairs[0].first, out / "satellite_zenith_deg.f4");  // the run's own input
  fs::create_hard_link(victim, out / "metadata.json");
  fs::create_symlink("/dev/null", out / "granule_index.i4");
  const std::string sdr_bytes = sl_testing::slurp(pairs[0].first);
  ASSERT_TRUE(sl_atms::decode(out.string(), pairs, kStamp, settings(2)));
  EXPECT_EQ(sl_testing::slurp(victim), "the victim's bytes");
  EXPECT_EQ(sl_testing::slurp(pairs[0].first), sdr_bytes);
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  for (const char* name :
       {"latitude_deg.f4", "satellite_zenith_deg.f4", "metadata.json", "granule_index.i4"}) {
    EXPECT_EQ(fs::symlink_status(out / name).type(), fs::file_type::regular) << name;
  }
  EXPECT_TRUE(same_files(files_of(out), fresh));

  // A snapshot taken as hard links (cp -al) keeps the old run whole.
  const fs::path snapshot = dir / "snapshot";
  fs::create_directories(snapshot);
  for (const auto& [name, bytes] : fresh) fs::create_hard_link(out / name, snapshot / name);
  atms::GranuleRecipe other;
  other.scans = 5;
  other.factors = {0.5f, 3.0f};
  const std::vector<sl_atms::Pair> next = {write_pair(dir.path(), other, "c")};
  ASSERT_TRUE(sl_atms::decode((dir / "next").string(), next, kStamp, settings()));
  ASSERT_TRUE(sl_atms::decode(out.string(), next, kStamp, settings()));
  EXPECT_TRUE(same_files(files_of(snapshot), fresh));
  EXPECT_TRUE(same_files(files_of(out), files_of(dir / "next")));
}

// The eight arrays stand in for the old ones only once they are all
// written, and the record only after them: a run that fails while writing
// leaves the previous output as it was, byte for byte, with no staged file
// beside it, and says so in one line. The real binary runs under a
// file-size limit (which it meets as an ordinary write error), once failing
// at the first array and once at metadata.json: a run of pairs without
// scans writes empty arrays and a record of a few kilobytes.
TEST(Decode, FullDiskKeepsThePreviousOutput) {
  sl_testing::TempDir dir;
  const fs::path program = atms_test::kProgram;
  const fs::path out = dir / "out";
  const std::vector<sl_atms::Pair> previous = {write_pair(dir.path(), {}, "p")};
  ASSERT_TRUE(sl_atms::decode(out.string(), previous, kStamp, settings()));
  const Files before = files_of(out);
  ASSERT_EQ(before.size(), 9u);

  // Two pairs of 12 scans: 202,752 bytes of temperatures, while each
  // child's 133,632 bytes of arrays stay under the limit.
  const std::vector<sl_atms::Pair> two = {write_pair(dir.path(), {}, "a"),
                                          write_pair(dir.path(), {}, "b")};
  atms::GranuleRecipe zero;
  zero.scans = 0;
  const std::vector<sl_atms::Pair> empty = {write_pair(dir.path(), zero, "z")};
  struct Case {
    std::string limit;
    std::vector<sl_atms::Pair> pairs;
    std::string failing;
  };
  const std::vector<Case> cases = {{"150000", two, "brightness_temperature_k.f4"},
                                   {"1000", empty, "metadata.json"}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=" + c.limit, program.string(),
                                     "decode", out.string()};
    for (const auto& [sdr, geo] : c.pairs) argv.insert(argv.end(), {sdr, geo});
    const sl_testing::RunResult r = sl_testing::run(argv);
    EXPECT_EQ(r.exit_code, 2) << c.failing;
    EXPECT_EQ(r.err, "sl_atms: " + (out / c.failing).string() + ": File too large (os error 27)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_files(files_of(out), before)) << c.failing;
  }
}

// A second run on a directory that another run holds fails at once in one
// line and writes nothing; the lock here is held by the test, as a running
// decode holds it.
TEST(Decode, SecondRunOnALockedDirectoryFailsAndWritesNothing) {
  sl_testing::TempDir dir;
  const fs::path program = atms_test::kProgram;
  const fs::path out = dir / "out";
  const std::vector<sl_atms::Pair> pairs = {write_pair(dir.path(), {}, "a")};
  ASSERT_TRUE(sl_atms::decode(out.string(), pairs, kStamp, settings()));
  const Files before = files_of(out);
  atms::GranuleRecipe other;
  other.scans = 3;
  const sl_atms::Pair next = write_pair(dir.path(), other, "b");
  {
    auto held = sl_atms::hold_directory(out.string(), sl_store::output::Share::exclusive);
    ASSERT_TRUE(held) << held.error().message;
    const sl_testing::RunResult r =
        sl_testing::run({program.string(), "decode", out.string(), next.first, next.second});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "sl_atms: " + out.string() + ": another run is writing this output\n");
    EXPECT_TRUE(same_files(files_of(out), before));
    // In the same process too: the lock is the open directory's, not the process's.
    auto again = sl_atms::decode(out.string(), {next}, kStamp, settings());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, out.string() + ": another run is writing this output");
  }
  // Once it is let go, a run goes ahead.
  const sl_testing::RunResult r =
      sl_testing::run({program.string(), "decode", out.string(), next.first, next.second});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(same_files(files_of(out), before));
}

// A run killed by SIGKILL leaves its staged files; the next run on the
// directory removes those of its own targets (it holds the lock, so no
// live run's file can match) and nothing else.
TEST(Decode, StagedFilesOfADeadRunAreRemovedByTheNext) {
  sl_testing::TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const std::vector<std::string> stale = {".latitude_deg.f4.tmp-999999-0",
                                          ".metadata.json.tmp-999999-3"};
  for (const std::string& name : stale) sl_testing::spit(out / name, "half");
  sl_testing::spit(out / ".notes.tmp-999999-0", "someone else's");
  ASSERT_TRUE(sl_atms::decode(out.string(), {write_pair(dir.path(), {}, "a")}, kStamp, settings()));
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(out / name)) << name;
  EXPECT_TRUE(fs::exists(out / ".notes.tmp-999999-0"));
}

// The file names a decoded directory holds, its record last.
const std::vector<std::string> kDecodedNames = {
    "brightness_temperature_k.f4", "latitude_deg.f4",          "longitude_deg.f4",
    "satellite_zenith_deg.f4",     "satellite_azimuth_deg.f4", "solar_zenith_deg.f4",
    "beam_time_unix_s.f8",         "granule_index.i4",         "metadata.json"};

// A decode killed between its renames (the test program pauses before the
// N-th) leaves no record at all: the old metadata.json went, durably,
// before the first rename, and the new one comes last. Every array is then
// wholly old or wholly new, N of them new, and thin refuses the directory.
TEST(Decode, KilledBetweenRenamesLeavesNoRecordBesideMixedArrays) {
  sl_testing::TempDir dir;
  const fs::path paused = sl_testing::program("sl-atms/paused_decode");
  const std::vector<sl_atms::Pair> previous = {write_pair(dir.path(), {}, "p")};
  atms::GranuleRecipe other;
  other.scans = 3;
  const std::vector<sl_atms::Pair> next = {write_pair(dir.path(), other, "a"),
                                           write_pair(dir.path(), other, "b")};
  ASSERT_TRUE(sl_atms::decode((dir / "old").string(), previous, kStamp, settings()));
  ASSERT_TRUE(sl_atms::decode((dir / "new").string(), next, kStamp, settings()));
  const Files old_files = files_of(dir / "old"), new_files = files_of(dir / "new");
  sl_atms::ThinOptions grid;
  grid.latitudes = {-90, 90};
  grid.nlon = 8;
  grid.bin_s = 60;
  for (std::size_t n : {0u, 1u, 4u, 8u}) {
    const fs::path out = dir / ("out" + std::to_string(n));
    const fs::path marker = dir / ("paused" + std::to_string(n));
    ASSERT_TRUE(sl_atms::decode(out.string(), previous, kStamp, settings()));
    std::vector<std::string> argv = {paused.string(), out.string(), std::to_string(n),
                                     marker.string()};
    for (const auto& [sdr, geo] : next) argv.insert(argv.end(), {sdr, geo});
    sl_testing::Child run(argv);
    ASSERT_TRUE(
        sl_testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)))
        << n;
    run.signal(SIGKILL);
    const sl_testing::ChildEnd end = run.wait();
    EXPECT_FALSE(end.exited) << n;

    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "metadata.json"))) << n;
    std::size_t renewed = 0;
    for (const std::string& name : kDecodedNames) {
      if (name == "metadata.json") continue;
      const std::string bytes = sl_testing::slurp(out / name);
      const bool is_new = bytes == new_files.at(name), is_old = bytes == old_files.at(name);
      EXPECT_TRUE(is_new != is_old) << n << " " << name;
      renewed += is_new ? 1 : 0;
    }
    EXPECT_EQ(renewed, n);
    auto thinned =
        sl_atms::thin((dir / ("thin" + std::to_string(n))).string(), out.string(), grid, kStamp);
    ASSERT_FALSE(thinned) << n;
    EXPECT_EQ(thinned.error().message.rfind((out / "metadata.json").string() + ": ", 0), 0u)
        << thinned.error().message;
    // The next run takes the directory over whole.
    ASSERT_TRUE(sl_atms::decode(out.string(), next, kStamp, settings()));
    EXPECT_TRUE(same_files(files_of(out), new_files)) << n;
  }
}

// A thin of a directory that a decode is renaming into (held before each
// rename by the test program) refuses it in one line, never reading the
// record of one decode with arrays of another; a decode that comes while
// a thin reads the directory is refused the same way. Standard output on
// a full device fails every command, saying what stays in place.
TEST(Decode, ThinNeverReadsAMixOfTwoDecodes) {
  sl_testing::TempDir dir;
  const fs::path program = atms_test::kProgram;
  const fs::path paused = sl_testing::program("sl-atms/paused_decode");
  const std::vector<sl_atms::Pair> previous = {write_pair(dir.path(), {}, "p")};
  atms::GranuleRecipe other;
  other.scans = 3;
  const sl_atms::Pair next = write_pair(dir.path(), other, "a");
  const fs::path in = dir / "in";
  ASSERT_TRUE(sl_atms::decode(in.string(), previous, kStamp, settings()));
  const Files before = files_of(in);
  sl_testing::spit(dir / "rings.txt", "-90\n90\n");
  const std::vector<std::string> grid = {
      "--latitudes", (dir / "rings.txt").string(), "--nlon", "8", "--origin-unix-s", "0", "--bin-s",
      "60"};
  std::vector<std::string> thin_args = {program.string(), "thin", (dir / "thin").string(),
                                        in.string()};
  thin_args.insert(thin_args.end(), grid.begin(), grid.end());
  for (std::size_t n : {0u, 3u, 8u}) {
    const fs::path marker = dir / ("paused" + std::to_string(n));
    sl_testing::Child run({paused.string(), in.string(), std::to_string(n), marker.string(),
                           next.first, next.second});
    ASSERT_TRUE(
        sl_testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)))
        << n;
    const sl_testing::RunResult thinned = sl_testing::run(thin_args);
    EXPECT_EQ(thinned.exit_code, 2) << n;
    EXPECT_EQ(thinned.err, "sl_atms: " + in.string() + ": another run is writing this output\n")
        << n;
    EXPECT_FALSE(fs::exists(dir / "thin")) << n;
    run.signal(SIGTERM);
    EXPECT_FALSE(run.wait().exited) << n;
  }
  ASSERT_TRUE(sl_atms::decode(in.string(), previous, kStamp, settings()));
  {
    // A thin reading the directory holds it as the test holds it here.
    auto reading = sl_atms::hold_directory(in.string(), sl_store::output::Share::shared);
    ASSERT_TRUE(reading) << reading.error().message;
    const sl_testing::RunResult r =
        sl_testing::run({program.string(), "decode", in.string(), next.first, next.second});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "sl_atms: " + in.string() + ": another run is writing this output\n");
    EXPECT_TRUE(same_files(files_of(in), before));
    // Another reader is no writer: thin goes ahead beside it.
    const sl_testing::RunResult beside = sl_testing::run(thin_args);
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
  }
  struct Full {
    std::vector<std::string> args;
    std::string kept;
  };
  const std::vector<Full> full = {
      {{"decode", (dir / "d").string(), next.first, next.second},
       "; the decoded arrays and metadata.json are in place but the summary was not printed"},
      {{"thin", (dir / "t").string(), in.string(), grid[0], grid[1], grid[2], grid[3], grid[4],
        grid[5], grid[6], grid[7]},
       "; the thinned arrays and metadata.json are in place but the summary was not printed"},
      {{"--help"}, ""},
      {{"--abi"}, ""},
  };
  for (const Full& c : full) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), program.string());
    sl_testing::ChildSettings to_full;
    to_full.stdout_path = "/dev/full";
    const sl_testing::ChildEnd end = sl_testing::run_child(argv, to_full);
    EXPECT_TRUE(end.exited && end.code == 2) << c.args[0];
    EXPECT_EQ(end.err,
              "sl_atms: standard output: No space left on device (os error 28)" + c.kept + "\n");
  }
  EXPECT_TRUE(fs::exists(dir / "d" / "metadata.json"));
  EXPECT_TRUE(fs::exists(dir / "t" / "metadata.json"));
}

// A decode ended by SIGINT, SIGTERM or SIGHUP while its files wait to be
// renamed removes its staged files and the directories it made for its
// output, and ends by that signal.
TEST(Decode, SignalledRunLeavesNoDirectoryItMade) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), {}, "a");
  fs::create_directories(dir / "there");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string n = std::to_string(sig);
    const fs::path marker = dir / ("paused" + n);
    const fs::path out = dir / "there" / ("new" + n) / "tree";
    sl_testing::Child run({sl_testing::program("sl-atms/paused_decode").string(), out.string(), "0",
                           marker.string(), pair.first, pair.second});
    ASSERT_TRUE(
        sl_testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)))
        << sig;
    run.signal(sig);
    const sl_testing::ChildEnd end = run.wait();
    EXPECT_FALSE(end.exited) << sig;
    EXPECT_EQ(end.code, sig);
    EXPECT_FALSE(fs::exists(dir / "there" / ("new" + n))) << sig;
  }
  EXPECT_TRUE(fs::is_empty(dir / "there"));
}

// Among several pairs the failing one is named by its file, the reader's
// words after it; one line, and no record.
TEST(Decode, FailureAmongSeveralPairsNamesItsFile) {
  sl_testing::TempDir dir;
  const fs::path program = atms_test::kProgram;
  atms::GranuleRecipe no_counts, no_latitude;
  no_counts.omit = {"BrightnessTemperature"};
  no_latitude.omit = {"Latitude"};
  const sl_atms::Pair good = write_pair(dir.path(), {}, "good");
  const sl_atms::Pair bad_sdr = write_pair(dir.path(), no_counts, "bad_sdr");
  const sl_atms::Pair bad_geo = write_pair(dir.path(), no_latitude, "bad_geo");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bad_sdr.first, "/All_Data/ATMS-SDR_All/BrightnessTemperature: "},
      {bad_geo.second, "/All_Data/ATMS-SDR-GEO_All/Latitude: "}};
  for (const auto& [file, dataset] : cases) {
    const sl_atms::Pair& bad = file == bad_sdr.first ? bad_sdr : bad_geo;
    const sl_testing::RunResult r =
        sl_testing::run({program.string(), "decode", (dir / "out").string(), good.first,
                         good.second, bad.first, bad.second, good.first, good.second});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("sl_atms: " + file + ": " + dataset, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "metadata.json"));
  }
}

// The arrays are written while later pairs are still being decoded: a run
// that fails midway, after some pairs' pieces went into the staged files,
// leaves the previous output as it was, byte for byte, with no staged file
// beside it. It fails once by a pair the reader refuses (the sixth of
// eight) and once by a child that is killed (the second started, so that
// the first one's pairs are answered and written meanwhile).
TEST(Decode, FailureMidwayKeepsThePreviousOutputWithoutTemporaries) {
  sl_testing::TempDir dir;
  const fs::path out = dir / "out";
  ASSERT_TRUE(sl_atms::decode(out.string(), {write_pair(dir.path(), {}, "p")}, kStamp, settings()));
  const Files before = files_of(out);
  atms::GranuleRecipe bad;
  bad.reshape["Longitude"] = {12, 95};
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 8; ++i)
    pairs.push_back(
        write_pair(dir.path(), i == 5 ? bad : atms::GranuleRecipe{}, std::to_string(i)));
  for (unsigned workers : {1u, 2u, 4u}) {
    auto record = sl_atms::decode(out.string(), pairs, kStamp, settings(workers));
    ASSERT_FALSE(record) << workers;
    EXPECT_EQ(record.error().message,
              pairs[5].second + ": Longitude: shape [12, 95] does not match the expected [12, 96]")
        << workers;
    EXPECT_TRUE(same_files(files_of(out), before)) << workers;
  }
  std::vector<sl_atms::Pair> good(pairs.begin(), pairs.begin() + 5);
  good.insert(good.end(), pairs.begin() + 6, pairs.end());
  for (unsigned workers : {2u, 4u}) {
    sl_atms::DecodeSettings killing = settings(workers);
    std::mutex lock;
    int started = 0;
    killing.worker.on_child = [&](pid_t pid) {
      const std::lock_guard<std::mutex> hold(lock);
      if (++started == 2) ::kill(pid, SIGKILL);
    };
    auto record = sl_atms::decode(out.string(), good, kStamp, killing);
    ASSERT_FALSE(record) << workers;
    EXPECT_NE(record.error().message.find(": the HDF5 worker was ended from outside (signal 9)"),
              std::string::npos)
        << record.error().message;
    EXPECT_TRUE(same_files(files_of(out), before)) << workers;
  }
}

// A run in which several pairs fail names the first of them, whatever the
// number of workers and whichever failure comes first in time: the first
// bad pair is the largest, so with many workers the later, small bad pair
// is refused before it.
TEST(Decode, SeveralFailingPairsNameTheFirstOfThem) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe large_bad;
  large_bad.scans = 768;
  large_bad.reshape["Longitude"] = {768, 95};
  atms::GranuleRecipe small_bad;
  small_bad.reshape["Latitude"] = {12, 97};
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 8; ++i) {
    atms::GranuleRecipe recipe;
    if (i == 0) recipe.scans = 768;
    pairs.push_back(write_pair(dir.path(),
                               i == 1   ? large_bad
                               : i == 6 ? small_bad
                                        : recipe,
                               std::to_string(i)));
  }
  const std::string first =
      pairs[1].second + ": Longitude: shape [768, 95] does not match the expected [768, 96]";
  for (unsigned workers : {1u, 2u, 4u, 8u}) {
    for (int run = 0; run < 3; ++run) {
      auto record = sl_atms::decode((dir / "out").string(), pairs, kStamp, settings(workers));
      ASSERT_FALSE(record) << workers;
      EXPECT_EQ(record.error().message, first) << workers << " workers, run " << run;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Pairs of many sizes, empty ones among them, written piece after piece in
// pair order as their children answer, give the same files whatever the
// number of workers, into a fresh directory and over a longer previous
// output alike, and the arrays hold each pair's values at its offset.
TEST(Decode, PiecesInPairOrderGiveTheSameFilesForEveryWorkerCount) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 11; ++i) {
    atms::GranuleRecipe recipe;
    recipe.scans = i % 4 == 2 ? 0 : static_cast<std::size_t>(3 * (i % 5) + 3);
    recipe.start_iet += std::int64_t{i} * 1000000000;
    recipe.factors = {0.01f * static_cast<float>(i + 1), 90.0f};
    pairs.push_back(write_pair(dir.path(), recipe, std::to_string(i)));
  }
  ASSERT_TRUE(sl_atms::decode((dir / "one").string(), pairs, kStamp, settings(1)));
  const Files one = files_of(dir / "one");
  // Each pair's temperatures start where the scans before it end.
  const auto meta = nlohmann::json::parse(one.at("metadata.json"));
  const auto bt = values_of<float>(dir / "one" / "brightness_temperature_k.f4");
  std::uint64_t offset = 0;
  for (std::size_t g = 0; g < pairs.size(); ++g) {
    const auto& granule = meta["granules"][g];
    EXPECT_EQ(granule["scan_offset"], offset) << g;
    const std::uint64_t scans = granule["scan_count"];
    if (scans > 0) {
      const sl_atms::Granule alone = *sl_atms::contained_granule(
          settings().worker, pairs[g].first, pairs[g].second, settings().max_elements);
      ASSERT_EQ(alone.brightness_temperature.size(), scans * 96 * 22) << g;
      EXPECT_EQ(std::memcmp(alone.brightness_temperature.data(), bt.data() + offset * 96 * 22,
                            scans * 96 * 22 * sizeof(float)),
                0)
          << g;
    }
    offset += scans;
  }
  EXPECT_EQ(offset * 96 * 22, bt.size());
  // A previous output longer than the new one in every file.
  std::vector<sl_atms::Pair> longer = pairs;
  longer.insert(longer.end(), pairs.begin(), pairs.end());
  for (unsigned workers : {2u, 3u, 5u, 8u, 16u}) {
    const fs::path fresh = dir / ("fresh" + std::to_string(workers));
    ASSERT_TRUE(sl_atms::decode(fresh.string(), pairs, kStamp, settings(workers)));
    EXPECT_TRUE(same_files(files_of(fresh), one)) << workers;
    const fs::path reused = dir / ("reused" + std::to_string(workers));
    ASSERT_TRUE(sl_atms::decode(reused.string(), longer, kStamp, settings(workers)));
    ASSERT_TRUE(sl_atms::decode(reused.string(), pairs, kStamp, settings(workers)));
    EXPECT_TRUE(same_files(files_of(reused), one)) << workers;
  }
}

// A run ended by SIGTERM between its renames, while the old file being
// replaced holds a second name, removes every name it made: what is left
// are the decoded names alone, each old or new whole.
TEST(Decode, TerminatedBetweenRenamesLeavesOnlyTheDecodedNames) {
  sl_testing::TempDir dir;
  const fs::path paused = sl_testing::program("sl-atms/paused_decode");
  const std::vector<sl_atms::Pair> previous = {write_pair(dir.path(), {}, "p")};
  atms::GranuleRecipe other;
  other.scans = 3;
  const sl_atms::Pair next = write_pair(dir.path(), other, "a");
  for (std::size_t n : {0u, 3u, 6u}) {
    const fs::path out = dir / ("out" + std::to_string(n));
    const fs::path marker = dir / ("paused" + std::to_string(n));
    ASSERT_TRUE(sl_atms::decode(out.string(), previous, kStamp, settings()));
    sl_testing::Child run({paused.string(), out.string(), std::to_string(n), marker.string(),
                           next.first, next.second});
    ASSERT_TRUE(
        sl_testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)))
        << n;
    run.signal(SIGTERM);
    const sl_testing::ChildEnd end = run.wait();
    EXPECT_FALSE(end.exited) << n;
    EXPECT_EQ(end.code, SIGTERM) << n;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename());
    const std::set<std::string> arrays(kDecodedNames.begin(), kDecodedNames.end() - 1);
    EXPECT_EQ(names, arrays) << n;
  }
}

// The children's address-space limits, bounded together at half the
// physical memory, 2 GiB each at most, never under the floor.
TEST(Decode, ChildAddressSpaceIsSharedOutOfHalfThePhysicalMemory) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30, kMiB = std::uint64_t{1} << 20;
  struct Case {
    unsigned workers;
    std::uint64_t physical, each;
  };
  const std::vector<Case> cases = {
      {1, 64 * kGiB, 2 * kGiB},    {8, 64 * kGiB, 2 * kGiB},
      {8, 16 * kGiB, 1 * kGiB},    {8, 23 * kGiB, 1472 * kMiB},
      {4, 8 * kGiB, 1 * kGiB},     {64, 8 * kGiB, 256 * kMiB},
      {128, 8 * kGiB, 256 * kMiB}, {8, 1 * kGiB, 256 * kMiB},
      {0, 2 * kGiB, 1 * kGiB},     {8, 0, 2 * kGiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sl_atms::child_address_space(c.workers, c.physical), c.each)
        << c.workers << " workers, " << c.physical << " bytes";
  }
  EXPECT_EQ(sl_atms::kChildAddressSpaceFloor, 256 * kMiB);
  EXPECT_LE(sl_atms::child_address_space(8), sl_atms::kWorkerAddressSpace);
  EXPECT_GE(sl_atms::child_address_space(1000), sl_atms::kChildAddressSpaceFloor);
}

// Without a worker count the run takes one worker per processor that the
// affinity mask allows, and never more than there are pairs: each worker
// starts one child.
TEST(Decode, WorkersFollowTheAffinityMaskAndThePairs) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(write_pair(dir.path(), {}, std::to_string(i)));
  auto children_of = [&](const std::vector<sl_atms::Pair>& list) {
    std::mutex lock;
    std::set<pid_t> pids;
    sl_atms::DecodeSettings s = settings();
    s.worker.on_child = [&](pid_t pid) {
      const std::lock_guard<std::mutex> hold(lock);
      pids.insert(pid);
    };
    EXPECT_TRUE(sl_atms::decode((dir / "out").string(), list, kStamp, s));
    return pids.size();
  };
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const std::size_t cores = static_cast<std::size_t>(CPU_COUNT(&all));
  EXPECT_EQ(children_of(pairs), std::min<std::size_t>(cores, 4));
  EXPECT_EQ(children_of({pairs[0]}), 1u);
  // One processor allowed: one worker for all four pairs.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t narrowed = children_of(pairs);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1u);
}

// The real binary: the pairs-file form, and crafted granules that fail
// with one line and allocate nothing.
TEST(Decode, EndToEnd) {
  sl_testing::TempDir dir;
  const fs::path program = atms_test::kProgram;
  atms::write_pairs(dir / "in", 2, 4, true);
  const sl_testing::RunResult ok =
      sl_testing::run({program.string(), "decode", (dir / "out").string(),
                       "@" + (dir / "in" / "pairs.txt").string()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"granules\":2,\"outdir\":\"" + (dir / "out").string() +
                        "\",\"scan_count\":8,\"schema\":\"nimbo-sl-atms-decode-v1\"}\n");

  atms::GranuleRecipe recipe;
  const sl_atms::Pair pair = write_pair(dir.path(), recipe, "ok");
  // An SDR whose counts are an external link to a real granule's counts.
  const fs::path linked = dir / "SATMS_npp_linked.h5";
  {
    namespace h5 = sl_testing::hdf5;
    h5::Id file = h5::create_file(linked);
    h5::Id all = h5::add_group(file, "All_Data");
    h5::Id group = h5::add_group(all, "ATMS-SDR_All");
    h5::add_external_link(group, pair.first, "/All_Data/ATMS-SDR_All/BrightnessTemperature",
                          "BrightnessTemperature");
  }
  // An SDR declaring [2^40, 96, 22] counts in a file of a few kilobytes.
  const fs::path huge = dir / "SATMS_npp_huge.h5";
  {
    namespace h5 = sl_testing::hdf5;
    h5::Id file = h5::create_file(huge);
    h5::Id all = h5::add_group(file, "All_Data");
    h5::Id group = h5::add_group(all, "ATMS-SDR_All");
    h5::add_dataset(group, "BrightnessTemperature", H5T_STD_U16LE, H5T_NATIVE_UINT16,
                    {hsize_t{1} << 40, 96, 22}, nullptr, h5::chunked({1, 96, 22}));
  }
  const std::string bt = "/All_Data/ATMS-SDR_All/BrightnessTemperature";
  for (const fs::path& sdr : {linked, huge}) {
    const sl_testing::RunResult r = sl_testing::run(
        {program.string(), "decode", (dir / "bad").string(), sdr.string(), pair.second});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("sl_atms: " + sdr.string() + ": " + bt + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  const sl_testing::RunResult r = sl_testing::run(
      {program.string(), "decode", (dir / "bad").string(), huge.string(), pair.second});
  EXPECT_EQ(r.err, "sl_atms: " + huge.string() + ": " + bt +
                       ": shape [1099511627776, 96, 22] holds more than 134217728 elements\n");
  EXPECT_FALSE(fs::exists(dir / "bad" / "metadata.json"));
}

}  // namespace
