// Contained HDF5 work: damaged files that break libhdf5, children that die
// or answer malformed, and what the parent makes of them: one line naming
// the file, nothing written, an existing output directory left as it was.

#include "sl_atms/worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "atms_fixture.hpp"
#include "sl_atms/decode.hpp"
#include "sl_atms/inventory.hpp"
#include "sl_testing/atms_granules.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/sanitizer.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace atms = sl_testing::atms;

namespace {

using atms_test::kProgram;
using atms_test::kReader;
using atms_test::kStamp;

sl_atms::WorkerSettings worker(const fs::path& program = kReader) {
  sl_atms::WorkerSettings w;
  w.program = program;
  return w;
}

sl_atms::Pair write_pair(const fs::path& dir, const std::string& stem) {
  sl_atms::Pair pair{(dir / ("SATMS_npp_" + stem + ".h5")).string(),
                     (dir / ("GATMO_npp_" + stem + ".h5")).string()};
  atms::GranuleRecipe recipe;
  atms::write_sdr(pair.first, recipe);
  atms::write_geo(pair.second, recipe);
  return pair;
}

// A copy of `file` with 8 bytes of its first local heap replaced: at 8 the
// data-segment size, at 24 the data-segment address (lengths and offsets of
// 8 bytes, as the builder writes them).
std::string patched_heap(const fs::path& file, std::size_t field, std::string_view bytes) {
  std::string data = sl_testing::slurp(file);
  const std::size_t heap = data.find("HEAP");
  EXPECT_NE(heap, std::string::npos);
  data.replace(heap + field, 8, bytes);
  return data;
}

// Every entry of a directory with its bytes, for "left as it was".
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename()] = sl_testing::slurp(entry.path());
  return files;
}

constexpr bool kSanitized = sl_testing::kAddressSanitizer;

using sl_testing::crash_ending;
const std::string kCrashOpening = kSanitized ? "(exit status " : "(signal ";

void expect_one_line_naming(const std::string& message, const std::string& file) {
  EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// The damaged heaps crash libhdf5 (an abort from glibc's heap check or a
// segmentation fault); the program, in-process or run whole, gives one line.
TEST(ContainedHdf5, DamagedLocalHeapIsOneLineAndWritesNothing) {
  sl_testing::TempDir dir;
  const sl_atms::Pair good = write_pair(dir.path(), "good");
  const std::string size_ones = "\xfe\xff\xff\xff\xff\xff\xff\xff";
  const std::string address_ones(8, '\xff');
  struct Case {
    std::string name;
    std::size_t field;
    std::string bytes;
  };
  const Case cases[] = {{"SATMS_npp_size.h5", 8, size_ones},
                        {"SATMS_npp_address.h5", 24, address_ones}};
  for (const Case& c : cases) {
    const std::string damaged = (dir / c.name).string();
    sl_testing::spit(damaged, patched_heap(good.first, c.field, c.bytes));

    const fs::path out = dir / ("out-" + c.name);
    fs::create_directories(out);
    sl_testing::spit(out / "metadata.json", "old record");
    const auto before = contents(out);
    sl_atms::DecodeSettings settings;
    settings.worker = worker();
    auto record = sl_atms::decode(out.string(), {good, {damaged, good.second}}, kStamp, settings);
    ASSERT_FALSE(record) << c.name;
    expect_one_line_naming(record.error().message, damaged);
    EXPECT_NE(record.error().message.find("the HDF5 library failed on this file " + kCrashOpening),
              std::string::npos)
        << record.error().message;
    EXPECT_EQ(contents(out), before) << c.name;

    const sl_testing::RunResult run = sl_testing::run({kProgram.string(), "inventory", damaged});
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err.rfind(
            "sl_atms: " + damaged + ": the HDF5 library failed on this file " + kCrashOpening, 0),
        0u)
        << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    const sl_testing::RunResult decode = sl_testing::run(
        {kProgram.string(), "decode", (dir / "fresh").string(), good.first, damaged});
    EXPECT_EQ(decode.exit_code, 2);
    EXPECT_EQ(
        decode.err.rfind("sl_atms: " + damaged + ": the HDF5 library failed on this file (", 0), 0u)
        << decode.err;
    EXPECT_FALSE(fs::exists(dir / "fresh"));  // made by the run, removed again
  }
}

// The input the fuzz target found that crashes libhdf5 in its local heap.
TEST(ContainedHdf5, KnownFaultIsOneLine) {
  const fs::path file = fs::path(SL_ATMS_TEST_DIR) / ".." / ".." / "fuzz" / "known-faults" /
                        "libhdf5-local-heap-null-read.h5";
  auto text = sl_atms::contained_inventory(worker(), file.string(), kStamp);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            file.string() + ": the HDF5 library failed on this file " + crash_ending(11));
}

TEST(ContainedHdf5, ChildKilledMidDecodeIsOneLine) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  const fs::path out = dir / "out";
  sl_atms::DecodeSettings settings;
  settings.workers = 1;
  settings.worker = worker();
  settings.worker.on_child = [](pid_t pid) { ::kill(pid, SIGKILL); };
  auto record = sl_atms::decode(out.string(), {pair}, kStamp, settings);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message,
            pair.first + ": the HDF5 worker was ended from outside (signal 9)");
  EXPECT_FALSE(fs::exists(out));  // made by the run, removed again
}

// A child that someone else stops holds the run no longer than the
// backstop: it is killed and the pair it worked on is named.
TEST(ContainedHdf5, StoppedChildEndsTheRunAtTheBackstop) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  const fs::path out = dir / "out";
  sl_atms::DecodeSettings settings;
  settings.workers = 1;
  settings.worker = worker();
  settings.worker.backstop = std::chrono::milliseconds(400);
  settings.worker.on_child = [](pid_t pid) { ::kill(pid, SIGSTOP); };
  auto record = sl_atms::decode(out.string(), {pair}, kStamp, settings);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message, pair.first + ": the HDF5 worker made no progress for 0.4 s");

  sl_atms::WorkerSettings stopped = worker();
  stopped.backstop = std::chrono::milliseconds(400);
  stopped.on_child = [](pid_t pid) { ::kill(pid, SIGSTOP); };
  auto text = sl_atms::contained_inventory(stopped, pair.second, kStamp);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, pair.second + ": the HDF5 worker made no progress for 0.4 s");
}

// One child serves a worker's whole share, pair after pair, until one
// pair fails: by the child's own message, or by libhdf5 crashing the child.
// The failing pair is named, nothing is written and no second child starts.
TEST(ContainedHdf5, OneChildServesTheShareUntilAPairFails) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(write_pair(dir.path(), std::to_string(i)));
  atms::GranuleRecipe narrow;
  narrow.reshape["Longitude"] = {12, 95};
  sl_atms::Pair shaped{(dir / "SATMS_npp_shaped.h5").string(),
                       (dir / "GATMO_npp_shaped.h5").string()};
  atms::write_sdr(shaped.first, narrow);
  atms::write_geo(shaped.second, narrow);
  const std::string crashing = (dir / "SATMS_npp_crash.h5").string();
  sl_testing::spit(crashing, patched_heap(pairs[0].first, 24, std::string(8, '\xff')));
  struct Case {
    std::size_t at;  // the failing pair's place in the list
    sl_atms::Pair failing;
    std::string message;  // its start
  };
  const Case cases[] = {
      {2, shaped,
       shaped.second + ": Longitude: shape [12, 95] does not match the expected [12, 96]"},
      {3,
       {crashing, pairs[0].second},
       crashing + ": the HDF5 library failed on this file " + kCrashOpening},
  };
  for (const Case& c : cases) {
    std::vector<sl_atms::Pair> list = pairs;
    list[c.at] = c.failing;
    const fs::path out = dir / ("out" + std::to_string(c.at));
    fs::create_directories(out);
    sl_testing::spit(out / "metadata.json", "old record");
    const auto before = contents(out);
    int children = 0;
    sl_atms::DecodeSettings settings;
    settings.workers = 1;
    settings.worker = worker();
    settings.worker.on_child = [&](pid_t) { ++children; };
    auto record = sl_atms::decode(out.string(), list, kStamp, settings);
    ASSERT_FALSE(record) << c.at;
    EXPECT_EQ(record.error().message.rfind(c.message, 0), 0u) << record.error().message;
    expect_one_line_naming(record.error().message, c.failing.first.starts_with(crashing)
                                                       ? c.failing.first
                                                       : c.failing.second);
    EXPECT_EQ(children, 1) << c.at;
    EXPECT_EQ(contents(out), before) << c.at;
  }
}

// A child killed while it works on the third pair of its share is named by
// that pair's file. The third SDR is a FIFO: the child blocks opening it,
// and the test kills the child once the FIFO has its reader.
TEST(ContainedHdf5, ChildKilledOnTheThirdPairOfItsShare) {
  sl_testing::TempDir dir;
  std::vector<sl_atms::Pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(write_pair(dir.path(), std::to_string(i)));
  const std::string fifo = (dir / "SATMS_npp_fifo.h5").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pairs[2].first = fifo;
  std::atomic<pid_t> child{-1};
  int children = 0;
  sl_atms::DecodeSettings settings;
  settings.workers = 1;
  settings.worker = worker();
  settings.worker.on_child = [&](pid_t pid) {
    child = pid;
    ++children;
  };
  std::jthread killer([&] {
    // At most 20 s: the child reaches the FIFO after two small pairs.
    for (int tries = 0; tries < 2000; ++tries) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::kill(child.load(), SIGKILL);
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const fs::path out = dir / "out";
  auto record = sl_atms::decode(out.string(), pairs, kStamp, settings);
  killer.join();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message, fifo + ": the HDF5 worker was ended from outside (signal 9)");
  EXPECT_EQ(children, 1);
  EXPECT_FALSE(fs::exists(out));  // made by the run, removed again
}

// A child that answered every pair but then exits badly, or writes past its
// last answer, is named by the file it worked on last: the last pair's GEO.
TEST(ContainedHdf5, ChildEndingBadlyAfterItsAnswersIsNamed) {
  sl_testing::TempDir dir;
  const std::vector<sl_atms::Pair> pairs = {write_pair(dir.path(), "a"),
                                            write_pair(dir.path(), "b")};
  struct Case {
    const char* after;  // what the stand-in does once the real worker ended
    const char* why;
  };
  const Case cases[] = {{"exit 9", "exit status 9"}, {"printf 'X' >&3", "malformed answer"}};
  int i = 0;
  for (const Case& c : cases) {
    const fs::path script = dir / ("after" + std::to_string(i++) + ".sh");
    sl_testing::spit(script, "#!/bin/sh\n'" + kReader.string() + "' \"$@\"\n" + c.after + "\n");
    fs::permissions(script, fs::perms::owner_all);
    sl_atms::DecodeSettings settings;
    settings.workers = 1;
    settings.worker = worker(script);
    const fs::path out = dir / ("out" + std::to_string(i));
    auto record = sl_atms::decode(out.string(), pairs, kStamp, settings);
    ASSERT_FALSE(record) << c.after;
    EXPECT_EQ(record.error().message,
              pairs[1].second + ": the HDF5 library failed on this file (" + c.why + ")");
    EXPECT_FALSE(fs::exists(out));  // made by the run, removed again
  }
}

// Stand-in workers: a child that answers garbage, stops short, exits with
// a status or dies by a signal is named by its file, never trusted.
TEST(ContainedHdf5, ParentChecksEveryAnswer) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  struct Case {
    const char* script;
    const char* why;
  };
  const Case cases[] = {
      {"printf 'Q' >&3", "malformed answer"},
      {"exit 0", "malformed answer"},
      // 'S' naming the GEO file, then a 'G' header whose length is wrong.
      {"printf 'S\\001\\0\\0\\0\\0\\0\\0\\0\\001G\\001\\0\\0\\0\\0\\0\\0\\0' >&3",
       "malformed answer"},
      {"exit 7", "exit status 7"},
      {"exit 3", "out of memory"},
      {"kill -SEGV $$", "signal 11"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path script = dir / ("worker" + std::to_string(i++) + ".sh");
    sl_testing::spit(script, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const std::string named =
        std::string_view(c.script).starts_with("printf 'S") ? pair.second : pair.first;
    auto granule = sl_atms::contained_granule(worker(script), pair.first, pair.second, 134217728);
    ASSERT_FALSE(granule) << c.script;
    EXPECT_EQ(granule.error().message,
              named + ": the HDF5 library failed on this file (" + c.why + ")")
        << c.script;
    auto text = sl_atms::contained_inventory(worker(script), pair.first, kStamp);
    ASSERT_FALSE(text) << c.script;
    EXPECT_EQ(
        text.error().message.rfind(pair.first + ": the HDF5 library failed on this file (", 0), 0u);
  }
  auto missing =
      sl_atms::contained_granule(worker(dir / "none"), pair.first, pair.second, 134217728);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, pair.first + ": cannot start the HDF5 worker " +
                                         (dir / "none").string() +
                                         ": No such file or directory (os error 2)");
}

// A stand-in child (Python) that answers a 12-scan pair and hands its
// arrays over as `kind` says: the parent maps only a memory file sealed
// against change that holds exactly the stated arrays; anything else is a
// malformed answer, never a mapping a child could shrink or rewrite.
TEST(ContainedHdf5, ParentMapsOnlySealedArraysOfTheStatedSize) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  const std::string stand_in = std::string(sl_testing::kStandInChildPrelude) + R"(
kind, plain = sys.argv[-2], sys.argv[-1]
frame(b'G', struct.pack('<QQQ', 12, 0, 0) + b'a' * 64 + b'b' * 64)
frame(b'A', struct.pack('<2f', 1.0, 0.0))
size = 12 * 96 * (27 * 4 + 8) + (4 if kind == 'longer' else 0)
if kind == 'plain':
    fd = os.open(plain, os.O_RDWR | os.O_CREAT)
else:
    fd = os.memfd_create('arrays', os.MFD_ALLOW_SEALING)
os.ftruncate(fd, size)
if kind != 'unsealed' and kind != 'plain':
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE)
frame(b'M')
socket.send_fds(requests, [b'M'], [fd])
frame(b'Z')
exact(9)
)";
  const std::string plain = (dir / "plain.bin").string();
  for (const std::string kind : {"sealed", "unsealed", "plain", "longer"}) {
    const fs::path script = dir / (kind + ".py");
    sl_testing::spit(script, stand_in);
    fs::permissions(script, fs::perms::owner_all);
    // The worker's arguments end with the stand-in's two of its own.
    const fs::path wrapper = dir / (kind + ".sh");
    sl_testing::spit(
        wrapper, "#!/bin/sh\nexec '" + script.string() + "' \"$@\" " + kind + " '" + plain + "'\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto granule = sl_atms::contained_granule(worker(wrapper), pair.first, pair.second, 134217728);
    if (kind == "sealed") {
      ASSERT_TRUE(granule) << granule.error().message;
      EXPECT_EQ(granule->scans, 12u);
      EXPECT_EQ(granule->brightness_temperature, std::vector<float>(12 * 96 * 22, 0.0f));
      EXPECT_EQ(granule->beam_time, std::vector<double>(12 * 96, 0.0));
      continue;
    }
    ASSERT_FALSE(granule) << kind;
    EXPECT_EQ(granule.error().message,
              pair.first + ": the HDF5 library failed on this file (malformed answer)")
        << kind;
  }
}

// Children back their heap with huge pages through glibc's tunables, added
// to those the caller set, never in their place.
TEST(ContainedHdf5, ChildrenKeepTheCallersTunables) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  const fs::path seen = dir / "seen.txt";
  const fs::path script = dir / "record.sh";
  sl_testing::spit(script, "#!/bin/sh\nprintf '%s' \"$GLIBC_TUNABLES\" > '" + seen.string() +
                               "'\nexec '" + kReader.string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const char* before = std::getenv("GLIBC_TUNABLES");
  const std::string kept = before != nullptr ? before : "";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.check=0", "glibc.malloc.check=0:glibc.malloc.hugetlb=1"},
  };
  for (const auto& [set, expected] : cases) {
    if (set != nullptr) {
      ::setenv("GLIBC_TUNABLES", set, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    EXPECT_TRUE(sl_atms::contained_granule(worker(script), pair.first, pair.second, 134217728));
    EXPECT_EQ(sl_testing::slurp(seen), expected) << (set != nullptr ? set : "(unset)");
  }
  if (before != nullptr) {
    ::setenv("GLIBC_TUNABLES", kept.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

// What a sound child answers matches the in-process work exactly.
TEST(ContainedHdf5, AnswersMatchTheInProcessWork) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  auto contained = sl_atms::contained_granule(worker(), pair.first, pair.second, 134217728);
  auto direct = sl_atms::decode_granule(pair.first, pair.second);
  ASSERT_TRUE(contained && direct);
  EXPECT_EQ(contained->sdr_sha256, direct->sdr_sha256);
  EXPECT_EQ(contained->spacecraft, "npp");
  EXPECT_EQ(contained->scans, direct->scans);
  auto same_bits = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(same_bits(contained->brightness_temperature, direct->brightness_temperature));
  EXPECT_TRUE(same_bits(contained->solar_zenith, direct->solar_zenith));
  EXPECT_TRUE(same_bits(contained->beam_time, direct->beam_time));
  EXPECT_TRUE(same_bits(contained->factors, direct->factors));

  auto text = sl_atms::contained_inventory(worker(), pair.first, kStamp);
  auto record = sl_atms::inventory(pair.first, kStamp);
  ASSERT_TRUE(text && record);
  EXPECT_EQ(*text, sl_atms::pretty(record->to_json()));
  // The missing file is the child's own message, passed on unchanged.
  auto missing = sl_atms::contained_inventory(worker(), (dir / "none.h5").string(), kStamp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            (dir / "none.h5").string() + ": No such file or directory (os error 2)");
}

}  // namespace

// Under a small file-size limit (ulimit -f) the child's own memory file
// cannot take the arrays: the line says so and blames no input.
TEST(ContainedHdf5, AFileSizeLimitOnTheChildsOwnWriteIsNoFaultOfTheFile) {
  sl_testing::TempDir dir;
  const sl_atms::Pair pair = write_pair(dir.path(), "a");
  sl_testing::ChildSettings limited;
  limited.file_size_limit = 4096;
  const sl_testing::ChildEnd end = sl_testing::run_child(
      {kProgram.string(), "decode", (dir / "out").string(), pair.first, pair.second}, limited);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 2);
  // The line names the file the child worked on last (the pair's GEO, or
  // its SDR).
  EXPECT_TRUE(end.err.ends_with(": the HDF5 worker cannot write its answer: " +
                                std::string(std::strerror(EFBIG)) + " (os error 27)\n"))
      << end.err;
  EXPECT_EQ(end.err.find("failed on this file"), std::string::npos) << end.err;
}
