// The thin command: options and the latitude file, ring lists, the grid's
// rules checked cell by cell on small hand-made decoded directories, the
// order of failures, and an end-to-end run after a real decode.

#include "sl_atms/thin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "atms_fixture.hpp"
#include "sl_atms/staging.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/atms_granules.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

using atms_test::kStamp;
// Used as the default latitude of a beam, so a beam that a test leaves alone is rejected for its
// geometry and reaches no cell.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Folds success into the word "ok", so accepted and refused command lines can share one table.
std::string parse_message(std::vector<std::string> words) {
  auto options = sl_atms::parse_thin_options(words);
  return options ? "ok" : options.error().message;
}

// Many cases break more than one rule, and the expected message shows which check comes first.
// Word-level faults are reported as the words are taken in turn, and missing options only after
// that.
TEST(ThinOptions, ChecksInOrder) {
  sl_testing::TempDir dir;
  const std::string rings = (dir / "rings.txt").string();
  sl_testing::spit(rings, "0\n10\n");
  const std::vector<std::string> base = {"--latitudes",     rings, "--nlon",  "360",
                                         "--origin-unix-s", "0",   "--bin-s", "60"};
  // Appends to a complete, valid command line. A repeated option replaces the earlier one, so
  // adding "--nlon 1" tests 1 and not the 360 in the base.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = base;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  // A missing value is noticed before an unknown name, so "--whatever" alone asks for a value. The
  // word after an option is taken as its value even if it looks like an option, so "--nlon
  // --bin-s" fails as a number. The upper bound of --nlon is the largest signed 32-bit value. An
  // infinite bin length and a NaN origin are accepted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--latitudes is required"},
      {with({"--nlon"}), "--nlon needs a value"},
      {with({"--whatever"}), "--whatever needs a value"},
      {with({"--whatever", "1"}), "unknown thin option --whatever"},
      {with({"--nlon", "-3"}), "--nlon -3: invalid digit found in string"},
      {with({"--nlon", "+"}), "--nlon +: invalid digit found in string"},
      {with({"--nlon", ""}), "--nlon : cannot parse integer from empty string"},
      {with({"--nlon", "--bin-s"}), "--nlon --bin-s: invalid digit found in string"},
      {with({"--nlon", "1"}), "--nlon must be at least 2"},
      {with({"--nlon", "2147483648"}), "--nlon must be at most 2147483647"},
      {with({"--nlon", "99999999999999999999"}),
       "--nlon 99999999999999999999: number too large to fit in target type"},
      {with({"--bin-s", "0"}), "--bin-s must be positive"},
      {with({"--bin-s", "nan"}), "--bin-s must be positive"},
      {with({"--bin-s", "1,5"}), "--bin-s 1,5: invalid float literal"},
      {with({"--max-zenith", ""}), "--max-zenith : cannot parse float from empty string"},
      {{"--nlon", "360", "--bin-s", "60", "--origin-unix-s", "0"}, "--latitudes is required"},
      {{"--latitudes", rings, "--bin-s", "60", "--origin-unix-s", "0"}, "--nlon is required"},
      {{"--latitudes", rings, "--nlon", "8", "--origin-unix-s", "0"}, "--bin-s is required"},
      {{"--latitudes", rings, "--nlon", "8", "--bin-s", "1"}, "--origin-unix-s is required"},
      // The latitude file is read before the presence checks.
      {{"--latitudes", (dir / "none").string()},
       (dir / "none").string() + ": No such file or directory (os error 2)"},
      {with({"--bin-s", "inf", "--origin-unix-s", "nan", "--nlon", "+8"}), "ok"},
  };
  // The word count is printed on failure as a hint to which table row was being checked.
  for (const auto& [words, expected] : cases)
    EXPECT_EQ(parse_message(words), expected) << words.size();

  // The last --nlon wins, a leading plus sign is allowed, and the zenith limit is 90 when it is
  // not given.
  auto parsed =
      sl_atms::parse_thin_options(with({"--nlon", "+8", "--nlon", "9", "--origin-unix-s", "nan"}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nlon, 9u);
  EXPECT_EQ(parsed->max_zenith, 90.0);
  EXPECT_TRUE(std::isnan(parsed->origin_unix_s));
}

TEST(ThinOptions, LatitudeFiles) {
  sl_testing::TempDir dir;
  const std::string path = (dir / "rings.txt").string();
  // Rewrites the same file for each text, so the error messages below can all be compared with one
  // path.
  auto parse = [&](const std::string& text) {
    sl_testing::spit(path, text);
    return sl_atms::parse_thin_options(std::vector<std::string>{
        "--latitudes", path, "--nlon", "4", "--bin-s", "1", "--origin-unix-s", "0"});
  };
  // Skips comment lines and blank lines, trims spaces and the carriage return, and accepts a last
  // line without a newline. 1e1 reads as 10.
  EXPECT_EQ(parse("# rings\n\n  45.5  \r\n   \n-10\n#30\n1e1")->latitudes,
            (std::vector<double>{45.5, -10, 10}));
  // An empty file parses without error. The rule that there must be two rings belongs to
  // check_rings and is applied later, by thin.
  EXPECT_EQ(parse("")->latitudes, std::vector<double>{});
  EXPECT_EQ(parse("10\n45,5\n20\n").error().message, path + ": 45,5: invalid float literal");
  // The byte 0xff cannot occur in UTF-8, so the file is refused as a whole and no line is quoted.
  EXPECT_EQ(parse("\xff\n").error().message, path + ": stream did not contain valid UTF-8");
}

TEST(ThinRings, ListsAndNearest) {
  // A falling list may repeat a ring, while the same repeat in a rising list is refused below as
  // not monotonic.
  EXPECT_TRUE(sl_atms::check_rings({60, 30, 30, 0}));
  EXPECT_TRUE(sl_atms::check_rings({-1, 1}));
  EXPECT_EQ(sl_atms::check_rings({0, 30, 30, 60}).error().message, "--latitudes must be monotonic");
  EXPECT_EQ(sl_atms::check_rings({0, 30, 20}).error().message, "--latitudes must be monotonic");
  EXPECT_EQ(sl_atms::check_rings({5}).error().message, "--latitudes needs at least two rings");
  EXPECT_EQ(sl_atms::check_rings({}).error().message, "--latitudes needs at least two rings");
  const std::vector<double> rising = {-60, -30, 0, 30, 60}, falling = {60, 30, 0, -30, -60};
  // A tie goes to the lower index in either direction: -45 lies midway between rising rings 0 and
  // 1, 45 midway between falling rings 0 and 1, and both give 0. Latitudes beyond the end rings
  // take the end ring, as 75 does with index 4. For 16 the distances are 16 to ring 0 and 14 to
  // ring 30, so index 3 wins.
  const std::vector<std::tuple<const std::vector<double>*, double, std::size_t>> cases = {
      {&rising, -45, 0},  {&rising, 75, 4},  {&rising, -89, 0},  {&rising, 10, 2},
      {&rising, 16, 3},   {&falling, 45, 0}, {&falling, -75, 4}, {&falling, 10, 2},
      {&falling, -16, 3}, {&falling, 89, 0},
  };
  for (const auto& [rings, lat, index] : cases) {
    EXPECT_EQ(sl_atms::nearest_ring(*rings, sl_atms::rings_rise(*rings), lat), index) << lat;
  }
}

using sl_testing::Files;
using sl_testing::files_of;

// A decoded directory written by hand with the decode's writers: one value
// per beam for every field, every channel `bt` unless a beam says otherwise.
struct Beam {
  // The default time equals the origin that grid() sets, so a beam that is given only a latitude
  // falls into time bin 0.
  double lat = kNaN, lon = 0, zenith = 10, azimuth = 0, solar = 30, time = 1000;
  std::vector<float> bt = std::vector<float>(22, 250.0f);
};

// The arrays are laid out by beam, 22 brightness values in a row for each. It returns void because
// ASSERT needs that, and a failed write leaves only this helper, not the calling test.
void write_decoded(const fs::path& dir, const std::vector<Beam>& beams,
                   std::string scan_count = "") {
  // Rounds up to whole scans of 96 beams: 0 beams give 0 scans, 96 give 1 and 97 give 2. The
  // resize below pads the last scan with default beams, which have no valid latitude.
  const std::size_t scans = (beams.size() + 95) / 96;
  std::vector<Beam> all = beams;
  all.resize(scans * 96);
  std::vector<float> bt, lat, lon, zen, az, sol;
  std::vector<double> time;
  for (const Beam& b : all) {
    bt.insert(bt.end(), b.bt.begin(), b.bt.end());
    lat.push_back(static_cast<float>(b.lat));
    lon.push_back(static_cast<float>(b.lon));
    zen.push_back(static_cast<float>(b.zenith));
    az.push_back(static_cast<float>(b.azimuth));
    sol.push_back(static_cast<float>(b.solar));
    // Time stays a double. Near 1.3e9 seconds neighbouring floats are 128 apart, far coarser than
    // a time bin.
    time.push_back(b.time);
  }
  fs::create_directories(dir);
  const std::string d = dir.string();
  ASSERT_TRUE(sl_atms::write_f32(d, "brightness_temperature_k.f4", bt));
  ASSERT_TRUE(sl_atms::write_f32(d, "latitude_deg.f4", lat));
  ASSERT_TRUE(sl_atms::write_f32(d, "longitude_deg.f4", lon));
  ASSERT_TRUE(sl_atms::write_f32(d, "satellite_zenith_deg.f4", zen));
  ASSERT_TRUE(sl_atms::write_f32(d, "satellite_azimuth_deg.f4", az));
  ASSERT_TRUE(sl_atms::write_f32(d, "solar_zenith_deg.f4", sol));
  ASSERT_TRUE(sl_atms::write_f64(d, "beam_time_unix_s.f8", time));
  // The count is pasted into the JSON as raw text, so a caller can pass "null" or "2.0" to write a
  // malformed record next to well-formed arrays.
  if (scan_count.empty()) scan_count = std::to_string(scans);
  sl_testing::spit(dir / "metadata.json",
                   R"({"schema": "nimbo-sl-atms-decode-v1", "scan_count": )" + scan_count + "}");
}

// Reads an array file as raw values in the machine's own byte order. The empty case skips memcpy,
// because an empty vector may have a null data pointer.
template <class T>
std::vector<T> column(const fs::path& dir, const std::string& file) {
  const std::string bytes = sl_testing::slurp(dir / file);
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// Three rings, one-degree cells and 10-second bins counted from 1000. The zenith limit keeps its
// default of 90.
sl_atms::ThinOptions grid(std::vector<double> rings = {-90, 0, 90}) {
  sl_atms::ThinOptions options;
  options.latitudes = std::move(rings);
  options.nlon = 360;
  options.origin_unix_s = 1000;
  options.bin_s = 10;
  return options;
}

TEST(ThinGrid, GeometryZenithAndCells) {
  sl_testing::TempDir dir;
  // Nine beams are set below. The other 87 keep the NaN latitude and are counted as rejected for
  // geometry.
  std::vector<Beam> beams(96);
  beams[0] = Beam{};
  beams[0].lat = 90.5;  // geometry
  beams[1] = Beam{};
  beams[1].lat = 10;
  beams[1].time = kNaN;  // geometry
  beams[2] = Beam{};
  beams[2].lat = 10;
  beams[2].zenith = 90.0;  // placed: equal to the limit
  beams[3] = Beam{};
  beams[3].lat = 10;
  beams[3].zenith = 90.01;  // zenith
  // Longitude -180 is the same meridian as 180 and lands in cell 180.
  beams[4] = Beam{};
  beams[4].lat = 10;
  beams[4].lon = -180;
  beams[4].time = 1000;
  // Longitude 0.5 lies midway between cells 0 and 1 and goes to 1. Its time is one second before
  // the origin: (999 - 1000) / 10 = -0.1, which must round down to bin -1, since truncation would
  // give 0.
  beams[5] = Beam{};
  beams[5].lat = 10;
  beams[5].lon = 0.5;
  beams[5].time = 999;
  // 359.6 rounds to 360, which wraps to cell 0. With (1009.99 - 1000) / 10 just under 1 it stays
  // in bin 0 and shares its cell with beam 2.
  beams[6] = Beam{};
  beams[6].lat = 10;
  beams[6].lon = 359.6;
  beams[6].time = 1009.99;
  // This bin number is far beyond a signed 32-bit integer and is expected to be held at
  // 2147483647.
  beams[7] = Beam{};
  beams[7].lat = 10;
  beams[7].lon = 90;
  beams[7].time = 1e30;
  beams[8] = Beam{};
  beams[8].lat = 10;
  beams[8].lon = std::numeric_limits<double>::infinity();  // geometry
  write_decoded(dir / "in", beams);
  auto record = sl_atms::thin((dir / "out").string(), (dir / "in").string(), grid(), kStamp);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->beams_in, 96u);
  EXPECT_EQ(record->beams_rejected_geometry, 3u + 87u);
  EXPECT_EQ(record->beams_rejected_zenith, 1u);
  EXPECT_EQ(record->beams_placed, 5u);
  // Each beam ends in exactly one of the three counts: 5 + 90 + 1 = 96.
  EXPECT_EQ(record->beams_in,
            record->beams_placed + record->beams_rejected_geometry + record->beams_rejected_zenith);
  // Cells in key order: (bin, ring, cell).
  const fs::path out = dir / "out";
  // In this order the cells come from beam 5, beams 2 and 6 together, beam 4, and beam 7. Latitude
  // 10 is nearest to ring 0, so cell_j is 1 throughout.
  EXPECT_EQ(column<std::int32_t>(out, "cell_bin.i4"),
            (std::vector<std::int32_t>{-1, 0, 0, 2147483647}));
  EXPECT_EQ(column<std::int32_t>(out, "cell_j.i4"), (std::vector<std::int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(column<std::int32_t>(out, "cell_i.i4"), (std::vector<std::int32_t>{1, 0, 180, 90}));
  EXPECT_EQ(column<std::int32_t>(out, "count.i4"), (std::vector<std::int32_t>{1, 2, 1, 1}));
  const std::vector<float> stdk = column<float>(out, "tb_std_k.f4");
  EXPECT_EQ(stdk[0], 0.0f);  // one beam: no spread
  EXPECT_EQ(column<float>(out, "tb_mean_k.f4")[0], 250.0f);
  const std::vector<double> time = column<double>(out, "time_mean_unix_s.f8");
  EXPECT_EQ(time[1], (1000.0 + 1009.99) / 2);
}

TEST(ThinGrid, CellStatistics) {
  sl_testing::TempDir dir;
  std::vector<Beam> beams(96);
  // Channel 5 is missing in both beams of a cell, which leaves it nothing to average while the
  // other 21 channels still have two values.
  auto nan_channel5 = [](float base) {
    std::vector<float> bt(22, base);
    bt[5] = NAN;
    return bt;
  };
  // Two cells of 180 degrees. Cell 0: longitudes 350 and 30, channel 5 NaN in both.
  beams[10] = Beam{};
  beams[10].lat = 5;
  beams[10].lon = 350;
  // This azimuth is NaN and the next beam's is infinite, so cell 0 has no usable azimuth and its
  // mean must come out as NaN.
  beams[10].azimuth = NAN;
  beams[10].solar = NAN;
  beams[10].bt = nan_channel5(200);
  beams[11] = Beam{};
  beams[11].lat = 7;
  beams[11].lon = 30;
  beams[11].azimuth = INFINITY;
  beams[11].solar = 40;
  beams[11].bt = nan_channel5(210);
  // Cell 1: longitudes 170 and -170, azimuths 350 and 30.
  beams[20] = Beam{};
  beams[20].lat = 5;
  beams[20].lon = 170;
  beams[20].azimuth = 350;
  beams[21] = Beam{};
  beams[21].lat = 5;
  beams[21].lon = -170;
  beams[21].azimuth = 30;
  write_decoded(dir / "in", beams);
  auto options = grid();
  // Cells are centred on 0 and 180. 350 / 180 = 1.94 rounds to 2 and wraps to cell 0, while 170
  // and 190 (that is, -170) both round to cell 1.
  options.nlon = 2;
  auto record = sl_atms::thin((dir / "out").string(), (dir / "in").string(), options, kStamp);
  ASSERT_TRUE(record) << record.error().message;
  const fs::path out = dir / "out";
  EXPECT_EQ(column<std::int32_t>(out, "cell_i.i4"), (std::vector<std::int32_t>{0, 1}));
  const std::vector<float> lon = column<float>(out, "lon_mean_deg.f4");
  // Longitudes are averaged as directions on a circle: 350 and 30 give 10, where a plain mean
  // gives 190. In the other cell 170 and -170 give 180, where a plain mean gives 0.
  EXPECT_NEAR(lon[0], 10.0f, 1e-4);
  EXPECT_NEAR(lon[1], 180.0f, 1e-4);
  const std::vector<float> az = column<float>(out, "azimuth_mean_deg.f4");
  EXPECT_TRUE(std::isnan(az[0]));
  EXPECT_NEAR(az[1], 10.0f, 1e-4);
  const std::vector<float> mean = column<float>(out, "tb_mean_k.f4");
  const std::vector<float> spread = column<float>(out, "tb_std_k.f4");
  const std::vector<std::int32_t> counts = column<std::int32_t>(out, "tb_count.i4");
  // The cell itself holds two beams, so its row exists. The empty channel is marked by NaN in the
  // mean and spread and by a count of 0.
  EXPECT_TRUE(std::isnan(mean[5]) && std::isnan(spread[5]));
  EXPECT_EQ(counts[5], 0);
  EXPECT_EQ(mean[4], 205.0f);
  // The spread divides by the number of beams: 200 and 210 lie 5 from their mean. Dividing by one
  // less would give about 7.07.
  EXPECT_EQ(spread[4], 5.0f);
  EXPECT_EQ(counts[4], 2);
  // A non-finite solar zenith adds 0 but still counts: (0 + 40) / 2.
  EXPECT_EQ(column<float>(out, "solar_zenith_mean_deg.f4")[0], 20.0f);
  EXPECT_EQ(column<float>(out, "lat_mean_deg.f4")[0], 6.0f);
  // Beams 10, 11: |k - 47.5| x 1.11 averaged.
  EXPECT_FLOAT_EQ(column<float>(out, "scan_angle_abs_mean_deg.f4")[0], ((37.5 + 36.5) / 2) * 1.11);
  const nlohmann::json meta = nlohmann::json::parse(sl_testing::slurp(out / "metadata.json"));
  EXPECT_EQ(meta["arrays"]["tb_mean_k"]["shape"], nlohmann::json::parse("[2, 22]"));
  // nlohmann::json keeps object keys sorted, so this is the alphabetically first array name,
  // whatever order the file uses.
  EXPECT_EQ(meta["arrays"].begin().key(), "azimuth_mean_deg");
  EXPECT_EQ(meta["cell_count"], 2);
  // The digest covers the exact bytes of the input's metadata.json, so it ties the result to one
  // particular decode record.
  EXPECT_EQ(meta["decode_metadata_sha256"],
            sl_nexrad::s3::hex_sha256(sl_testing::slurp(dir / "in" / "metadata.json")));
}

TEST(ThinGrid, ZeroScans) {
  sl_testing::TempDir dir;
  // No beams means no scans: the input arrays are written with zero length and the record says
  // scan_count 0. Such an input is valid and still produces the full set of output files.
  write_decoded(dir / "in", {});
  auto record = sl_atms::thin((dir / "out").string(), (dir / "in").string(), grid(), kStamp);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->beams_in, 0u);
  EXPECT_EQ(record->cell_count, 0u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    ++files;
    if (entry.path().filename() == "metadata.json") continue;
    EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
  }
  EXPECT_EQ(files, 15u);
  const std::string text = sl_testing::slurp(dir / "out" / "metadata.json");
  // The record ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
}

// Faults are piled on top of each other, so that each message shows which check runs first.
TEST(ThinFailures, InTheirOrder) {
  sl_testing::TempDir dir;
  std::vector<Beam> beams(96);
  const fs::path in = dir / "in";
  write_decoded(in, beams);
  const std::string meta = (in / "metadata.json").string();
  auto message = [&](const sl_atms::ThinOptions& options) {
    auto record = sl_atms::thin((dir / "out").string(), in.string(), options, kStamp);
    return record ? std::string("ok") : record.error().message;
  };
  // A short array comes before the ring check; a wrong schema before both.
  fs::resize_file(in / "longitude_deg.f4", 380);
  EXPECT_EQ(message(grid({1})),
            (in / "longitude_deg.f4").string() + ": 380 bytes, expected 96 f32 values");
  sl_testing::spit(meta, R"({"schema": "nimbo-sl-atms-thin-v1", "scan_count": 1})");
  EXPECT_EQ(message(grid({1})),
            meta + ": schema \"nimbo-sl-atms-thin-v1\" is not nimbo-sl-atms-decode-v1");
  // A record that is valid JSON but not an object has no schema, and the message then shows null.
  sl_testing::spit(meta, R"([1, 2])");
  EXPECT_EQ(message(grid()), meta + ": schema null is not nimbo-sl-atms-decode-v1");
  // A fraction, a negative number, a string and null are each treated like an absent count. The
  // last value is 2^57, and 2^57 x 96 x 22 elements no longer fit in 64 bits.
  const std::vector<std::string> bad_counts = {"2.0", "-1", "\"1\"", "null", "144115188075855872"};
  for (const std::string& count : bad_counts) {
    // Also rewrites every array at full length, which undoes the shortened longitude file.
    write_decoded(in, beams, count);
    EXPECT_EQ(message(grid()), "metadata.json lacks scan_count") << count;
  }
  sl_testing::spit(meta, "{} x");
  // Text after a complete object is a parse error. Only the beginning is compared, because the
  // rest of the wording belongs to the JSON library.
  EXPECT_EQ(message(grid()).rfind(meta + ": [json.exception.parse_error", 0), 0u);
  write_decoded(in, beams);
  EXPECT_EQ(message(grid({0, 30, 30, 60})), "--latitudes must be monotonic");
  EXPECT_EQ(message(grid({})), "--latitudes needs at least two rings");
  // None of these failures may leave an output directory behind, not even an empty one.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// An output directory that is the decoded directory, however it is named,
// is refused in one line before anything is read: the decode record stays,
// so the directory can be thinned again. The real binary says the same.
TEST(ThinFailures, OutputIntoTheDecodedDirectory) {
  sl_testing::TempDir dir;
  std::vector<Beam> beams(96);
  beams[0].lat = 3;
  const fs::path in = dir / "in";
  write_decoded(in, beams);
  fs::create_symlink(in, dir / "link");
  const Files before = files_of(in);
  // Four spellings of one directory: plain, with a trailing dot, through a symbolic link, and with
  // a dot in the middle and a trailing slash. Comparing path strings would miss the last three.
  // The message repeats the spelling that was given.
  for (const fs::path& out : {in, in / ".", dir / "link", dir / "." / "in" / ""}) {
    auto record = sl_atms::thin(out.string(), in.string(), grid(), kStamp);
    ASSERT_FALSE(record) << out;
    EXPECT_EQ(record.error().message,
              out.string() + ": thin would overwrite its decoded directory " + in.string());
    EXPECT_EQ(files_of(in), before) << out;
  }
  sl_testing::spit(dir / "rings.txt", "-90\n90\n");
  // The thin command takes the output directory first and the decoded one second. Here both are
  // the same.
  const sl_testing::RunResult r = sl_testing::run(
      {atms_test::kProgram.string(), "thin", in.string(), in.string(), "--latitudes",
       (dir / "rings.txt").string(), "--nlon", "8", "--origin-unix-s", "0", "--bin-s", "60"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "sl_atms: " + in.string() + ": thin would overwrite its decoded directory " +
                       in.string() + "\n");
  EXPECT_EQ(files_of(in), before);
  // Another directory beside it is thinned as ever.
  auto apart = sl_atms::thin((dir / "out").string(), in.string(), grid(), kStamp);
  ASSERT_TRUE(apart) << apart.error().message;
  EXPECT_EQ(files_of(in), before);
}

// A run that fails once it has made the output's directories removes them
// again: the real binary under a file-size limit fails at its first array
// larger than the limit, after it made the new tree.
TEST(ThinFailures, FailedRunLeavesNoDirectoryItMade) {
  sl_testing::TempDir dir;
  std::vector<Beam> beams(96);
  // One placed beam makes one cell. Its 22 channel means take 88 bytes and exceed the 40-byte
  // limit, while an array with one value per cell needs at most 8.
  beams[0].lat = 3;
  write_decoded(dir / "in", beams);
  sl_testing::spit(dir / "rings.txt", "-90\n90\n");
  const fs::path out = dir / "new" / "tree" / "out";
  const sl_testing::RunResult r = sl_testing::run(
      {"/usr/bin/prlimit", "--fsize=40", atms_test::kProgram.string(), "thin", out.string(),
       (dir / "in").string(), "--latitudes", (dir / "rings.txt").string(), "--nlon", "8",
       "--origin-unix-s", "0", "--bin-s", "60"});
  // Going over the limit raises SIGXFSZ, which by default kills the process. An exit code of 2
  // with the system's error text shows that the write failed as an ordinary error instead.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "sl_atms: " + (out / "tb_mean_k.f4").string() + ": File too large (os error 27)\n");
  // Checks the topmost directory the run had to create, since removing only the innermost one
  // would leave new/tree behind.
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// The thinned files are staged and renamed in: a link in the output
// directory is replaced, never written through, and a second run on a
// locked directory fails at once, writing nothing.
TEST(ThinFailures, LinksReplacedAndOneRunAtATime) {
  sl_testing::TempDir dir;
  std::vector<Beam> beams(96);
  beams[0].lat = 3;
  write_decoded(dir / "in", beams);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  sl_testing::spit(dir / "victim", "keep me");
  // One link stands in for an array and one for the record, so both kinds of output file are
  // covered.
  fs::create_symlink(dir / "victim", out / "count.i4");
  fs::create_symlink(dir / "victim", out / "metadata.json");
  auto first = sl_atms::thin(out.string(), (dir / "in").string(), grid(), kStamp);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(sl_testing::slurp(dir / "victim"), "keep me");
  // symlink_status looks at the entry itself. Asking about the path directly would follow a
  // surviving link to the victim and wrongly pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "count.i4")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "metadata.json")));

  const std::string before = sl_testing::slurp(out / "metadata.json");
  {
    // Holds the directory until the end of this block. The holder and the second run are in the
    // same process, so the lock has to conflict there as well as between processes.
    auto held = sl_atms::hold_directory(out.string(), sl_store::output::Share::exclusive);
    ASSERT_TRUE(held);
    auto second = sl_atms::thin(out.string(), (dir / "in").string(), grid({-90, 90}), kStamp);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, out.string() + ": another run is writing this output");
  }
  EXPECT_EQ(sl_testing::slurp(out / "metadata.json"), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 15u);  // 14 arrays and the record, no staged leftovers
}

// The real binary: decode two builder pairs, thin them, compare the
// summary with the record.
TEST(ThinEndToEnd, DecodeThenThin) {
  sl_testing::TempDir dir;
  const fs::path program = atms_test::kProgram;
  // Two pairs of 6 scans each, which gives the 12 x 96 = 1152 beams checked below.
  sl_testing::atms::write_pairs(dir / "in", 2, 6, false);
  const sl_testing::RunResult decoded =
      sl_testing::run({program.string(), "decode", (dir / "dec").string(),
                       "@" + (dir / "in" / "pairs.txt").string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  std::string rings;
  // 181 rings, one per degree from pole to pole, in rising order.
  for (int lat = -90; lat <= 90; ++lat) rings += std::to_string(lat) + "\n";
  sl_testing::spit(dir / "rings.txt", rings);
  const sl_testing::RunResult thinned =
      sl_testing::run({program.string(), "thin", (dir / "thin").string(), (dir / "dec").string(),
                       "--latitudes", (dir / "rings.txt").string(), "--nlon", "360",
                       "--origin-unix-s", "1321393563", "--bin-s", "60", "--max-zenith", "50"});
  ASSERT_EQ(thinned.exit_code, 0) << thinned.err;
  const nlohmann::json summary = nlohmann::json::parse(thinned.out);
  const nlohmann::json meta =
      nlohmann::json::parse(sl_testing::slurp(dir / "thin" / "metadata.json"));
  for (const char* key :
       {"beams_placed", "beams_rejected_geometry", "beams_rejected_zenith", "cell_count"}) {
    EXPECT_EQ(summary[key], meta[key]) << key;
  }
  EXPECT_EQ(summary["outdir"], (dir / "thin").string());
  EXPECT_EQ(meta["beams_in"], 12 * 96);
  EXPECT_EQ(meta["beams_in"].get<int>(), meta["beams_placed"].get<int>() +
                                             meta["beams_rejected_geometry"].get<int>() +
                                             meta["beams_rejected_zenith"].get<int>());
  // The run lowers the zenith limit to 50 so that some beams are rejected by it. Without this
  // check the sum above could hold with that count at 0.
  EXPECT_GT(meta["beams_rejected_zenith"].get<int>(), 0);
  // The summary is compact JSON without spaces. It contains the output path, so this also relies
  // on the temporary directory's name having none.
  EXPECT_EQ(thinned.out.find(' '), std::string::npos);
  EXPECT_EQ(meta["decode_metadata_sha256"],
            sl_nexrad::s3::hex_sha256(sl_testing::slurp(dir / "dec" / "metadata.json")));

  // The decoded directory is valid here, so the missing options are the only fault, and they end
  // the run with exit code 2 and a single line on the error stream.
  const sl_testing::RunResult no_options =
      sl_testing::run({program.string(), "thin", (dir / "t2").string(), (dir / "dec").string()});
  EXPECT_EQ(no_options.exit_code, 2);
  EXPECT_EQ(no_options.err, "sl_atms: --latitudes is required\n");
}

}  // namespace
