// The L2a profile reader on files ncgen writes from the layout in cdl/.

#include "sl_obs/gnssro/profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "l2a_fixture.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/seam.hpp"
#include "time_fixture.hpp"

namespace fs = std::filesystem;
using gnssro_test::doubles;
using gnssro_test::L2a;

namespace {

using obs_test::millis_text;

// Whether two profiles hold the same fields, every value bit for bit.
bool same_profile(const sl_gnssro::Profile& a, const sl_gnssro::Profile& b) {
  // The sizes are compared first, so memcmp never reads past the end of the shorter vector.
  // Comparing bytes rather than values tells -0.0 from 0.0 and lets a NaN match itself when its
  // bits agree.
  auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  return a.time == b.time && a.station == b.station && a.levels == b.levels &&
         a.superrefraction_height_m == b.superrefraction_height_m &&
         same(a.altitude_m, b.altitude_m) && same(a.latitude_deg, b.latitude_deg) &&
         same(a.longitude_deg, b.longitude_deg) && same(a.refractivity_n, b.refractivity_n) &&
         same(a.dry_pressure_pa, b.dry_pressure_pa);
}

// One variation of the default file. vary edits the L2a before it is written, a non-empty error is
// matched as the start of the message after the path, and check runs only on a profile that was
// read.
struct ReaderCase {
  std::string name;
  std::function<void(L2a&)> vary;
  std::string error;  // the message after "<path>: ", or empty for success
  // The default does nothing, so a case that expects an error can leave it out; calling an empty
  // std::function would throw.
  std::function<void(const sl_gnssro::Profile&)> check = [](const sl_gnssro::Profile&) {};
};

TEST(GnssroProfile, ReaderCases) {
  sl_testing::TempDir tmp;
  const std::vector<ReaderCase> cases = {
      {"plain", [](L2a&) {}, "",
       [](const sl_gnssro::Profile& p) {
         // This is 1,000,000,000 s after 1980-01-06T00:00:00 in days of 86400 s, with no leap
         // seconds taken off: 11574 days and 6400 s.
         EXPECT_EQ(millis_text(p.time), "2011-09-14T01:46:40.000");
         EXPECT_EQ(p.station, "C2E1-G05");
         EXPECT_EQ(p.levels, 3u);
         EXPECT_EQ(p.altitude_m, (std::vector<double>{1000, 2000, 3000}));
         EXPECT_EQ(p.longitude_deg, (std::vector<double>{170, -179.5, -179}));
         EXPECT_EQ(p.dry_pressure_pa[2], 70000);
         EXPECT_FALSE(p.superrefraction_height_m);
       }},
      {"time zero", [](L2a& f) { f.time_values = "0"; }, "time is fill"},
      {"time negative", [](L2a& f) { f.time_values = "-1"; }, "time is fill"},
      {"time NaN", [](L2a& f) { f.time_values = "NaN"; }, "time is fill"},
      {"time subnormal", [](L2a& f) { f.time_values = "4.9406564584124654e-324"; }, "",
       [](const sl_gnssro::Profile& p) {
         // The smallest positive double is no fill, unlike the zero, negative and NaN above; in
         // milliseconds it is the epoch itself.
         EXPECT_EQ(millis_text(p.time), "1980-01-06T00:00:00.000");
       }},
      {"time fraction", [](L2a& f) { f.time_values = "86400.25"; }, "",
       [](const sl_gnssro::Profile& p) {
         EXPECT_EQ(millis_text(p.time), "1980-01-07T00:00:00.250");
       }},
      {"several times",
       [](L2a& f) {
         f.time_dim = "3";
         f.time_values = "86400, 5, 6";
       },
       "",
       [](const sl_gnssro::Profile& p) {
         EXPECT_EQ(millis_text(p.time), "1980-01-07T00:00:00.000");
       }},
      // An unlimited time dimension without values has no length the library accepts.
      {"no time",
       [](L2a& f) {
         f.time_dim = "UNLIMITED";
         f.time_values = "";
       },
       "root time is unreadable (unlimited dimension time_dim has an unresolved zero length)"},
      {"time beyond the years", [](L2a& f) { f.time_values = "1e300"; },
       "time 1e+300 s after the GPS epoch lies outside the years 1678-2261"},
      {"f32 widened",
       [](L2a& f) {
         f.latitude = doubles({"10.1", "10.5", "11"}, "float");
       },
       "",
       [](const sl_gnssro::Profile& p) {
         // 10.1 stored as a float is about 10.10000038, and widening keeps that value; a
         // comparison with the double 10.1 would fail.
         EXPECT_EQ(p.latitude_deg[0], static_cast<double>(10.1f));
       }},
      {"short refused",
       [](L2a& f) {
         f.refractivity = doubles({"250", "220", "190"}, "short");
       },
       "refractivity is neither F64 nor F32; this reader takes no other type"},
      {"lengths disagree",
       [](L2a& f) {
         // Latitude alone has 121 values. The message gives all five lengths, with latitude's in
         // second place.
         f.altitude = gnssro_test::repeated(120, "1000");
         f.latitude = gnssro_test::repeated(121, "10");
         f.longitude = gnssro_test::repeated(120, "10");
         f.refractivity = gnssro_test::repeated(120, "100");
         f.dry_pressure = gnssro_test::repeated(120, "1000");
       },
       "post_Abel arrays disagree on length (120, 121, 120, 120, 120)"},
      {"empty datasets",
       [](L2a& f) {
         f.altitude = f.latitude = f.longitude = f.refractivity = f.dry_pressure = doubles({});
       },
       "", [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.levels, 0u); }},
      {"superrefraction 1500",
       [](L2a& f) {
         // The first value is the height and the 7 is ignored. In the cases below, an integer
         // type, no values, zero and 1e19 each leave the height unset without refusing the file.
         f.superrefraction = doubles({"1500", "7"});
       },
       "", [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.superrefraction_height_m, 1500.0); }},
      {"superrefraction as integers", [](L2a& f) { f.superrefraction = doubles({"1500"}, "int"); },
       "", [](const sl_gnssro::Profile& p) { EXPECT_FALSE(p.superrefraction_height_m); }},
      {"superrefraction empty", [](L2a& f) { f.superrefraction = doubles({}); }, "",
       [](const sl_gnssro::Profile& p) { EXPECT_FALSE(p.superrefraction_height_m); }},
      {"superrefraction zero", [](L2a& f) { f.superrefraction = doubles({"0"}); }, "",
       [](const sl_gnssro::Profile& p) { EXPECT_FALSE(p.superrefraction_height_m); }},
      {"superrefraction 1e19", [](L2a& f) { f.superrefraction = doubles({"1e19"}); }, "",
       [](const sl_gnssro::Profile& p) { EXPECT_FALSE(p.superrefraction_height_m); }},
      {"no attributes", [](L2a& f) { f.globals = ""; }, "",
       [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "rx-tx"); }},
      {"one-member string list",
       [](L2a& f) {
         // The string keyword makes the attribute a list of strings instead of characters. A list
         // of one counts as the text itself; with two members, as in the next case, the receiver
         // falls back to rx.
         f.globals = "\t\tstring :receiver = \"C2E6\" ;\n\t\t:transmitter = \"R09\" ;";
       },
       "", [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "C2E6-R09"); }},
      {"two-member string list",
       [](L2a& f) { f.globals = "\t\tstring :receiver = \"C2E6\", \"C2E5\" ;"; }, "",
       [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "rx-tx"); }},
      {"station made safe",
       [](L2a& f) {
         // ncgen turns the escapes into a line feed and a quote. The comma, the line feed and the
         // quote each become an underscore, so C2,E1 with its line feed gives C2_E1_.
         f.globals = "\t\t:receiver = \"C2,E1\\n\" ;\n\t\t:transmitter = \"G\\\"5\" ;";
       },
       "", [](const sl_gnssro::Profile& p) { EXPECT_EQ(p.station, "C2_E1_-G_5"); }},
      {"no group", [](L2a& f) { f.group = false; }, "no post_Abel group ("},
  };
  int n = 0;
  for (const ReaderCase& c : cases) {
    const fs::path path = tmp / ("f" + std::to_string(n++) + ".nc");
    L2a file;
    c.vary(file);
    ASSERT_TRUE(gnssro_test::write_l2a(file, path)) << c.name;
    auto profile = sl_gnssro::read_profile(path);
    // Read once from its bytes, the file gives the same profile or message.
    auto from_bytes = sl_gnssro::read_profile_bytes(path.string(), sl_testing::slurp(path));
    // This has to stop the test, because the branches below take the value or the error of both
    // results and need them to be of one kind.
    ASSERT_EQ(from_bytes.has_value(), profile.has_value()) << c.name;
    if (profile) {
      EXPECT_TRUE(same_profile(*from_bytes, *profile)) << c.name;
    } else {
      EXPECT_EQ(from_bytes.error().message, profile.error().message) << c.name;
    }
    if (c.error.empty()) {
      // The streamed text is evaluated only if the assertion fails, so error() is not called on a
      // result that holds a profile.
      ASSERT_TRUE(profile.has_value()) << c.name << ": " << profile.error().message;
      EXPECT_EQ(profile->altitude_m.size(), profile->levels) << c.name;
      c.check(*profile);
      continue;
    }
    ASSERT_FALSE(profile.has_value()) << c.name;
    // Only the start is compared, so a case may give the fixed part of a message, such as "no
    // post_Abel group (", and leave the rest open.
    EXPECT_TRUE(profile.error().message.starts_with(path.string() + ": " + c.error))
        << c.name << ": " << profile.error().message;
  }
}

// Read by path, a file that is missing or is no netCDF gives the library's own message, with no
// file name added. The expected words come from opening the same path directly, so the test does
// not fix their wording.
TEST(GnssroProfile, FilesThatDoNotOpenKeepTheLibraryError) {
  sl_testing::TempDir tmp;
  const fs::path missing = tmp / "missing.nc";
  const fs::path text = tmp / "text.nc";
  sl_testing::spit(text, "not a netCDF file at all");
  for (const fs::path& p : {missing, text}) {
    auto profile = sl_gnssro::read_profile(p);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().message, dataloft::File::open(p).error().message());
    EXPECT_EQ(profile.error().message.find(p.string()), std::string::npos);
  }
}

// From bytes the file is named first, the library's words after it.
TEST(GnssroProfile, BytesThatDoNotOpenNameTheFile) {
  sl_testing::TempDir tmp;
  L2a f;
  ASSERT_TRUE(gnssro_test::write_l2a(f, tmp / "a.nc"));
  const std::string whole = sl_testing::slurp(tmp / "a.nc");
  // The second text starts like a real file but is cut off after 64 bytes, so it fails later than
  // plain text might.
  for (const std::string& bytes : {std::string("not a netCDF file at all"), whole.substr(0, 64)}) {
    // The same bytes go to disk so that the library can supply the expected words. The name passed
    // to the reader is only a label for the message and differs from this path.
    sl_testing::spit(tmp / "b.nc", bytes);
    auto profile = sl_gnssro::read_profile_bytes("in/b.nc", bytes);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().message,
              "in/b.nc: " + dataloft::File::open(tmp / "b.nc").error().message());
  }
}

TEST(GnssroProfile, NoPostAbelGroupNamesTheLayout) {
  sl_testing::TempDir tmp;
  L2a f;
  f.group = false;
  ASSERT_TRUE(gnssro_test::write_l2a(f, tmp / "g.nc"));
  auto profile = sl_gnssro::read_profile(tmp / "g.nc");
  ASSERT_FALSE(profile.has_value());
  // ReaderCases checks how this message begins; here its end is checked, and what stands between
  // the parentheses stays open.
  EXPECT_TRUE(profile.error().message.ends_with("); this is not a v2.0 L2a occultation file"))
      << profile.error().message;
}

}  // namespace
