/*
 * Checks the listing of payload files kept one directory per centre, and the path order it is
 * returned in. list_archive_payloads runs on real directory trees, including links and unusual
 * names, while path_less is tested on bare paths. listed turns the result into short strings so
 * that centre, location and order are compared together.
 */
#include "sl_obs/wis2/archive_payloads.hpp"

#include <gtest/gtest.h>

#include "sl_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wis2 = sl_obs::wis2;

// The relative path is computed from the text alone, so a linked file appears under its link's
// name and not its target's.
std::vector<std::string> listed(const fs::path& payloads) {
  auto found = wis2::list_archive_payloads(payloads);
  EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message);
  std::vector<std::string> out;
  if (!found) return out;
  for (const wis2::Payload& p : *found) {
    out.push_back(p.centre + " " + p.path.lexically_relative(payloads).string());
  }
  return out;
}

// As plain strings "p/a-b" would sort before "p/a/", since '-' is below '/'. By component, "a" is
// a prefix of "a-b" and comes first.
TEST(Wis2ArchivePayloads, PathOrderComparesWholeComponents) {
  EXPECT_TRUE(wis2::path_less("p/a/z.bufr", "p/a-b/a.bufr"));
  EXPECT_FALSE(wis2::path_less("p/a-b/a.bufr", "p/a/z.bufr"));
  EXPECT_TRUE(wis2::path_less("p/B/x", "p/a/x"));            // bytewise: upper case first
  EXPECT_TRUE(wis2::path_less("p/a/\x7f", "p/a/\xc3\xa9"));  // bytes above 0x7f sort last
  // Equal paths must not be less than each other, as a sort's comparison requires.
  EXPECT_FALSE(wis2::path_less("p/a/x", "p/a/x"));
}

TEST(Wis2ArchivePayloads, TwoLevelsInPathOrder) {
  sl_testing::TempDir dir;
  const fs::path p = dir / "payloads";
  sl_testing::spit(p / "b" / "1.bufr", "x");
  sl_testing::spit(p / "a-b" / "0.bufr", "x");
  sl_testing::spit(p / "a" / "2.bufr", "x");
  sl_testing::spit(p / "a" / "10.bufr", "x");
  sl_testing::spit(p / "stray.bufr", "x");               // not in a centre: skipped
  sl_testing::spit(p / "a" / "deeper" / "3.bufr", "x");  // too deep: skipped
  fs::create_directories(p / "empty");
  // Links are followed: a linked file and a linked centre directory count.
  sl_testing::spit(dir / "elsewhere" / "far.bufr", "x");
  fs::create_symlink(dir / "elsewhere" / "far.bufr", p / "b" / "0-link.bufr");
  fs::create_directory_symlink(dir / "elsewhere", p / "linked");
  fs::create_symlink(dir / "nothing", p / "b" / "dangling.bufr");  // skipped
  // Names compare as bytes, not numbers, so 10.bufr precedes 2.bufr. The empty centre adds
  // nothing.
  EXPECT_EQ(listed(p),
            (std::vector<std::string>{"a a/10.bufr", "a a/2.bufr", "a-b a-b/0.bufr",
                                      "b b/0-link.bufr", "b b/1.bufr", "linked linked/far.bufr"}));
}

// An unreadable centre name does not drop the payload.
TEST(Wis2ArchivePayloads, CentreNameNotUtf8IsUnknown) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "payloads" / "\xff\xfe" / "a.bufr", "x");
  auto found = wis2::list_archive_payloads(dir / "payloads");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].centre, "unknown");
}

// A missing path and a plain file both count as success with no payloads, since listed also fails
// the test on an error.
TEST(Wis2ArchivePayloads, NoPayloadsDirectoryGivesNothing) {
  sl_testing::TempDir dir;
  EXPECT_TRUE(listed(dir / "payloads").empty());
  sl_testing::spit(dir / "file", "x");
  EXPECT_TRUE(listed(dir / "file").empty());
}

}  // namespace
