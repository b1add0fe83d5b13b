/*
 * Checks how decoded BUFR subsets become observation table rows, from single item lookups up to
 * whole messages. A subset is a flat list of items, each with a descriptor, a value and a path,
 * which the tests build by hand, run through the test encoder or decode from sample bulletins.
 * surface_rows and sounding_rows settle identifier, time and position, then append rows and raise
 * counters in objects the caller owns; rows_of and append_rows take a whole message and go by its
 * Kind. Rows are compared as text and nonzero counters as a map, so an unexpected row or count
 * fails a test.
 */
#include "sl_obs/bufr/obs.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_testing/bufr_encoder.hpp"
#include "sl_testing/bufr_reports.hpp"
#include "sl_testing/support.hpp"
#include "time_fixture.hpp"

using namespace sl_obs::bufr_obs;
using sl_obs::bufr::Code;
using sl_obs::bufr::Message;
using sl_obs::bufr::Missing;
using sl_obs::bufr::Number;
using sl_obs::bufr::Text;

namespace {

using Subset = std::vector<Item>;
using sl_obs::bufr::Path;

// Descriptors are written without their leading zero (010004 as 10004) because a leading zero
// would make the C++ literal octal. An empty path puts the item outside any sounding level; the
// first number of a path is the index of the level it belongs to.
Item num(std::uint32_t d, double v, Path p = {}) { return Item{d, Number{v}, std::move(p)}; }
Item code(std::uint32_t d, std::uint64_t v, Path p = {}) { return Item{d, Code{v}, std::move(p)}; }
Item text(std::uint32_t d, std::string v) { return Item{d, Text{std::move(v)}, {}}; }
Item missing(std::uint32_t d, Path p = {}) { return Item{d, Missing{}, std::move(p)}; }

using obs_test::at;

// Takes the first list by value, so the caller's copy stays intact. Order matters: lookups use the
// first matching item, and a sensor height applies to a wind speed that follows it.
Subset joined(Subset a, const Subset& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Station 06260 at 52.1 N 5.18 E reporting at 2024-05-20 12:00.
Subset synop_identity() {
  // Holds no height on purpose, so that each surface case can choose its own station, barometer
  // and sensor heights. The numbers 6 and 260 are padded to two and three digits to give "06260".
  return {num(1001, 6),  num(1002, 260), num(4001, 2024), num(4002, 5),   num(4003, 20),
          num(4004, 12), num(4005, 0),   num(5001, 52.1), num(6001, 5.18)};
}

/// "variable value @elevation measurement", values to three decimals.
std::string summary(const TableRow& r) {
  namespace text = sl_nexrad::text;
  // Formatting keeps the sign of a negative zero, which is why the tables below expect "-0.000"
  // for some wind components and "0.000" for others.
  std::string s = r.variable + " " + text::fixed(r.value, 3) + " @" +
                  text::fixed(r.elevation_m, 2) + " " + std::string(r.measurement);
  // Surface rows have no pressure level and so no suffix. The pressure is rounded to whole pascals
  // here: a level at 22632.06 Pa prints as p=22632.
  if (r.level_pa) s += " p=" + text::fixed(*r.level_pa, 0);
  return s;
}

std::vector<std::string> summaries(const std::vector<TableRow>& rows) {
  std::vector<std::string> out;
  for (const TableRow& r : rows) out.push_back(summary(r));
  return out;
}

/// The counters that are not maps, by name, for readable comparisons.
std::map<std::string, std::uint64_t> counts(const Counters& c) {
  // A counter added to Counters has to be named here too, or a change in it goes unnoticed by the
  // comparisons that use this map.
  std::map<std::string, std::uint64_t> m = {
      {"subsets", c.subsets},
      {"subsets_synop", c.subsets_synop},
      {"subsets_ship", c.subsets_ship},
      {"subsets_temp", c.subsets_temp},
      {"subsets_unhandled_template", c.subsets_unhandled_template},
      {"subsets_without_time", c.subsets_without_time},
      {"subsets_without_position", c.subsets_without_position},
      {"subsets_without_identifier", c.subsets_without_identifier},
      {"values_out_of_range", c.values_out_of_range},
      {"values_dewpoint_above_temperature", c.values_dewpoint_above_temperature},
      {"values_wind_variable_direction", c.values_wind_variable_direction},
      {"winds_at_other_sensor_heights", c.winds_at_other_sensor_heights},
      {"pressures_reduced_only", c.pressures_reduced_only},
      {"sounding_levels", c.sounding_levels},
      {"sounding_levels_without_pressure", c.sounding_levels_without_pressure},
      {"sounding_levels_at_nominal_time", c.sounding_levels_at_nominal_time},
      {"sounding_heights_isa_stamped", c.sounding_heights_isa_stamped}};
  // Dropping the zeros lets a case list just the counters it expects to move, while a counter that
  // moves without being listed still makes the maps differ.
  std::erase_if(m, [](const auto& kv) { return kv.second == 0; });
  return m;
}

using Counts = std::map<std::string, std::uint64_t>;

// The two times lie five and six minutes after the 12:00 report and differ from each other, so a
// swap of published, received and valid time shows in the CSV lines.
RowProvenance payload_provenance() {
  RowProvenance p;
  p.revision = "0123456789ab";
  p.published_time = at(2024, 5, 20, 12, 5);
  p.received_time = at(2024, 5, 20, 12, 6);
  return p;
}

}  // namespace

// The two lookups differ when a descriptor occurs more than once. number_of stops at the first
// occurrence, so a missing 010004 gives nothing although 98000 follows; first_number passes over
// it and returns 98000. A code value is read as a number (3 becomes 3.0), while text never yields
// one.
TEST(BufrObsLookups, NumberOfAndFirstNumber) {
  Subset items = {missing(10004), num(10004, 98000), code(20011, 3), text(1015, "X")};
  EXPECT_EQ(number_of(items, 10004), std::nullopt);
  EXPECT_EQ(first_number(items, 10004), 98000.0);
  EXPECT_EQ(number_of(items, 20011), 3.0);
  EXPECT_EQ(first_number(items, 1015), std::nullopt);
  EXPECT_EQ(number_of(items, 1015), std::nullopt);
  EXPECT_EQ(number_of(items, 12101), std::nullopt);
}

// Kind is derived from the descriptors in the message header alone, so these messages need no
// subsets.
TEST(BufrObsKind, TopLevelDescriptorsDecide) {
  struct Case {
    std::vector<std::uint32_t> descriptors;
    Kind kind;
  };
  // The numbers around each family pin its limits: 307086 and 307089 are SYNOP but 307087 is not,
  // and 308013 and 309057 are the last accepted before 308014 and 309058. A bare 012101 or 010004
  // is enough for SYNOP, yet 012101 followed by 309052 is a TEMP, so the sounding template
  // outweighs the element. An unknown sequence such as 315009 stays unhandled even after 301150.
  const Case cases[] = {
      {{301150, 307080}, Kind::Synop},
      {{12101, 309052}, Kind::Temp},
      {{12101}, Kind::Synop},
      {{10004}, Kind::Synop},
      {{307087}, Kind::Unhandled},
      {{}, Kind::Unhandled},
      {{307079}, Kind::Synop},
      {{307086}, Kind::Synop},
      {{307089}, Kind::Synop},
      {{307096}, Kind::Synop},
      {{307097}, Kind::Unhandled},
      {{307100}, Kind::Unhandled},
      {{307101}, Kind::Synop},
      {{307103}, Kind::Synop},
      {{307104}, Kind::Unhandled},
      {{308009}, Kind::Ship},
      {{308013}, Kind::Ship},
      {{308014}, Kind::Unhandled},
      {{309050}, Kind::Temp},
      {{309057}, Kind::Temp},
      {{309058}, Kind::Unhandled},
      {{308004, 12101}, Kind::Synop},
      {{301150, 315009}, Kind::Unhandled},
  };
  for (const Case& c : cases) {
    Message m;
    m.descriptors = c.descriptors;
    // The label is the first descriptor of the failing case. The empty list needs its own branch,
    // since indexing it would be undefined.
    EXPECT_EQ(Kind::of(m), c.kind) << (c.descriptors.empty() ? 0 : c.descriptors[0]);
  }
  EXPECT_EQ(Kind(Kind::Synop).text(), "Synop");
  EXPECT_EQ(Kind(Kind::Ship).text(), "Ship");
  EXPECT_EQ(Kind(Kind::Temp).text(), "Temp");
  EXPECT_EQ(Kind(Kind::Unhandled).text(), "Unhandled");
}

// An identifier comes from the first scheme whose parts are usable: WIGOS needs all four of its
// items, and when one is missing the WMO numbers or the local text stand in for it.
TEST(BufrObsIdentity, Identifier) {
  struct Case {
    const char* name;
    Subset items;
    std::optional<std::string> id;
  };
  // Commas and double quotes become underscores, which keeps them out of the comma-separated
  // output, but spaces stay. WMO numbers are cut to whole numbers, held at zero from below and
  // padded without being shortened: -3 and 12.9 give "00" and "012", while 6 and 1000 give the six
  // characters "061000". In "first series missing" the leading missing 001125 rules out WIGOS
  // although a full series follows, so the local text "L" is used alone.
  const Case cases[] = {
      {"WIGOS", {num(1125, 0), num(1126, 20000), num(1127, 0), text(1128, "A,1")}, "0-20000-0-A_1"},
      {"WIGOS local missing, WMO numbers",
       {num(1125, 0), num(1126, 20000), num(1127, 0), missing(1128), num(1001, 3), num(1002, 5)},
       "03005"},
      {"first series missing",
       {missing(1125), num(1125, 0), num(1126, 1), num(1127, 0), text(1128, "L")},
       "L"},
      {"WMO", {num(1001, 6), num(1002, 260)}, "06260"},
      {"WMO wider than its field", {num(1001, 6), num(1002, 1000)}, "061000"},
      {"WMO fractions and negatives", {num(1001, -3), num(1002, 12.9)}, "00012"},
      {"ship", {text(1011, "AB,CD")}, "AB_CD"},
      {"ship text kept whole", {text(1011, " AB CD ")}, " AB CD "},
      {"local", {text(1128, "X,Y")}, "X_Y"},
      {"station-id guard", {text(1011, "A\"B")}, "A_B"},
      {"none", {num(4001, 2024), missing(1011)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(identifier(c.items), c.id) << c.name;
}

// The lambda maps positions in the vector to 004001 up to 004006, and an empty optional leaves the
// item out altogether. A short vector does the same for the trailing parts.
TEST(BufrObsIdentity, ReportTime) {
  auto time = [](std::vector<std::optional<double>> v) {
    Subset items;
    const std::uint32_t codes[] = {4001, 4002, 4003, 4004, 4005, 4006};
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i]) items.push_back(num(codes[i], *v[i]));
    return report_time(items);
  };
  using O = std::optional<double>;
  // Second 60 is pulled back to 59 instead of moving to the next minute or being refused. Minutes
  // and seconds default to zero when absent, independently of each other, but year, month, day and
  // hour have no default.
  EXPECT_EQ(time({2024, 5, 20, 12, 30, 60}), at(2024, 5, 20, 12, 30, 59));
  EXPECT_EQ(time({2024, 5, 20, 12}), at(2024, 5, 20, 12, 0, 0));
  EXPECT_EQ(time({2024, 5, 20, 12, O{}, 7}), at(2024, 5, 20, 12, 0, 7));
  // Fractions are cut off, not rounded: 2024.9 stays 2024 and hour 12.7 stays 12.
  EXPECT_EQ(time({2024.9, 5.5, 20.2, 12.7}), at(2024, 5, 20, 12));
  EXPECT_EQ(time({2024, 5, 20, 24}), std::nullopt);
  EXPECT_EQ(time({2024, 5, 20, 12, 60}), std::nullopt);
  EXPECT_EQ(time({2024, 13, 20, 12}), std::nullopt);
  // Each part is in its own range here, but April has 30 days, so the date has to be checked as a
  // whole.
  EXPECT_EQ(time({2024, 4, 31, 12}), std::nullopt);
  EXPECT_EQ(time({2024, 5, O{}, 12}), std::nullopt);
  // 276 is 256 + 20, so a day narrowed to one byte would pass as the 20th. The range must be
  // tested before the number is turned into a calendar day.
  EXPECT_EQ(time({2024, 5, 276, 12}), std::nullopt);
  EXPECT_EQ(time({4095, 5, 20, 12}), std::nullopt);  // past what an instant holds
  // A day that is present but missing has to behave like the absent day above.
  Subset missing_day = {num(4001, 2024), num(4002, 5), missing(4003), num(4004, 12)};
  EXPECT_EQ(report_time(missing_day), std::nullopt);
}

// Latitude is read from 005001 or 005002 and longitude from 006001 or 006002, and a missing item
// does not block the other descriptor. The limits are inclusive, -90 to 90 and -180 to 360, and a
// longitude is passed on as given, so 360 is not folded to 0. NaN must be refused as well,
// although it compares false with both limits.
TEST(BufrObsIdentity, Position) {
  struct Case {
    Subset items;
    std::optional<Position> at;
  };
  const Case cases[] = {
      {{missing(5001), num(5002, 45.5), num(6001, 10)}, Position{45.5, 10}},
      {{num(5001, 90), num(6001, 360)}, Position{90, 360}},
      {{num(5001, -90), num(6002, -180)}, Position{-90, -180}},
      {{num(5001, 0), num(6001, 360.01)}, std::nullopt},
      {{num(5001, -90.01), num(6001, 0)}, std::nullopt},
      {{num(5001, NAN), num(6001, 0)}, std::nullopt},
      {{num(6001, 0)}, std::nullopt},
      {{num(5001, 1)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(position(c.items), c.at);
}

// The arguments of push are told apart by their values 1, 2, 3 and 4, which come back in the CSV
// line as latitude, longitude, elevation and value.
TEST(BufrObsEmit, CountsEveryRowAndCarriesProvenance) {
  Counters counters;
  std::vector<TableRow> rows;
  RowProvenance prov = payload_provenance();
  Emit emit{prov, counters, rows};
  emit.push("06260", std::nullopt, at(2024, 5, 20, 12), "wind_u_m_s", 1, 2, 3, 4, 2.5, "w");
  emit.push("06260", 85000.0, at(2024, 5, 20, 12), "wind_u_m_s", 1, 2, 3, 4, 2.5, "w",
            at(2024, 5, 20, 12));
  // Removing the second row leaves its count at 2: the counter is raised when a row is pushed and
  // is not derived from the length of the list afterwards.
  rows.pop_back();
  EXPECT_EQ(counters.rows_by_variable, (CountMap{{"wind_u_m_s", 2}}));
  ASSERT_EQ(rows.size(), 1u);
  const TableRow& r = rows[0];
  EXPECT_EQ(r.source, "wis2");
  EXPECT_EQ(r.revision, "0123456789ab");
  EXPECT_EQ(r.published_time, prov.published_time);
  EXPECT_EQ(r.received_time, prov.received_time);
  EXPECT_EQ(r.nominal_time, std::nullopt);
  // Empty columns are kept, one for the absent pressure level after the elevation and one for the
  // absent nominal time after the measurement, so the column positions do not shift.
  EXPECT_EQ(r.csv_line(),
            "wis2,06260,1.00000,2.00000,3.0,,2024-05-20T12:00:00Z,wind_u_m_s,4,2.5,w,,"
            "2024-05-20T12:05:00Z,2024-05-20T12:06:00Z,0123456789ab");
}

// Covers which height a surface value is stamped with, which values are refused and which counter
// each refusal raises. Pressure uses the barometer height 007031 and falls back on the station
// height 007030; temperature, dew point and wind use the station height. A height of 9000 or -500
// is treated as absent.
TEST(BufrObsSurface, Rows) {
  struct Case {
    const char* name;
    // A ship needs no height items: its values are stamped at 0 m, and its temperatures carry the
    // platform names instead of the 2 m screen names.
    bool ship;
    Subset extra;  // after the identity
    // The order is part of the expectation: pressure, temperature, dew point, then the two wind
    // components.
    std::vector<std::string> rows;
    // A station pressure without a usable height counts under subsets_without_position, while a
    // temperature without one is dropped with no count. That is why the -500 case, which has no
    // pressure, expects no counter.
    Counts counts;
  };
  // Accepted ranges include their ends: pressure 45000 to 108000, temperature 170 to 340, dew
  // point 170 to 320, direction up to 360, speed up to 150. A dew point may exceed the temperature
  // by 0.05 but not 0.06, and it is compared even with a temperature that was itself refused, so
  // 150 and 200 raise two counters. Direction 0 with a speed above zero means variable; north is
  // 360. A speed uses the latest 007032 before it, or else 007033, and 11012 looks at 007033
  // alone: 12 m passes, 2 and 13 do not.
  const Case cases[] = {
      {"barometer height only",
       false,
       {num(7031, 120), num(10004, 98000), num(12101, 280)},
       {"surface_pressure_pa 98000.000 @120.00 station_pressure"},
       {}},
      {"no heights",
       false,
       {num(10004, 98000), num(12101, 280)},
       {},
       {{"subsets_without_position", 1}}},
      {"ship without heights",
       true,
       {num(10004, 98000), num(12101, 280), num(12103, 275), num(11001, 90), num(11002, 5)},
       {"surface_pressure_pa 98000.000 @0.00 station_pressure",
        "temperature_k 280.000 @0.00 platform_temperature",
        "dewpoint_k 275.000 @0.00 platform_dewpoint", "wind_u_m_s -5.000 @0.00 anemometer_wind_10m",
        "wind_v_m_s -0.000 @0.00 anemometer_wind_10m"},
       {}},
      {"station height 9000",
       false,
       {num(7030, 9000), num(10004, 98000), num(12101, 280)},
       {},
       {{"subsets_without_position", 1}}},
      {"station height -500", false, {num(7030, -500), num(12101, 280)}, {}, {}},
      {"barometer kept when the station height is invalid",
       false,
       {num(7030, 9000), num(7031, 10), num(10004, 98000), num(12101, 280)},
       {"surface_pressure_pa 98000.000 @10.00 station_pressure"},
       {}},
      {"missing first pressure",
       false,
       {num(7030, 10), missing(10004), num(10004, 98000)},
       {"surface_pressure_pa 98000.000 @10.00 station_pressure"},
       {}},
      {"station pressure wins over sea level",
       false,
       {num(7030, 10), num(10051, 101000), num(10004, 98000)},
       {"surface_pressure_pa 98000.000 @10.00 station_pressure"},
       {}},
      {"reduced only, implausible",
       false,
       {num(7030, 10), num(10051, 40000)},
       {},
       {{"pressures_reduced_only", 1}, {"values_out_of_range", 1}}},
      {"reduced only",
       false,
       {num(7030, 10), num(10051, 101000)},
       {"surface_pressure_pa 101000.000 @0.00 sea_level_pressure"},
       {{"pressures_reduced_only", 1}}},
      {"upper bounds",
       false,
       {num(7030, 10), num(10004, 108000), num(12101, 340), num(12103, 320), num(11001, 360),
        num(11002, 150)},
       {"surface_pressure_pa 108000.000 @10.00 station_pressure",
        "temperature_k 340.000 @10.00 screen_temperature_2m",
        "dewpoint_k 320.000 @10.00 screen_dewpoint_2m",
        "wind_u_m_s 0.000 @10.00 anemometer_wind_10m",
        "wind_v_m_s -150.000 @10.00 anemometer_wind_10m"},
       {}},
      {"lower bounds",
       false,
       {num(7030, 10), num(10004, 45000), num(12101, 170), num(12103, 170)},
       {"surface_pressure_pa 45000.000 @10.00 station_pressure",
        "temperature_k 170.000 @10.00 screen_temperature_2m",
        "dewpoint_k 170.000 @10.00 screen_dewpoint_2m"},
       {}},
      {"out of range",
       false,
       {num(7030, 10), num(10004, 44999), num(12101, 340.01), num(12103, 169), num(11001, 361),
        num(11002, 3)},
       {},
       {{"values_out_of_range", 4}}},
      {"implausible temperature, dew point above it",
       false,
       {num(7030, 10), num(12101, 150), num(12103, 200)},
       {},
       {{"values_out_of_range", 1}, {"values_dewpoint_above_temperature", 1}}},
      {"dew point 0.05 above",
       false,
       {num(7030, 10), num(12101, 280.00), num(12103, 280.05)},
       {"temperature_k 280.000 @10.00 screen_temperature_2m",
        "dewpoint_k 280.050 @10.00 screen_dewpoint_2m"},
       {}},
      {"dew point 0.06 above",
       false,
       {num(7030, 10), num(12101, 280.00), num(12103, 280.06)},
       {"temperature_k 280.000 @10.00 screen_temperature_2m"},
       {{"values_dewpoint_above_temperature", 1}}},
      {"2 m elements",
       false,
       {num(7030, 10), num(12104, 281), num(12106, 279)},
       {"temperature_k 281.000 @10.00 screen_temperature_2m",
        "dewpoint_k 279.000 @10.00 screen_dewpoint_2m"},
       {}},
      {"calm",
       false,
       {num(7030, 10), num(11001, 0), num(11002, 0)},
       {"wind_u_m_s -0.000 @10.00 anemometer_wind_10m",
        "wind_v_m_s -0.000 @10.00 anemometer_wind_10m"},
       {}},
      {"variable direction",
       false,
       {num(7030, 10), num(11001, 0), num(11002, 0.1)},
       {},
       {{"values_wind_variable_direction", 1}}},
      {"no direction", false, {num(7030, 10), missing(11001), num(11002, 4)}, {}, {}},
      {"sensor 10 m before the speed, 2 m after",
       false,
       {num(7030, 10), num(7032, 10), num(11001, 270), num(11002, 4), num(7032, 2)},
       {"wind_u_m_s 4.000 @10.00 anemometer_wind_10m",
        "wind_v_m_s 0.000 @10.00 anemometer_wind_10m"},
       {}},
      {"sensor 2 m before the speed",
       false,
       {num(7030, 10), num(7032, 2), num(11001, 270), num(11002, 4)},
       {},
       {{"winds_at_other_sensor_heights", 1}}},
      {"latest sensor height missing: 007033",
       false,
       {num(7030, 10), num(7032, 2), missing(7032), num(7033, 12), num(11001, 270), num(11002, 4)},
       {"wind_u_m_s 4.000 @10.00 anemometer_wind_10m",
        "wind_v_m_s 0.000 @10.00 anemometer_wind_10m"},
       {}},
      {"10 m speed ignores 007032",
       false,
       {num(7030, 10), num(7032, 10), num(7033, 13), num(11011, 270), num(11012, 4)},
       {},
       {{"winds_at_other_sensor_heights", 1}}},
      {"10 m speed without 007033",
       false,
       {num(7030, 10), num(7032, 2), num(11011, 180), num(11012, 4)},
       {"wind_u_m_s -0.000 @10.00 anemometer_wind_10m",
        "wind_v_m_s 4.000 @10.00 anemometer_wind_10m"},
       {}},
  };
  for (const Case& c : cases) {
    Counters counters;
    std::vector<TableRow> rows;
    // The identity goes first and the case's items after it, so a sensor height inside the extra
    // items keeps its place relative to the wind speed.
    surface_rows(joined(synop_identity(), c.extra), c.ship, payload_provenance(), counters, rows);
    EXPECT_EQ(summaries(rows), c.rows) << c.name;
    EXPECT_EQ(counts(counters), c.counts) << c.name;
    // Nothing removes rows after they are pushed here, so the counts per variable have to add up
    // to the length of the list.
    std::uint64_t counted = 0;
    for (const auto& [variable, n] : counters.rows_by_variable) counted += n;
    EXPECT_EQ(counted, rows.size()) << c.name;
    // Nominal time and pressure level belong to soundings and must stay empty on surface rows.
    for (const TableRow& r : rows) {
      EXPECT_EQ(r.station_id, "06260") << c.name;
      EXPECT_EQ(r.valid_time, at(2024, 5, 20, 12)) << c.name;
      EXPECT_EQ(r.latitude_deg, 52.1) << c.name;
      EXPECT_EQ(r.nominal_time, std::nullopt) << c.name;
      EXPECT_EQ(r.level_pa, std::nullopt) << c.name;
    }
  }
}

// A failed identity yields no rows and raises a single counter, even when more than one part is
// absent.
TEST(BufrObsSurface, IdentityFailuresEndTheSubset) {
  struct Case {
    Subset items;
    Counts counts;
  };
  Subset no_time = {num(1001, 6), num(1002, 260), num(5001, 1), num(6001, 1), num(10004, 98000)};
  // Identifier and time are complete here, so that the absent coordinates are what stops the
  // subset.
  Subset no_position = {num(1001, 6), num(1002, 260), num(4001, 2024),
                        num(4002, 5), num(4003, 20),  num(4004, 12)};
  // Lacks a position as well as an identifier, yet only the identifier is counted: it is checked
  // before the position, and the first failure ends the subset.
  Subset no_id = {num(4001, 2024), num(4002, 5), num(4003, 20), num(4004, 12)};
  const Case cases[] = {{no_time, {{"subsets_without_time", 1}}},
                        {no_position, {{"subsets_without_position", 1}}},
                        {no_id, {{"subsets_without_identifier", 1}}}};
  for (const Case& c : cases) {
    Counters counters;
    std::vector<TableRow> rows;
    surface_rows(c.items, false, payload_provenance(), counters, rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(counts(counters), c.counts);
  }
}

namespace {

/// Station 94461 at 25.0341 S 128.301 E, 598 m, launched 2016-02-18 23:17:44.
Subset temp_identity(double station_height = 598) {
  // The items have empty paths and so apply to the whole sounding. The station height is a
  // parameter because the pressure row of the surface level is stamped with it, while the other
  // rows of a level use the level's own height.
  return {num(1001, 94),
          num(1002, 461),
          num(4001, 2016),
          num(4002, 2),
          num(4003, 18),
          num(4004, 23),
          num(4005, 17),
          num(4006, 44),
          num(5001, -25.0341),
          num(6001, 128.301),
          num(7030, station_height)};
}

// The report time including its seconds. Level offsets are added to this, not to the rounded
// nominal hour.
Instant launch() { return at(2016, 2, 18, 23, 17, 44); }

}  // namespace

// Items are grouped by the first number of their path, so {0, 3} belongs to level 0, and the
// groups come out in index order although level 1 is listed first here. The leading 012101 has no
// path and joins no level.
TEST(BufrObsSounding, LevelsOf) {
  Subset items = {num(12101, 1),         num(7004, 90000, {1}),  code(8042, 0, {1}),
                  num(12101, 250, {1}),  num(7009, 500, {0, 3}), num(4086, 3, {0}),
                  num(7004, 80000, {2}), num(12101, 240, {2}),   num(1081, 5, {3}),
                  num(7004, 85000, {3}), num(4086, 9, {3})};
  auto levels = levels_of(items);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].index, 0u);
  EXPECT_EQ(levels[0].items.size(), 2u);
  EXPECT_EQ(levels[1].index, 1u);
  EXPECT_EQ(levels[1].items.size(), 3u);
  // The index is the one from the path, not the position in the result, so leaving out level 2
  // does not renumber level 3.
  EXPECT_EQ(levels[2].index, 3u);  // index 2 has neither 008042 nor 004086
  // Three items carry index 3, but 001081 is not kept among the level's items.
  EXPECT_EQ(levels[2].items.size(), 2u);
}

// Covers how a level gets its height, its place and its time, and when the surface level gives a
// pressure row. Only groups holding 008042 or 004086 count as levels, and a level without 007004
// is counted but gives no rows.
TEST(BufrObsSounding, Rows) {
  struct Case {
    const char* name;
    double station_height;
    // Added after the identity items; the number in each path tells the levels apart.
    Subset levels;
    std::vector<std::string> rows;
    // Some refusals are silent: a surface pressure that is out of range, or whose station height
    // is unusable, gives no row and no count, while the level itself is still counted.
    Counts counts;
  };
  // Without 010009 the height is computed from the pressure in the standard atmosphere and
  // counted: 101325 Pa gives 0 m and 22632.06 Pa gives 11000 m, where the formula changes, so
  // 10000 Pa tests the upper part. A latitude displacement is added to the launch latitude:
  // -25.0341 - 65.5 = -90.5341 lies past the pole, so the level is refused. The bit 131072 in
  // 008042 marks the surface, whatever other bits are set, and may come as a whole number but not
  // as 131072.5.
  const Case cases[] = {
      {"levels without time offsets",
       598,
       {num(7004, 90000, {0}), code(8042, 0, {0}), num(10009, 1000, {0}), num(12101, 290, {0}),
        num(7004, 80000, {1}), code(8042, 0, {1}), num(10009, 2000, {1}), num(12103, 270, {1})},
       {"temperature_k 290.000 @1000.00 sonde_level p=90000",
        "dewpoint_k 270.000 @2000.00 sonde_level p=80000"},
       {{"sounding_levels", 2}, {"sounding_levels_at_nominal_time", 2}}},
      {"no pressure",
       598,
       {num(7009, 500, {0}), num(4086, 3, {0}), num(12101, 290, {0})},
       {},
       {{"sounding_levels", 1}, {"sounding_levels_without_pressure", 1}}},
      {"not a level", 598, {num(7004, 90000, {0}), num(12101, 290, {0})}, {}, {}},
      {"standard atmosphere heights",
       598,
       {num(7004, 101325, {0}), num(4086, 0, {0}), num(12101, 290, {0}), num(7004, 85000, {1}),
        num(4086, 0, {1}), num(12101, 280, {1}), num(7004, 50000, {2}), num(4086, 0, {2}),
        num(12101, 250, {2}), num(7004, 22632.06, {3}), num(4086, 0, {3}), num(12101, 220, {3}),
        num(7004, 10000, {4}), num(4086, 0, {4}), num(12101, 210, {4})},
       {"temperature_k 290.000 @0.00 sonde_level p=101325",
        "temperature_k 280.000 @1457.30 sonde_level p=85000",
        "temperature_k 250.000 @5574.44 sonde_level p=50000",
        "temperature_k 220.000 @11000.00 sonde_level p=22632",
        "temperature_k 210.000 @16179.72 sonde_level p=10000"},
       {{"sounding_levels", 5}, {"sounding_heights_isa_stamped", 5}}},
      {"drift past the pole",
       598,
       {num(7004, 90000, {0}), num(4086, 0, {0}), num(5015, -65.5, {0}), num(12101, 290, {0})},
       {},
       {{"sounding_levels", 1}, {"values_out_of_range", 1}}},
      {"surface level",
       598,
       {num(7004, 94360, {0}), num(4086, 0, {0}), code(8042, 131072 | 16384, {0}),
        num(10009, 599, {0}), num(12101, 298.05, {0}), num(12103, 282.01, {0}),
        num(11001, 137, {0}), num(11002, 8.2, {0})},
       {"surface_pressure_pa 94360.000 @598.00 station_pressure",
        "temperature_k 298.050 @599.00 sonde_level p=94360",
        "dewpoint_k 282.010 @599.00 sonde_level p=94360",
        "wind_u_m_s -5.592 @599.00 sonde_level p=94360",
        "wind_v_m_s 5.997 @599.00 sonde_level p=94360"},
       {{"sounding_levels", 1}}},
      {"surface level as a whole number",
       598,
       {num(7004, 94360, {0}), num(4086, 0, {0}), num(8042, 131072, {0}), num(10009, 599, {0})},
       {"surface_pressure_pa 94360.000 @598.00 station_pressure"},
       {{"sounding_levels", 1}}},
      {"surface flag not whole",
       598,
       {num(7004, 94360, {0}), num(4086, 0, {0}), num(8042, 131072.5, {0}), num(10009, 599, {0})},
       {},
       {{"sounding_levels", 1}}},
      {"surface level, station height 9000",
       9000,
       {num(7004, 94360, {0}), num(4086, 0, {0}), code(8042, 131072, {0}), num(10009, 599, {0}),
        num(12101, 298.05, {0})},
       {"temperature_k 298.050 @599.00 sonde_level p=94360"},
       {{"sounding_levels", 1}}},
      {"surface level below 45000 Pa",
       598,
       {num(7004, 44999, {0}), num(4086, 0, {0}), code(8042, 131072, {0}), num(10009, 599, {0})},
       {},
       {{"sounding_levels", 1}}},
      {"level screens",
       598,
       {num(7004, 50000, {0}), num(4086, 0, {0}), num(10009, 5500, {0}), num(12101, 169, {0}),
        num(12103, 200, {0}), num(11001, 0, {0}), num(11002, 3, {0}), num(7004, 40000, {1}),
        num(4086, 0, {1}), num(10009, 7000, {1}), num(11001, 90, {1}), num(11002, 151, {1})},
       {},
       {{"sounding_levels", 2},
        {"values_out_of_range", 2},
        {"values_dewpoint_above_temperature", 1},
        {"values_wind_variable_direction", 1}}},
  };
  for (const Case& c : cases) {
    Counters counters;
    std::vector<TableRow> rows;
    sounding_rows(joined(temp_identity(c.station_height), c.levels), payload_provenance(), counters,
                  rows);
    EXPECT_EQ(summaries(rows), c.rows) << c.name;
    EXPECT_EQ(counts(counters), c.counts) << c.name;
    // Offsets in these cases are zero or absent and no longitude displacement is given, so the
    // rows keep the launch time and launch longitude. The nominal time is 23:17:44 rounded to
    // 23:00.
    for (const TableRow& r : rows) {
      EXPECT_EQ(r.station_id, "94461") << c.name;
      EXPECT_EQ(r.nominal_time, at(2016, 2, 18, 23)) << c.name;
      EXPECT_EQ(r.valid_time, launch()) << c.name;
      EXPECT_EQ(r.longitude_deg, 128.301) << c.name;
    }
  }
}

// An offset is used from 0 to 36000 s, both ends included. Outside that range, or when missing,
// the level falls back on the launch time and is counted as being at the nominal time.
TEST(BufrObsSounding, LevelTimes) {
  struct Case {
    std::optional<double> dt;
    Instant valid;
    std::uint64_t at_nominal;
  };
  // Fractions are rounded to the nearest second with halves going up: 0.5 gives 1 and 2.5 gives 3,
  // where rounding to even would give 0 and 2. The upper limit applies before rounding, so 36000.5
  // is refused.
  const Case cases[] = {
      {36000, launch() + std::chrono::seconds(36000), 0},
      {36000.5, launch(), 1},
      {-1, launch(), 1},
      {0.5, launch() + std::chrono::seconds(1), 0},
      {2.5, launch() + std::chrono::seconds(3), 0},
      {std::nullopt, launch(), 1},
  };
  for (const Case& c : cases) {
    Subset items = temp_identity();
    items.push_back(num(7004, 90000, {0}));
    // A missing 004086 is still pushed as an item because its presence alone marks the group as a
    // level. There is no 008042 here, so leaving it out would give no row at all.
    items.push_back(c.dt ? num(4086, *c.dt, {0}) : missing(4086, {0}));
    items.push_back(num(10009, 1000, {0}));
    items.push_back(num(12101, 280, {0}));
    Counters counters;
    std::vector<TableRow> rows;
    sounding_rows(items, payload_provenance(), counters, rows);
    // Stops the test before rows[0] would be read from an empty list.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].valid_time, c.valid) << c.dt.value_or(-99);
    EXPECT_EQ(counters.sounding_levels_at_nominal_time, c.at_nominal);
  }
}

// The nominal time is the report time rounded to the nearest hour, with the half hour going up:
// 11:29:59 gives 11:00 and 11:30:00 gives 12:00. The last case carries through day, month and year
// at once.
TEST(BufrObsSounding, NominalHour) {
  struct Case {
    Instant report;
    Instant nominal;
  };
  const Case cases[] = {
      {at(2024, 5, 20, 11, 29, 59), at(2024, 5, 20, 11)},
      {at(2024, 5, 20, 11, 30, 0), at(2024, 5, 20, 12)},
      {at(2023, 12, 31, 23, 45, 0), at(2024, 1, 1, 0)},
  };
  for (const Case& c : cases) {
    // Splits the instant into its calendar day and the time since midnight, because the items need
    // the six parts as separate numbers.
    auto days = std::chrono::floor<std::chrono::days>(c.report);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss hms{c.report - days};
    // There is no height and no time offset: the level height then comes from the pressure, and
    // 008042 makes the group a level.
    Subset items = {num(1001, 1),
                    num(1002, 2),
                    num(4001, int(ymd.year())),
                    num(4002, unsigned(ymd.month())),
                    num(4003, unsigned(ymd.day())),
                    num(4004, hms.hours().count()),
                    num(4005, hms.minutes().count()),
                    num(4006, double(hms.seconds().count())),
                    num(5001, 0),
                    num(6001, 0),
                    num(7004, 90000, {0}),
                    code(8042, 0, {0}),
                    num(12101, 280, {0})};
    Counters counters;
    std::vector<TableRow> rows;
    sounding_rows(items, payload_provenance(), counters, rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].nominal_time, c.nominal);
  }
}

// Counting a subset does not depend on whether it gives rows. Unhandled subsets are counted under
// a key made of the message's descriptors joined by commas, and their content is not examined, so
// no identifier failure is added for them.
TEST(BufrObsRowsOf, CountsSubsetsByKind) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    std::size_t subsets;
    Counts counts;
    CountMap templates;
  };
  // The key counts subsets, not messages, so a message with zero subsets leaves no entry even when
  // its template is unhandled. An empty descriptor list still gets an entry, under the empty key.
  const Case cases[] = {
      {"synop",
       {307080},
       3,
       {{"subsets", 3}, {"subsets_synop", 3}, {"subsets_without_identifier", 3}},
       {}},
      {"unhandled",
       {301150, 315009},
       2,
       {{"subsets", 2}, {"subsets_unhandled_template", 2}},
       {{"301150,315009", 2}}},
      {"temp without identifiers",
       {309052},
       4,
       {{"subsets", 4}, {"subsets_temp", 4}, {"subsets_without_identifier", 4}},
       {}},
      {"zero subsets", {301150}, 0, {}, {}},
      {"no descriptors", {}, 1, {{"subsets", 1}, {"subsets_unhandled_template", 1}}, {{"", 1}}},
  };
  for (const Case& c : cases) {
    Message m;
    m.descriptors = c.descriptors;
    // A lone year has no identifier, so the handled kinds stop at the first identity check. The
    // hour and position it also lacks are therefore not counted.
    m.subsets.assign(c.subsets, Subset{num(4001, 2024)});
    Counters counters;
    auto rows = rows_of(m, payload_provenance(), counters);
    EXPECT_TRUE(rows.empty()) << c.name;
    EXPECT_EQ(counts(counters), c.counts) << c.name;
    EXPECT_EQ(counters.unhandled_templates, c.templates) << c.name;
  }
  // One record passed to two calls accumulates, giving 1 + 4 = 5 subsets; rows_of must not reset
  // what it is handed.
  Counters run;
  Message ship;
  ship.descriptors = {308009};
  ship.subsets.assign(1, Subset{});
  rows_of(ship, payload_provenance(), run);
  ship.subsets.assign(4, Subset{});
  rows_of(ship, payload_provenance(), run);
  EXPECT_EQ(run.subsets_ship, 5u);
  EXPECT_EQ(run.subsets, 5u);
}

TEST(BufrObsRowsOf, EncodedSynopAndShip) {
  // A SYNOP of bare elements (kind by its 010004 and 012101) in two subsets,
  // written by the test encoder and decoded back.
  sl_testing::bufr::MessagePlan plan;
  // Two subsets make it visible that the second starts afresh with its own station.
  plan.subsets = 2;
  // The encoded values carry no descriptors of their own, so the writes below must follow this
  // order exactly, with 007032 ahead of the wind speed it applies to.
  plan.descriptors = {1001, 1002, 4001,  4002,  4003,  4004, 4005,  5001,
                      6001, 7030, 10004, 12101, 12103, 7032, 11001, 11002};
  sl_testing::bufr::BitWriter w;
  for (double station : {260.0, 261.0}) {
    w.element(1001, 6).element(1002, station).element(4001, 2024).element(4002, 5);
    w.element(4003, 20).element(4004, 12).element(4005, 0).element(5001, 52.1);
    w.element(6001, 5.18).element(7030, 1.9).element(10004, 101320).element(12101, 288.15);
    w.element(12103, 280.25).element(7032, 10).element(11001, 225).element(11002, 5.5);
  }
  auto decoded = sl_obs::bufr::decode_all(sl_testing::bufr::encode(plan, w), "lab");
  ASSERT_TRUE(decoded) << decoded.error().message;
  Counters counters;
  auto rows = rows_of((*decoded)[0], payload_provenance(), counters);
  // Five rows for each of the two subsets: pressure, temperature, dew point and two wind
  // components. The checks below rely on this, with rows[5] as the first row of the second
  // station.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(counters.subsets_synop, 2u);
  EXPECT_EQ(rows[0].csv_line(),
            "wis2,06260,52.10000,5.18000,1.9,,2024-05-20T12:00:00Z,surface_pressure_pa,101320,100,"
            "station_pressure,,2024-05-20T12:05:00Z,2024-05-20T12:06:00Z,0123456789ab");
  EXPECT_EQ(summary(rows[1]), "temperature_k 288.150 @1.90 screen_temperature_2m");
  EXPECT_EQ(summary(rows[2]), "dewpoint_k 280.250 @1.90 screen_dewpoint_2m");
  // Wind from 225 degrees at 5.5 m/s blows towards the north-east, so both components are
  // positive: 5.5 times 0.7071 is 3.889.
  EXPECT_EQ(summary(rows[3]), "wind_u_m_s 3.889 @1.90 anemometer_wind_10m");
  EXPECT_EQ(summary(rows[4]), "wind_v_m_s 3.889 @1.90 anemometer_wind_10m");
  EXPECT_EQ(rows[5].station_id, "06261");
  EXPECT_EQ(counters.rows_by_variable, (CountMap{{"dewpoint_k", 2},
                                                 {"surface_pressure_pa", 2},
                                                 {"temperature_k", 2},
                                                 {"wind_u_m_s", 2},
                                                 {"wind_v_m_s", 2}}));
}

// A message converted range by range, the ranges in turn, gives the rows
// and counts of rows_of over the whole message, whatever the range size.
TEST(BufrObsRowsOf, RangesInTurnGiveTheWholeMessage) {
  // A SYNOP, a sounding and an unhandled message are used because each kind takes its own way
  // through the conversion and raises different counters.
  auto synop = sl_obs::bufr::decode_all(
      sl_testing::bufr::synop_message({1, 2, 3, 4, 5, 6, 7}, 2024, 5, 20, 12, 0), "lab");
  auto temp = sl_obs::bufr::decode_all(
      sl_testing::slurp(sl_testing::sample("bufr/IUSK73_AMMC_182300.bufr")), "AMMC/IUSK73");
  ASSERT_TRUE(synop && temp);
  Message unhandled;
  unhandled.descriptors = {301150, 315009};
  unhandled.subsets.assign(5, Subset{num(4001, 2024)});
  // Pointers let one loop run over all three without copying the decoded messages.
  for (const Message* m : {&(*synop)[0], &(*temp)[0], &unhandled}) {
    Counters whole;
    std::vector<std::string> want;
    for (const TableRow& row : rows_of(*m, payload_provenance(), whole)) {
      want.push_back(row.csv_line());
    }
    // Size 1 splits at each subset, and 100 covers a small message in a single range that ends far
    // past its last subset.
    for (std::size_t range : {1, 2, 3, 100}) {
      Counters counters;
      std::vector<TableRow> rows;
      // Running on to two past the last subset makes some ranges start beyond the end, and these
      // must add nothing. With 5 subsets and ranges of 2 the starts are 0, 2, 4 and 6: the third
      // range overruns the end and the fourth is empty.
      for (std::size_t first = 0; first < m->subsets.size() + 2; first += range) {
        append_rows(*m, first, first + range, payload_provenance(), counters, rows);
      }
      std::vector<std::string> got;
      for (const TableRow& row : rows) got.push_back(row.csv_line());
      EXPECT_EQ(got, want) << m->subsets.size() << " subsets, ranges of " << range;
      // Compares the full records, maps included, so a subset counted twice where two ranges meet
      // would show.
      EXPECT_EQ(counters, whole) << m->subsets.size() << " subsets, ranges of " << range;
    }
  }
}

// Counters kept apart for parts of a run add up to those of the whole run:
// every count field by field, the maps key by key.
TEST(BufrObsCounters, AddSumsEveryCountAndMergesTheMaps) {
  // Pointers to members let the same loop set and check each counter. A new counter belongs in
  // this list as well as in add and in counts.
  std::uint64_t Counters::*const fields[] = {&Counters::subsets,
                                             &Counters::subsets_synop,
                                             &Counters::subsets_ship,
                                             &Counters::subsets_temp,
                                             &Counters::subsets_unhandled_template,
                                             &Counters::subsets_without_time,
                                             &Counters::subsets_without_position,
                                             &Counters::subsets_without_identifier,
                                             &Counters::values_out_of_range,
                                             &Counters::values_dewpoint_above_temperature,
                                             &Counters::values_wind_variable_direction,
                                             &Counters::winds_at_other_sensor_heights,
                                             &Counters::pressures_reduced_only,
                                             &Counters::sounding_levels,
                                             &Counters::sounding_levels_without_pressure,
                                             &Counters::sounding_levels_at_nominal_time,
                                             &Counters::sounding_heights_isa_stamped};
  Counters a, b;
  std::uint64_t k = 1;
  for (auto field : fields) {
    // Each field gets a different number, so a sum that went into the wrong field shows. The third
    // field, for instance, holds 3 and 300 and must end at 303, which is 101 times 3.
    a.*field = k;
    b.*field = 100 * k;
    ++k;
  }
  // Since k starts at 1 no field is zero and none is dropped by counts. A field listed above but
  // not named in counts makes the sizes differ.
  ASSERT_EQ(counts(a).size(), std::size(fields));  // the table names every count
  // The keys cover the three ways of merging: one in the target alone, one in both (2 + 3 = 5) and
  // one in the added record alone. The template map starts empty in the target.
  a.rows_by_variable = {{"dewpoint_k", 1}, {"temperature_k", 2}};
  b.rows_by_variable = {{"temperature_k", 3}, {"wind_u_m_s", 4}};
  b.unhandled_templates = {{"301150,315009", 5}};
  add(a, b);
  k = 1;
  for (auto field : fields) EXPECT_EQ(a.*field, 101 * k++);
  EXPECT_EQ(a.rows_by_variable,
            (CountMap{{"dewpoint_k", 1}, {"temperature_k", 5}, {"wind_u_m_s", 4}}));
  EXPECT_EQ(a.unhandled_templates, (CountMap{{"301150,315009", 5}}));

  // Real conversions: a TEMP and an unhandled message counted apart, then
  // added, give the counters of both counted in one record.
  auto temp = sl_obs::bufr::decode_all(
      sl_testing::slurp(sl_testing::sample("bufr/IUSK73_AMMC_182300.bufr")), "AMMC/IUSK73");
  ASSERT_TRUE(temp) << temp.error().message;
  Message unhandled;
  unhandled.descriptors = {301150, 315009};
  unhandled.subsets.assign(2, Subset{num(4001, 2024)});
  // The first record sees both messages, the other two one each, as if the work had been divided
  // between them.
  Counters whole, first, second;
  rows_of((*temp)[0], payload_provenance(), whole);
  rows_of(unhandled, payload_provenance(), whole);
  rows_of((*temp)[0], payload_provenance(), first);
  rows_of(unhandled, payload_provenance(), second);
  add(first, second);
  EXPECT_EQ(first, whole);
}

// Runs a real sounding from its bytes to its rows, which ties together the decoder's level paths
// and the rules tested above on lists made by hand.
TEST(BufrObsRealFiles, EditionFourTemp) {
  auto decoded = sl_obs::bufr::decode_all(
      sl_testing::slurp(sl_testing::sample("bufr/IUSK73_AMMC_182300.bufr")), "AMMC/IUSK73");
  ASSERT_TRUE(decoded) << decoded.error().message;
  Counters counters;
  auto rows = rows_of((*decoded)[0], payload_provenance(), counters);
  EXPECT_EQ(counters.subsets_temp, 1u);
  EXPECT_EQ(counters.sounding_levels, 127u);
  EXPECT_EQ(counters.sounding_levels_without_pressure, 0u);
  // Zero here and in the next check means that all levels brought their own height and a usable
  // time offset, so neither fallback was needed.
  EXPECT_EQ(counters.sounding_heights_isa_stamped, 0u);
  EXPECT_EQ(counters.sounding_levels_at_nominal_time, 0u);
  // Far fewer rows than four per level, because missing values give none. Stopping here on a wrong
  // count protects the indexed reads below.
  ASSERT_EQ(rows.size(), 255u);
  std::uint64_t counted = 0;
  for (const auto& [variable, n] : counters.rows_by_variable) counted += n;
  EXPECT_EQ(counted, rows.size());
  // Level 0 (1000 hPa, below the ground) has only missing values; level 1
  // is the surface: 943.6 hPa at 599 gpm, 298.05 K, dew point 282.01 K,
  // wind 137 degrees at 8.2 m/s, launched 2016-02-18 23:17:44.
  EXPECT_EQ(rows[0].csv_line(),
            "wis2,94461,-25.03410,128.30100,598.0,,2016-02-18T23:17:44Z,surface_pressure_pa,"
            "94360,100,station_pressure,2016-02-18T23:00:00Z,2024-05-20T12:05:00Z,"
            "2024-05-20T12:06:00Z,0123456789ab");
  EXPECT_EQ(summary(rows[1]), "temperature_k 298.050 @599.00 sonde_level p=94360");
  EXPECT_EQ(summary(rows[2]), "dewpoint_k 282.010 @599.00 sonde_level p=94360");
  EXPECT_EQ(summary(rows[3]), "wind_u_m_s -5.592 @599.00 sonde_level p=94360");
  EXPECT_EQ(summary(rows[4]), "wind_v_m_s 5.997 @599.00 sonde_level p=94360");
  // The level's own longitude displacement is added to the launch longitude, while the pressure
  // row before it stays at the station. The comparison is exact, so the expected value is written
  // as the same sum instead of a rounded decimal.
  EXPECT_EQ(rows[1].longitude_deg, 128.301 - 0.00001);
  // The next level, 2 s after launch: 942.3 hPa, 611 gpm, 297.2 K.
  EXPECT_EQ(summary(rows[5]), "temperature_k 297.200 @611.00 sonde_level p=94230");
  EXPECT_EQ(rows[5].valid_time, at(2016, 2, 18, 23, 17, 46));
}

// When a message cannot be decoded to its end, decode_with_partial returns an error that still
// carries the items read up to that point. These subsets must convert like complete ones as long
// as their identity was reached.
TEST(BufrObsRealFiles, SurfaceReportsDecodedBeforeTheirRefusals) {
  // The compressed SYNOP bulletin of the Czech service: every subset holds
  // its identity, pressure, temperature and 10 m wind before the refusal.
  auto okpr = sl_obs::bufr::decode_with_partial(
      sl_testing::slurp(sl_testing::sample("bufr/ISMD01_OKPR.bufr")), "OKPR");
  ASSERT_FALSE(okpr);
  Counters counters;
  std::vector<TableRow> rows;
  // The subsets of an error go straight to surface_rows, so the caller states with the flag that
  // this is not a ship. Counters and rows build up over all of them.
  for (const auto& subset : okpr.error().subsets)
    surface_rows(subset, false, payload_provenance(), counters, rows);
  // Guards the five indexed reads below without fixing the total number of rows.
  ASSERT_GE(rows.size(), 5u);
  // Station 11423 (Primda), 742.2 m, barometer at 747.0 m, 2007-11-21 12:00.
  EXPECT_EQ(rows[0].csv_line(),
            "wis2,11423,49.66944,12.67778,747.0,,2007-11-21T12:00:00Z,surface_pressure_pa,92520,"
            "100,station_pressure,,2024-05-20T12:05:00Z,2024-05-20T12:06:00Z,0123456789ab");
  EXPECT_EQ(summary(rows[1]), "temperature_k 270.850 @742.20 screen_temperature_2m");
  EXPECT_EQ(summary(rows[2]), "dewpoint_k 270.450 @742.20 screen_dewpoint_2m");
  // The two components belong to a wind of 5 m/s from 110 degrees: -5 times the sine is -4.698 and
  // -5 times the cosine is 1.710.
  EXPECT_EQ(summary(rows[3]), "wind_u_m_s -4.698 @742.20 anemometer_wind_10m");
  EXPECT_EQ(summary(rows[4]), "wind_v_m_s 1.710 @742.20 anemometer_wind_10m");
  EXPECT_EQ(counters.rows_by_variable.at("surface_pressure_pa"), 7u);

  // The SHIP WYM9567 at 60.7 N 147.5 W: no station pressure, so the
  // sea-level pressure; its wind at 10 m. Its temperature is the old
  // 012004, which the conversion does not read.
  auto ship = sl_obs::bufr::decode_with_partial(
      sl_testing::slurp(sl_testing::sample("bufr/ship_9.bufr")), "ship");
  ASSERT_FALSE(ship);
  Counters ship_counters;
  std::vector<TableRow> ship_rows;
  // The flag is true here, so values are stamped at 0 m without any height item. at(0) throws if
  // the error carries no subset.
  surface_rows(ship.error().subsets.at(0), true, payload_provenance(), ship_counters, ship_rows);
  EXPECT_EQ(summaries(ship_rows),
            (std::vector<std::string>{"surface_pressure_pa 101020.000 @0.00 sea_level_pressure",
                                      "wind_u_m_s -4.330 @0.00 anemometer_wind_10m",
                                      "wind_v_m_s -2.500 @0.00 anemometer_wind_10m"}));
  EXPECT_EQ(ship_rows[0].station_id, "WYM9567");
  // The western longitude keeps its negative sign and is not moved into the range 0 to 360.
  EXPECT_EQ(ship_rows[0].longitude_deg, -147.5);
  EXPECT_EQ(ship_counters.pressures_reduced_only, 1u);

  // syno_1's first message is the classic SYNOP template 307005, which this
  // conversion does not handle; it is counted under its template key.
  auto syno = sl_obs::bufr::decode_with_partial(
      sl_testing::slurp(sl_testing::sample("bufr/syno_1.bufr")), "syno");
  // This message decodes fully, so it goes through rows_of, where its template decides, instead of
  // being handed to surface_rows directly.
  ASSERT_TRUE(syno);
  Counters syno_counters;
  EXPECT_TRUE(rows_of(*syno, payload_provenance(), syno_counters).empty());
  // The key lists the header descriptors in order and unexpanded, replication operators such as
  // 101049 included, each padded to six digits. The value 1 is its single subset.
  EXPECT_EQ(syno_counters.unhandled_templates,
            (CountMap{{"307005,013023,013013,222000,101049,031031,001031,001032,101049,"
                       "033007",
                       1}}));
}
