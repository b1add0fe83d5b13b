// One pass over a platform file, read in pieces of any size, against the
// whole-text parse and hourly choice of the same bytes.

#include "platform_pass.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_testing/support.hpp"
#include "table_record.hpp"

namespace ndbc = sl_obs::ndbc;
namespace s3 = sl_nexrad::s3;

namespace {

// The real file, then lines that take the other paths: a comment, a blank
// and a malformed line, a CR LF ending, a no-break space between words, an
// invalid byte inside a value, and a last line without its line feed.
std::string odd_file() {
  std::string text = sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
  text +=
      "#comment\n"
      "\n"
      "2018 06 16 23 61 90 5.0\n"
      "2018 06 16 23 50  80  3.0  4.0    MM    MM    MM  MM 1016.0  25.0  26.0  17.0\r\n"
      "2018 06 16 22\xC2\xA0"
      "50  80  3.0  4.0    MM    MM    MM  MM 1015.0  24.0  26.0  17.0\n"
      "2018 06 16 21 50  80  3.0  4.0    MM    MM    MM  MM 10\xFF"
      "4.0  24.0  26.0  17.0\n"
      "2018 06 16 20 58  80  3.0";
  return text;
}

const sl_ndbc::HourWindow kWindow{*s3::civil_utc(2018, 6, 16), *s3::civil_utc(2018, 7, 20, 12),
                                  std::chrono::minutes(10)};

struct Expected {
  ndbc::Counters counters;
  ndbc::HourMap hours;
  std::optional<s3::Instant> latest;
};

Expected whole_text(const std::string& bytes) {
  Expected out;
  const ndbc::PlatformFile file =
      ndbc::parse_platform_file(sl_nexrad::text::lossy_utf8(bytes), out.counters);
  out.hours = ndbc::select_hourly_reports(file.reports, kWindow.start, kWindow.end, kWindow.match,
                                          out.counters);
  out.latest = file.latest;
  return out;
}

}  // namespace

namespace sl_obs::ndbc {
// A failed comparison shows the counters as the table record writes them.
void PrintTo(const Counters& counters, std::ostream* os) {
  *os << sl_ndbc::table_record_json({}, counters, {})["counters"].dump();
}
}  // namespace sl_obs::ndbc

// Every piece size (down to pieces shorter than a line) and every number of
// threads, none at all included, where the calling thread does the work no
// thread is there for.
TEST(NdbcPlatformPass, AnyPieceSizeAndThreadsGiveTheWholeTextResult) {
  sl_testing::TempDir dir;
  const std::string bytes = odd_file();
  sl_testing::spit(dir / "41002.txt", bytes);
  const Expected want = whole_text(bytes);
  ASSERT_GT(want.hours.size(), 700u);
  ASSERT_EQ(want.counters.reports_malformed, 2u);
  for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
    for (std::size_t piece : {1, 7, 100, 4096, 65536, 1 << 22}) {
      const std::string at =
          std::to_string(piece) + " bytes, " + std::to_string(threads) + " threads";
      ndbc::Counters counters;
      auto pass = sl_ndbc::pass_platform_file(dir / "41002.txt", sl_store::files::kNoCap, kWindow,
                                              counters, piece, threads);
      ASSERT_TRUE(pass) << at;
      EXPECT_EQ(pass->bytes, bytes.size()) << at;
      EXPECT_EQ(pass->sha256, s3::hex_sha256(bytes)) << at;
      EXPECT_EQ(pass->latest, want.latest) << at;
      EXPECT_EQ(counters, want.counters) << at;
      ASSERT_EQ(pass->hours.size(), want.hours.size()) << at;
      for (std::size_t i = 0; i < want.hours.size(); ++i) {
        EXPECT_EQ(pass->hours[i].first, want.hours[i].first) << at << " " << i;
        EXPECT_EQ(pass->hours[i].second.distance_s, want.hours[i].second.distance_s) << at;
        EXPECT_EQ(pass->hours[i].second.report, want.hours[i].second.report) << at << " " << i;
      }
    }
  }
}

TEST(NdbcPlatformPass, HeaderlessEmptyAndUnparsedFiles) {
  sl_testing::TempDir dir;
  struct Case {
    std::string_view what;
    std::string bytes;
    bool parse;
    std::uint64_t without_header;
  };
  const std::string data = "2018 06 16 23 50 80 3.0\n";
  const Case cases[] = {
      {"no header: counted once, no line read", data + data, true, 1},
      {"an empty file changes no counter", "", true, 0},
      {"a header only", "#YY MM DD hh mm", true, 0},
      {"read through only", "#YY MM DD hh mm\n" + data, false, 0},
  };
  for (const Case& c : cases) {
    sl_testing::spit(dir / "f.txt", c.bytes);
    ndbc::Counters counters;
    std::optional<sl_ndbc::HourWindow> window;
    if (c.parse) window = kWindow;
    auto pass =
        sl_ndbc::pass_platform_file(dir / "f.txt", sl_store::files::kNoCap, window, counters, 5);
    ASSERT_TRUE(pass) << c.what;
    EXPECT_EQ(pass->bytes, c.bytes.size()) << c.what;
    EXPECT_TRUE(pass->hours.empty()) << c.what;
    EXPECT_EQ(counters.files_without_standard_header, c.without_header) << c.what;
    EXPECT_EQ(counters.reports_read, 0u) << c.what;
    EXPECT_EQ(pass->sha256.empty(), !c.parse || c.without_header > 0) << c.what;
  }
}

TEST(NdbcPlatformPass, ReadFailuresAreThoseOfTheWholeFileRead) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "f.txt", "#YY MM DD hh mm\n2018 06 16 23 50\n");
  for (bool parse : {true, false}) {
    std::optional<sl_ndbc::HourWindow> window;
    if (parse) window = kWindow;
    ndbc::Counters counters;
    auto over = sl_ndbc::pass_platform_file(dir / "f.txt", 10, window, counters, 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message("f"),
              sl_store::files::read_file(dir / "f.txt", 10).error().message("f"));
    auto missing = sl_ndbc::pass_platform_file(dir / "none.txt", 10, window, counters, 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno, ENOENT);
    auto directory = sl_ndbc::pass_platform_file(dir.path(), 1 << 20, window, counters, 4);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().os_errno, EISDIR);
  }
  // A device that never ends stops one byte past the cap, parsed or not.
  ndbc::Counters counters;
  auto endless = sl_ndbc::pass_platform_file("/dev/zero", 1 << 16, kWindow, counters, 4096);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message("z"), "z: the file holds more than the limit of 65536 bytes");
}

// A stream that passes the cap after many pieces: the read fails with
// read_file's error while pieces are being parsed and hashed, and the pass
// ends cleanly, its threads stopped. The writer's SIGPIPE, once the pass
// has closed the stream, is blocked on its own thread and shows as EPIPE.
TEST(NdbcPlatformPass, StreamPastTheCapFailsWithPiecesInFlight) {
  sl_testing::TempDir dir;
  const std::string fifo = (dir / "41002.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
  ASSERT_GT(bytes.size(), std::size_t{40000});
  for (unsigned threads : {0u, 8u}) {
    std::jthread writer([&] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the pass to open it
      if (fd < 0) return;
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    ndbc::Counters counters;
    auto pass = sl_ndbc::pass_platform_file(fifo, 32768, kWindow, counters, 1024, threads);
    writer.join();
    ASSERT_FALSE(pass) << threads;
    EXPECT_EQ(pass.error().message("f"), "f: the file holds more than the limit of 32768 bytes");
  }
}
