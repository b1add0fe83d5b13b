#include "sl_obs/table_command.hpp"

#include <gtest/gtest.h>

#include "sl_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace frame = sl_obs::table_command;

TEST(TableCommand, RecordPathBesideTheCsv) {
  EXPECT_EQ(frame::record_path("out/t.csv"), fs::path("out/t.json"));
  EXPECT_EQ(frame::record_path("t"), fs::path("t.json"));
  EXPECT_EQ(frame::record_path("a.b.csv"), fs::path("a.b.json"));
  EXPECT_EQ(frame::record_path("t.json"), fs::path("t.json"));
}

TEST(TableCommand, WindowEndsMayBeEqual) {
  auto w =
      frame::check_out_and_window(fs::path("t.csv"), "2026-08-31T12:00:00Z", "20260831T120000");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->start, w->end);
  EXPECT_EQ(frame::window_json(*w).dump(),
            R"({"start":"2026-08-31T12:00:00","end":"2026-08-31T12:00:00"})");
}

TEST(TableCommand, WindowChecksInOrder) {
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "bad", "--start is required"},
      {"2026-08-31T12:00:00Z", std::nullopt, "--end is required"},
      {"2026-08-31T12:00:00Z", "2026-08-31T11:59:59Z",
       "--end 2026-08-31T11:59:59 precedes --start 2026-08-31T12:00:00"},
  };
  for (const Case& c : cases) {
    auto w = frame::check_window(c.start, c.end);
    ASSERT_FALSE(w) << c.message;
    EXPECT_EQ(w.error().message, c.message);
    // The form with --out reports the same once --out passes.
    EXPECT_EQ(frame::check_out_and_window(fs::path("t.csv"), c.start, c.end).error().message,
              c.message);
  }
  EXPECT_EQ(frame::check_window("x", "2026-08-31T12:00:00Z").error().message,
            sl_nexrad::s3::parse_time("x").error().message);
  const sl_nexrad::s3::Instant t = *sl_nexrad::s3::parse_time("2026-08-31T12:00:00Z");
  EXPECT_TRUE(frame::check_order(t, t));
  EXPECT_TRUE(frame::check_order(t, t + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(frame::check_order(t + std::chrono::nanoseconds(1), t));
}

TEST(TableCommand, OutChecksWithoutAWindow) {
  sl_testing::TempDir dir;
  auto message = [](const std::optional<fs::path>& out) {
    auto r = frame::check_out(out);
    return r ? "ok " + r->string() : r.error().message;
  };
  EXPECT_EQ(message(std::nullopt), "--out FILE.csv is required");
  EXPECT_EQ(message(dir.path()),
            "--out " + dir.path().string() + " is a directory; give the CSV path");
  EXPECT_EQ(message(dir / "t"), "ok " + (dir / "t").string());
  // The window-checking form still reports the --out faults first.
  EXPECT_EQ(frame::check_out_and_window(std::nullopt, "bad", "bad").error().message,
            "--out FILE.csv is required");
}

TEST(TableCommand, GuardComparesCanonicalPaths) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "in" / "a.txt", "x");
  fs::create_hard_link(dir / "in" / "a.txt", dir / "hard.csv");
  const std::vector<fs::path> inputs = {dir / "in" / "a.txt"};
  const std::string victim = (dir / "in" / "a.txt").string();
  auto refused = [&](const fs::path& out) {
    auto r = frame::guard_out(out, inputs);
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(
      refused(dir / "in" / "sub" / ".." / "a.txt"),
      "--out " + (dir / "in" / "sub" / ".." / "a.txt").string() + " would overwrite " + victim);
  EXPECT_EQ(refused(dir / "hard.csv"),
            "--out " + (dir / "hard.csv").string() + " would overwrite " + victim);
  EXPECT_EQ(refused(dir / "in" / "a.csv"), "");
  EXPECT_EQ(refused(dir / "x.json"),
            "--out " + (dir / "x.json").string() + " would overwrite " + (dir / "x.json").string());
  EXPECT_EQ(refused(dir / "new" / "t.csv"), "");
}

TEST(TableCommand, WholeSecondsTruncateTowardZero) {
  using namespace std::chrono;
  sl_obs::table_command::Instant t0{};
  EXPECT_EQ(frame::whole_seconds(t0 + milliseconds(7500), t0), 7);
  EXPECT_EQ(frame::whole_seconds(t0, t0 + milliseconds(7500)), -7);
  EXPECT_EQ(frame::whole_seconds(t0 + milliseconds(500), t0 - milliseconds(700)), 1);
  EXPECT_EQ(frame::whole_seconds(t0 - milliseconds(700), t0 + milliseconds(500)), -1);
  EXPECT_EQ(frame::whole_seconds(t0 + milliseconds(2300), t0 + milliseconds(1900)), 0);
  // Instants further apart than a nanosecond count can span.
  auto first = *sl_nexrad::s3::civil_utc(1678, 1, 1, 0, 0, 0);
  auto last = *sl_nexrad::s3::civil_utc(2261, 12, 31, 23, 59, 59);
  const std::int64_t days = (sys_days{2261y / 12 / 31} - sys_days{1678y / 1 / 1}).count();
  EXPECT_EQ(frame::whole_seconds(last, first), days * 86400 + 86399);
  EXPECT_EQ(frame::whole_seconds(first, last), -(days * 86400 + 86399));
}

}  // namespace
