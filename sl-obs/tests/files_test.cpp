/*
 * Exercises the file helpers on a temporary directory: turning a path into an absolute one,
 * reading and writing whole files, and reading text up to a size limit. Failures come back as
 * errno values or ready-made messages, which are compared exactly. One test covers the time text
 * that carries no zone.
 */
#include "sl_obs/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sl_obs/seam.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

TEST(AbsoluteUri, ResolvesLinksAndFallsBackUnnormalised) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "target.txt", "x");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  // The comparison holds only while the temporary directory's own path contains no links, since
  // the result is fully resolved.
  EXPECT_EQ(sl_obs::absolute_uri(dir / "link.txt"), (dir / "target.txt").string());
  fs::create_directory(dir / "sub");
  EXPECT_EQ(sl_obs::absolute_uri(dir / "sub" / ".." / "target.txt"), (dir / "target.txt").string());

  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow. A missing file cannot be resolved, so its path is only joined to that directory
  // and keeps its "..".
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(sl_obs::absolute_uri("missing/../x.txt"), dir.path().string() + "/missing/../x.txt");
  EXPECT_EQ(sl_obs::absolute_uri("/nonexistent/a"), "/nonexistent/a");
  fs::current_path(old);
}

TEST(ReadFile, BytesOrErrno) {
  sl_testing::TempDir dir;
  // The explicit length keeps the NUL byte, where a plain literal would stop after "a".
  sl_testing::spit(dir / "a", std::string("a\0b", 3));
  EXPECT_EQ(sl_obs::read_file(dir / "a").value(), std::string("a\0b", 3));
  EXPECT_EQ(sl_obs::read_file(dir / "missing").error(), ENOENT);
}

TEST(SeamTime, NoZoneNoFraction) {
  // The 999 milliseconds are cut off; rounding would give 20:00:01.
  auto t = *sl_nexrad::s3::civil_utc(2023, 5, 20, 20, 0, 0) + std::chrono::milliseconds{999};
  EXPECT_EQ(sl_obs::seam::seam_time(t), "2023-05-20T20:00:00");
}

TEST(WriteFile, CreatesOrTruncatesElseErrno) {
  sl_testing::TempDir dir;
  ASSERT_TRUE(sl_obs::write_file(dir / "f", "longer text"));
  // The second text is shorter, so any bytes left from the first would show that the file was not
  // truncated.
  ASSERT_TRUE(sl_obs::write_file(dir / "f", std::string("a\0", 2)));
  EXPECT_EQ(sl_testing::slurp(dir / "f"), std::string("a\0", 2));
  EXPECT_EQ(sl_obs::write_file(dir / "missing" / "f", "x").error(), ENOENT);
}

TEST(ReadUtf8, TextFilesFromOutsideStopAtTheirCap) {
  sl_testing::TempDir dir;
  // 2^40 bytes take almost no disk space as a sparse file, and the read must be refused without
  // loading them.
  sl_testing::sparse_file(dir / "record.json", std::uint64_t{1} << 40);
  auto sparse = sl_obs::read_utf8(dir / "record.json");
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error(),
            "the file holds 1099511627776 bytes, more than the limit of 2147483648 bytes");
  sl_testing::spit(dir / "small.json", "{}\n");
  EXPECT_EQ(sl_obs::read_utf8(dir / "small.json").value(), "{}\n");
  EXPECT_EQ(sl_obs::read_utf8(dir / "small.json", 2).error(),
            "the file holds 3 bytes, more than the limit of 2 bytes");
  EXPECT_EQ(sl_obs::read_utf8(dir / "none").error(), "No such file or directory (os error 2)");
}
