// The atmPrf member reader on members ncgen writes (classic and netCDF-4).

#include "sl_obs/gnssro/cdaac_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "atmprf_fixture.hpp"
#include "sl_obs/seam.hpp"
#include "time_fixture.hpp"

using gnssro_test::AtmPrf;
using gnssro_test::doubles;

namespace {

// The start time comes from the attributes and not from this name: the hour 23.9 case ends at
// 23:30 although the name says 12.30. The name does supply the station when fileStamp is absent,
// and it begins each error message.
constexpr const char* kName = "2026/244/atmPrf_C2E1.2026.244.12.30.G05_0001.0001_nc";

using obs_test::millis_text;

// One change to a well-formed member and what reading it must give. The outcome is compared as a
// prefix, so a message may end in library text that is not fixed here.
struct MemberCase {
  std::string label;
  std::function<void(AtmPrf&)> vary;
  // Expected: "profile", "bad:<flag>", "unreadable:<message after the name and ': '>".
  std::string outcome;
  // Does nothing by default, so cases that expect no profile can leave it out; it runs only when a
  // profile was read.
  std::function<void(const sl_gnssro::Profile&)> check = [](const sl_gnssro::Profile&) {};
};

// Flattens the variant into one text for the case table. An error message that lacks the member
// name in front is marked with "?", which no expected outcome starts with, so the missing name
// fails the case.
std::string describe(const sl_gnssro::CdaacOutcome& o, const std::string& name) {
  if (std::holds_alternative<sl_gnssro::NotAProfile>(o)) return "not";
  if (auto* b = std::get_if<sl_gnssro::BadFlag>(&o)) return "bad:" + b->flag;
  if (auto* u = std::get_if<sl_gnssro::Unreadable>(&o)) {
    const std::string& m = u->error.message;
    return m.starts_with(name + ": ") ? "unreadable:" + m.substr(name.size() + 2) : "?" + m;
  }
  return "profile";
}

TEST(GnssroCdaacProfile, MemberCases) {
  sl_testing::TempDir tmp;
  // Attribute values are written as CDL source, so the inner quotes decide the type: "\"1\"" is
  // the text 1 and flags the member as bad, while "1" is a number and leaves it a profile. Text is
  // trimmed before the test, so " 0 " counts as 0, but blanks alone are still a bad flag.
  const std::vector<MemberCase> cases = {
      {"plain", [](AtmPrf&) {}, "profile",
       [](const sl_gnssro::Profile& p) {
         EXPECT_EQ(millis_text(p.time), "2026-09-01T12:30:15.500");
         EXPECT_EQ(p.station, "C2E1-G05");
         EXPECT_EQ(p.levels, 3u);
         // The file holds kilometres and hectopascals and the profile holds metres and pascals, so
         // 900 in the file becomes 90000 here.
         EXPECT_EQ(p.altitude_m, (std::vector<double>{1000, 2000, 3000}));
         EXPECT_EQ(p.dry_pressure_pa, (std::vector<double>{90000, 80000, 70000}));
         EXPECT_EQ(p.longitude_deg[1], -179.5);
         EXPECT_FALSE(p.superrefraction_height_m);
       }},
      {"bad padded zero", [](AtmPrf& m) { m.attributes["bad"] = "\" 0 \""; }, "profile"},
      {"bad one", [](AtmPrf& m) { m.attributes["bad"] = "\"1\""; }, "bad:1"},
      {"bad blanks", [](AtmPrf& m) { m.attributes["bad"] = "\"   \""; }, "bad:"},
      {"bad integer", [](AtmPrf& m) { m.attributes["bad"] = "1"; }, "profile"},
      {"bad before a missing Pres",
       [](AtmPrf& m) {
         // Two faults at once: the flag is judged before the arrays are read, so the missing
         // variable is not reported.
         m.attributes["bad"] = "\"1\"";
         m.variables.erase("Pres");
       },
       "bad:1"},
      {"Lat missing", [](AtmPrf& m) { m.variables.erase("Lat"); },
       "unreadable:Lat is unreadable ("},
      {"Pres short",
       [](AtmPrf& m) {
         // The message lists the lengths of all five arrays, and the shortened pressure array is
         // the last of them.
         m.variables["Pres"] = doubles({"900", "800"}, "float");
       },
       "unreadable:the profile arrays disagree on length (3, 3, 3, 3, 2)"},
      {"minute as text", [](AtmPrf& m) { m.attributes["minute"] = "\"30\""; },
       "unreadable:the minute attribute is missing; the occultation has no start time"},
      {"year missing", [](AtmPrf& m) { m.attributes.erase("year"); },
       "unreadable:the year attribute is missing; the occultation has no start time"},
      {"hour 23.9", [](AtmPrf& m) { m.attributes["hour"] = "23.9"; }, "profile",
       [](const sl_gnssro::Profile& p) {
         // The fraction of the hour is dropped: 23.9 gives 23, where rounding would give 24 and be
         // refused as no date.
         EXPECT_EQ(millis_text(p.time), "2026-09-01T23:30:15.500");
       }},
      {"month 13", [](AtmPrf& m) { m.attributes["month"] = "13"; },
       "unreadable:the calendar attributes 2026-13-1 12:30 are not a date"},
      {"30 February", [](AtmPrf& m) { m = gnssro_test::atmprf_at(2024, 2, 30, 5, 7); },
       "unreadable:the calendar attributes 2024-2-30 5:7 are not a date"},
      {"hour 24", [](AtmPrf& m) { m.attributes["hour"] = "24"; },
       "unreadable:the calendar attributes 2026-9-1 24:30 are not a date"},
      {"minute 60", [](AtmPrf& m) { m.attributes["minute"] = "60"; },
       "unreadable:the calendar attributes 2026-9-1 12:60 are not a date"},
      {"negative day", [](AtmPrf& m) { m.attributes["day"] = "-1"; },
       "unreadable:the calendar attributes 2026-9--1 12:30 are not a date"},
      // Saturated to 2^63 - 1, whose low 32 bits read as the year -1: a date,
      // but no instant the time helpers hold.
      {"year 1e300 saturates", [](AtmPrf& m) { m.attributes["year"] = "1e300"; },
       "unreadable:the start time 9223372036854775807-9-1 12:30 and its second lie outside the "
       "years 1678-2261"},
      {"month -1e300 saturates", [](AtmPrf& m) { m.attributes["month"] = "-1e300"; },
       "unreadable:the calendar attributes 2026--9223372036854775808-1 12:30 are not a date"},
      {"year 3000", [](AtmPrf& m) { m.attributes["year"] = "3000"; },
       "unreadable:the start time 3000-9-1 12:30 and its second lie outside the years 1678-2261"},
      {"second 1e300", [](AtmPrf& m) { m.attributes["second"] = "1e300"; },
       "unreadable:the start time 2026-9-1 12:30 and its second lie outside the years 1678-2261"},
      {"second absent", [](AtmPrf& m) { m.attributes.erase("second"); }, "profile",
       [](const sl_gnssro::Profile& p) {
         // A missing second counts as zero, unlike a missing year or minute, which makes the
         // member unreadable.
         EXPECT_EQ(millis_text(p.time), "2026-09-01T12:30:00.000");
       }},
      {"second NaN", [](AtmPrf& m) { m.attributes["second"] = "NaN"; }, "profile",
       [](const sl_gnssro::Profile& p) {
         EXPECT_EQ(millis_text(p.time), "2026-09-01T12:30:00.000");
       }},
      {"second -0.0004", [](AtmPrf& m) { m.attributes["second"] = "-0.0004"; }, "profile",
       [](const sl_gnssro::Profile& p) {
         // -0.4 ms rounds to zero; rounding down would move the time back to 12:29:59.999.
         EXPECT_EQ(millis_text(p.time), "2026-09-01T12:30:00.000");
       }},
      {"second 0.0125", [](AtmPrf& m) { m.attributes["second"] = "0.0125"; }, "profile",
       [](const sl_gnssro::Profile& p) {
         // 0.0125 s is 12.5 ms and comes out as 13, so the fraction is rounded and not cut to 12.
         EXPECT_EQ(millis_text(p.time), "2026-09-01T12:30:00.013");
       }},
      {"second 75.5 across a month end",
       [](AtmPrf& m) { m = gnssro_test::atmprf_at(2024, 1, 31, 23, 59, "75.5"); }, "profile",
       [](const sl_gnssro::Profile& p) {
         // Seconds are added as a duration and may exceed 59: 23:59 on 31 January plus 75.5 s is
         // 00:00:15.5 on 1 February.
         EXPECT_EQ(millis_text(p.time), "2024-02-01T00:00:15.500");
       }},
      {"fills and units",
       [](AtmPrf& m) {
         // -998 and -999 are fill and become NaN, as does infinity. -997.9 is just short of that
         // and passes as a value, scaled to -997900 m, so the fill test has to look at the number
         // before its unit is converted.
         m.variables["MSL_alt"] = doubles({"-998", "-997.9", "NaN"}, "double");
         m.variables["Pres"] = doubles({"1013.25", "-999", "500"}, "double");
         m.variables["Ref"] = doubles({"-999", "300", "Infinity"}, "double");
       },
       "profile",
       [](const sl_gnssro::Profile& p) {
         EXPECT_TRUE(std::isnan(p.altitude_m[0]));
         EXPECT_EQ(p.altitude_m[1], -997900.0);
         EXPECT_TRUE(std::isnan(p.altitude_m[2]));
         EXPECT_EQ(p.dry_pressure_pa[0], 101325.0);
         EXPECT_TRUE(std::isnan(p.dry_pressure_pa[1]));
         EXPECT_TRUE(std::isnan(p.refractivity_n[0]));
         EXPECT_TRUE(std::isnan(p.refractivity_n[2]));
       }},
      {"fileStamp without dots", [](AtmPrf& m) { m.attributes["fileStamp"] = "\"ABC\""; },
       "profile", [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "ABC-tx"); }},
      {"fileStamp made safe", [](AtmPrf& m) { m.attributes["fileStamp"] = "\"R,1.x.T\\\"9\""; },
       "profile", [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "R_1-T_9"); }},
      {"no fileStamp", [](AtmPrf& m) { m.attributes.erase("fileStamp"); }, "profile",
       [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "C2E1-G05"); }},
  };
  // Counts across both formats, so that each member is written to a file of its own.
  int n = 0;
  for (const std::string kind : {"classic", "nc4"}) {
    for (const MemberCase& c : cases) {
      // A fresh member for every case, because vary changes it in place.
      AtmPrf member;
      c.vary(member);
      const std::string bytes =
          gnssro_test::atmprf_bytes(member, tmp / ("m" + std::to_string(n++) + ".nc"), kind);
      // Empty bytes mean the fixture could not be made; stopping here keeps that from being judged
      // as an answer of the reader.
      ASSERT_FALSE(bytes.empty()) << c.label;
      // The reader gets the archive name and not the temporary path, so the messages are the same
      // for each file written.
      const sl_gnssro::CdaacOutcome outcome = sl_gnssro::read_cdaac_profile(kName, bytes);
      const std::string got = describe(outcome, kName);
      EXPECT_TRUE(got.starts_with(c.outcome)) << kind << " " << c.label << ": " << got;
      if (const auto* p = std::get_if<sl_gnssro::Profile>(&outcome)) {
        EXPECT_EQ(p->altitude_m.size(), p->levels);
        EXPECT_EQ(p->dry_pressure_pa.size(), p->levels);
        c.check(*p);
      }
    }
  }
}

// The bytes are not netCDF, so opening them would give Unreadable. Getting NotAProfile instead
// proves that the name alone decided: it needs the underscore after atmPrf, and a trailing slash
// rules it out.
TEST(GnssroCdaacProfile, NamesDecideBeforeAnythingIsOpened) {
  const std::string junk = "not netCDF";
  EXPECT_TRUE(std::holds_alternative<sl_gnssro::NotAProfile>(
      sl_gnssro::read_cdaac_profile("atmPrf", junk)));
  EXPECT_TRUE(std::holds_alternative<sl_gnssro::NotAProfile>(
      sl_gnssro::read_cdaac_profile("wetPrf_X.1.Y_2_nc", junk)));
  EXPECT_TRUE(std::holds_alternative<sl_gnssro::NotAProfile>(
      sl_gnssro::read_cdaac_profile("dir/atmPrf_x/", junk)));
  // Directories do not matter for the decision, but the message keeps the full name.
  const auto o = sl_gnssro::read_cdaac_profile("sub/dir/atmPrf_X.1.Y_2_nc", junk);
  ASSERT_TRUE(std::holds_alternative<sl_gnssro::Unreadable>(o));
  EXPECT_TRUE(std::get<sl_gnssro::Unreadable>(o).error.message.starts_with(
      "sub/dir/atmPrf_X.1.Y_2_nc: not a NetCDF file ("));
}

TEST(GnssroCdaacProfile, StationIds) {
  using sl_gnssro::cdaac_station_id;
  // The identifier joins the first and the last piece between dots: R1 and T9, with the part from
  // "_0001" on cut away.
  EXPECT_EQ(cdaac_station_id("atmPrf_R1.2024.001.00.00.T9_0001_nc", std::nullopt), "R1-T9");
  EXPECT_EQ(cdaac_station_id("x/atmPrf_R1.2024.001.00.00.T9_0001_nc",
                             std::string("R1.2024.001.00.00.T9")),
            "R1-T9");
  // Without a dot there is no last piece, and "tx" takes its place.
  EXPECT_EQ(cdaac_station_id("atmPrf_NODOTS", std::nullopt), "NODOTS-tx");
  EXPECT_EQ(cdaac_station_id("other_name", std::nullopt), "-tx");
  // A stamp that is present but empty still wins over the name, so the result is "-tx" and not
  // "a-b".
  EXPECT_EQ(cdaac_station_id("atmPrf_a.b", std::string("")), "-tx");
}

}  // namespace
