/*
 * Checks how a file path is reduced to the name it is matched by, and how that name finds the
 * times recorded for a fetched file. One table runs each path through three variants of the name
 * rule. The second test fills a FetchTimes through add_entry and reads it back through
 * provenance_for and lookup.
 */
#include "sl_obs/fetch_intake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "sl_obs/table.hpp"
#include "sl_obs/wis2/archive_index.hpp"

namespace {

namespace intake = sl_obs::fetch_intake;

// One path, the name the common rule matches it by, and where a program's
// own form differs: sl_gnssro's (no name for a path ending in ".") and the
// WIS2 archive key (the whole text when there is no name).
struct Case {
  std::string_view path;
  std::string_view common;
  std::string_view no_dot;
  std::string_view payload_key;
};

TEST(MatchName, TheCommonRuleAndItsVariants) {
  // A trailing slash or "/." is skipped to reach the name before it, but a path ending in ".." has
  // none. The last row is the odd one: a name that is not UTF-8 counts as no name for the first
  // two rules, while the archive key keeps its raw byte without the directory.
  constexpr std::array<Case, 14> kCases{{
      {"dir/file", "file", "file", "file"},
      {"file", "file", "file", "file"},
      {"dir/file/", "file", "file", "file"},
      {"dir/file/.", "file", "", "file"},
      {"dir/file/./", "file", "", "file"},
      {"dir/./file", "file", "file", "file"},
      {"a/../b", "b", "b", "b"},
      {"dir/..", "", "", "dir/.."},
      {"..", "", "", ".."},
      {".", "", "", "."},
      {"/.", "", "", "/."},
      {"", "", "", ""},
      {"/", "", "", "/"},
      {"dir/\xFF", "", "", "\xFF"},
  }};
  for (const Case& c : kCases) {
    EXPECT_EQ(intake::match_name(c.path), c.common) << '"' << c.path << '"';
    EXPECT_EQ(intake::match_name_no_dot(c.path), c.no_dot) << '"' << c.path << '"';
    EXPECT_EQ(sl_obs::wis2::payload_key(c.path), c.payload_key) << '"' << c.path << '"';
  }
}

TEST(ProvenanceFor, TakesBothTimesOfTheNameOnly) {
  intake::FetchTimes times;
  intake::add_entry(times, "a.nc", "2026-08-31T12:00:00", "2026-08-31T12:05:00");
  // With no published time only the received one is stored, and b.nc must later show exactly that
  // gap.
  intake::add_entry(times, "b.nc", std::nullopt, "2026-08-31T12:06:00");
  const sl_obs::table::RowProvenance a = intake::provenance_for(times, "a.nc", "rev");
  EXPECT_EQ(a.revision, "rev");
  EXPECT_EQ(a.published_time, intake::record_time("2026-08-31T12:00:00"));
  EXPECT_EQ(a.received_time, intake::record_time("2026-08-31T12:05:00"));
  EXPECT_FALSE(a.nominal_time);
  const sl_obs::table::RowProvenance b = intake::provenance_for(times, "b.nc", "rev");
  EXPECT_FALSE(b.published_time);
  EXPECT_EQ(b.received_time, intake::record_time("2026-08-31T12:06:00"));
  // Names are compared exactly, so a different case finds nothing. An unknown name gives empty
  // times and not an error.
  for (const char* unknown : {"c.nc", "", "A.NC"}) {
    const sl_obs::table::RowProvenance p = intake::provenance_for(times, unknown, "r");
    EXPECT_FALSE(p.published_time) << unknown;
    EXPECT_FALSE(p.received_time) << unknown;
  }
  // An entry under the empty name is never matched.
  intake::add_entry(times, "", "2026-08-31T12:00:00", "2026-08-31T12:05:00");
  // The empty name is what match_name returns for a path without one, so matching it would give
  // unrelated files the same times.
  EXPECT_FALSE(intake::provenance_for(times, "", "r").received_time);
  EXPECT_EQ(intake::lookup(times.received, std::string("b.nc")),
            intake::record_time("2026-08-31T12:06:00"));
  EXPECT_FALSE(intake::lookup(times.published, std::string("b.nc")));
}

}  // namespace
