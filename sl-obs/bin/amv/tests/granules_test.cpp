// The granule listing against a loopback GOES store: hourly folders, the
// four object tests, the key order and the delay behind the scan end.

#include "granules.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

using sl_amv::Granule;
using sl_amv::list_granules;
using sl_amv_test::goes_key;
using sl_amv_test::window;

namespace {

// Day 001 of 2024, hour 12. The folder at12 writes to must equal the prefix expected in the
// requests, so both use this one constant.
const std::string kHour12 = "ABI-L2-DMWF/2024/001/12/";
const std::string kToken = "ABI-L2-DMWF-M6C14";

// gtest builds a new fixture object for each test, so each one starts with its own store and an
// empty request log, which prefixes() relies on.
class Listing : public ::testing::Test, protected sl_amv_test::GoesArchive {
 protected:
  // A failed listing is recorded as a test failure and then comes back as an empty list. A test
  // that expects no keys therefore still fails when the listing itself went wrong.
  std::vector<std::string> keys(const sl_amv::Options& options) {
    auto listing = list_granules(options, endpoints.s3);
    EXPECT_TRUE(listing.has_value()) << listing.error().message;
    std::vector<std::string> out;
    if (!listing) return out;
    for (const Granule& g : listing->granules) out.push_back(g.key);
    return out;
  }

  // A granule of hour 12 on 2024-01-01 whose scan starts at 12:MMSS.T.
  std::string at12(const std::string& mmsst, const std::string& token = kToken,
                   const std::string& satellite = "G16") {
    // The start stamp is year, day of year, hour, minute, second and tenth: "05000" gives
    // 20240011205000, which is 12:05:00.0. The scan end is fixed at 12:59:59.0.
    const std::string key =
        goes_key(kHour12, token, satellite, "2024001" + ("12" + mmsst), "20240011259590");
    // The bucket does not follow `satellite`, which lets a test plant another satellite's name
    // here.
    store.put("noaa-goes16", key, "x");
    return key;
  }
};

}  // namespace

// Both window ends are inclusive: 12:10:00.0 and 12:50:00.0 stay, while 12:50:00.1 is dropped. The
// folder holds seven objects, more than one page of two, so the result also depends on the pages
// being followed.
TEST_F(Listing, OneFolderForAWindowInsideAnHour) {
  at12("05000");
  const std::string a = at12("10000");
  const std::string b = at12("30000");
  const std::string c = at12("50000");
  at12("50001");
  // A name that is no granule is passed over and does not fail the listing.
  store.put("noaa-goes16", kHour12 + "index.html", "<html>");
  at12("20000", kToken, "G18");  // a G18 name in the G16 bucket
  // The name says 12:10:00.0, inside the window, but the object lies in folder 13. It stays out of
  // the result because that folder is not asked for.
  store.put("noaa-goes16",
            goes_key("ABI-L2-DMWF/2024/001/13/", kToken, "G16", "20240011210000", "20240011220000"),
            "x");
  EXPECT_EQ(keys(window("G16", "2024-01-01T12:10:00Z", "2024-01-01T12:50:00Z")),
            (std::vector<std::string>{a, b, c}));
  // prefixes() folds repeated neighbours, so several pages of one folder count as one entry.
  EXPECT_EQ(prefixes(), (std::vector<std::string>{kHour12}));
}

TEST_F(Listing, ANightAcrossTheYearEndListsTwoFolders) {
  const std::string late =
      goes_key("ABI-L2-DMWF/2023/365/23/", kToken, "G19", "20233652340000", "20233652350000");
  const std::string early =
      goes_key("ABI-L2-DMWF/2024/001/00/", kToken, "G19", "20240010020000", "20240010030000");
  // Stored in the reverse of the expected order, so the order of the puts cannot explain the
  // result.
  store.put("noaa-goes19", early, "e");
  store.put("noaa-goes19", late, "l");
  auto listing = list_granules(window("goes-19", "2023-12-31T23:30:00Z", "2024-01-01T00:30:00Z"),
                               endpoints.s3);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  EXPECT_EQ(listing->bucket, "noaa-goes19");
  ASSERT_EQ(listing->granules.size(), 2u);
  EXPECT_EQ(listing->granules[0].key, late);  // by key: "2023/..." before "2024/..."
  EXPECT_EQ(listing->granules[1].key, early);
  EXPECT_EQ(prefixes(),
            (std::vector<std::string>{"ABI-L2-DMWF/2023/365/23/", "ABI-L2-DMWF/2024/001/00/"}));
}

TEST_F(Listing, AnInstantWindowKeepsOnlyThatTenth) {
  const std::string exact = at12("10000");
  at12("10001");
  at12("09599");
  EXPECT_EQ(keys(window("G16", "2024-01-01T12:10:00Z", "20240101T121000")),
            (std::vector<std::string>{exact}));
}

TEST_F(Listing, SatelliteSpellingsAndProducts) {
  at12("10000");
  // This spelling is accepted and a request goes out, yet the G16 granule inside the window is not
  // among the keys.
  EXPECT_TRUE(keys(window("NOAA-GOES16", "2024-01-01T12:00:00Z", "2024-01-01T12:59:00Z")).empty());
  EXPECT_EQ(prefixes(), (std::vector<std::string>{kHour12}));

  const std::string meso = "ABI-L2-DMWM/2024/001/12/";
  const std::string m1 =
      goes_key(meso, "ABI-L2-DMWM1-M6C14", "G16", "20240011210000", "20240011211000");
  const std::string m2 =
      goes_key(meso, "ABI-L2-DMWM2-M6C14", "G16", "20240011210300", "20240011211300");
  store.put("noaa-goes16", m2, "2");
  store.put("noaa-goes16", m1, "1");
  sl_amv::Options o = window("G16", "2024-01-01T12:00:00Z", "2024-01-01T12:59:00Z");
  // The product is trimmed and matched without regard to case. The trailing 1 does not narrow the
  // listing: the folder is that of DMWM, and granules of both DMWM1 and DMWM2 are kept.
  o.product = " abi-l2-dmwm1";
  EXPECT_EQ(keys(o), (std::vector<std::string>{m1, m2}));
  EXPECT_EQ(prefixes().back(), meso);
}

TEST_F(Listing, ChannelsAndBands) {
  at12("11000", "ABI-L2-DMWF-M6");  // no channel: skipped even without bands
  const std::string c2 = at12("12000", "ABI-L2-DMWF-M6C02");
  const std::string c13 = at12("13000", "ABI-L2-DMWF-M6C13");
  const std::string c14 = at12("14000", "ABI-L2-DMWF-M6C14");
  sl_amv::Options o = window("G16", "2024-01-01T12:00:00Z", "2024-01-01T12:59:00Z");
  EXPECT_EQ(keys(o), (std::vector<std::string>{c2, c13, c14}));
  // The bands act as a set: asking for 14 before 13 still gives the keys in key order.
  o.bands = std::vector<std::uint8_t>{14, 13};
  EXPECT_EQ(keys(o), (std::vector<std::string>{c13, c14}));
}

// All six scans end at 12:19:00.0. A time 0.4 s before that gives 0 and one 1.6 s before gives -1,
// so the fraction counts in the difference although the text drops it: 12:18:58 alone would give
// -2. An empty or unreadable time leaves both fields unset but keeps the granule.
TEST_F(Listing, DelaysBehindTheScanEndTruncateTowardZero) {
  struct Case {
    std::string last_modified;
    std::optional<std::string> text;
    std::optional<std::int64_t> behind;
  };
  const std::vector<Case> cases = {
      {"2024-01-01T12:19:12.900Z", "2024-01-01T12:19:12", 12},
      {"2024-01-01T12:18:59.600Z", "2024-01-01T12:18:59", 0},
      {"2024-01-01T12:18:58.400Z", "2024-01-01T12:18:58", -1},
      {"2024-01-01T12:19:00Z", "2024-01-01T12:19:00", 0},
      {"", std::nullopt, std::nullopt},
      {"yesterday", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is the last digit of the start minute, so key order is case order and the second
    // loop can pair them by position. This holds for at most ten cases, since a second digit would
    // lengthen the stamp. The body of i + 1 bytes makes the sizes differ too.
    store.put("noaa-goes16",
              goes_key(kHour12, kToken, "G16", "2024001121" + std::to_string(i) + "000",
                       "20240011219000"),
              std::string(i + 1, 'x'), cases[i].last_modified);
  }
  auto listing =
      list_granules(window("G16", "2024-01-01T12:00:00Z", "2024-01-01T12:30:00Z"), endpoints.s3);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  ASSERT_EQ(listing->granules.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Granule& g = listing->granules[i];
    EXPECT_EQ(g.last_modified, cases[i].text) << i;
    EXPECT_EQ(g.behind_scan_end_s, cases[i].behind) << i;
    EXPECT_EQ(g.bytes, i + 1);
    EXPECT_EQ(g.satellite, "G16");
    EXPECT_EQ(g.band, 14);
    EXPECT_EQ(g.scan_start, "2024-01-01T12:1" + std::to_string(i) + ":00");
    EXPECT_EQ(g.scan_end, "2024-01-01T12:19:00");
  }
}

TEST_F(Listing, ChecksComeBeforeAnyRequest) {
  // The order of the checks shows in the messages: with "x" and "y" as times, the satellite is
  // what gets reported. An empty satellite is unsupported, while an absent one is missing.
  const std::vector<std::pair<sl_amv::Options, std::string>> cases = {
      {window("", "x", "y"), "unsupported GOES satellite: "},
      {{}, "--satellite is required (G16 / G17 / G18 / G19)"},
      {window("goes-east", "x", "y"), "unsupported GOES satellite: GOES-EAST"},
      {window("G16", "2024-01-01T12:00:01Z", "2024-01-01T12:00:00Z"),
       "--end 2024-01-01T12:00:00 precedes --start 2024-01-01T12:00:01"},
  };
  for (const auto& [options, message] : cases) {
    auto listing = list_granules(options, endpoints.s3);
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().message, message);
  }
  EXPECT_TRUE(store.requests().empty());
}

// Hour 12 holds a granule that fits, but no partial list is returned once hour 13 fails.
TEST_F(Listing, AFailingHourEndsTheListing) {
  at12("10000");
  store.script_listing(
      [](const sl_testing::ListQuery& q) -> std::optional<sl_testing::StoreAnswer> {
        if (q.prefix.ends_with("/13/")) return sl_testing::StoreAnswer{500, "oops", {}};
        return std::nullopt;
      });
  auto listing =
      list_granules(window("G16", "2024-01-01T12:00:00Z", "2024-01-01T13:10:00Z"), endpoints.s3);
  ASSERT_FALSE(listing.has_value());
  // The failing hour's listing is named: the answer's own text names nothing.
  EXPECT_EQ(
      listing.error().message,
      sl_nexrad::s3::list_request_url(
          endpoints.s3, {"noaa-goes16", "ABI-L2-DMWF/2024/001/13/", std::nullopt}, std::nullopt) +
          ": http status: 500");
}
