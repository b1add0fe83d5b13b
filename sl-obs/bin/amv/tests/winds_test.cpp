// Table-level screening, wind rows and thinning, as tables of vectors and
// candidates.

#include "winds.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace chr = std::chrono;
using sl_amv::Candidate;
using sl_amv::Counters;
using sl_sat::dmw::DmwVector;

namespace {

// This instant lies exactly on an hour edge, and the thinning cases rely on that: 100 ms less
// falls in the hour before, while 59 minutes more stays in the same hour.
const sl_nexrad::s3::Instant kNoon =
    sl_nexrad::s3::Instant(chr::sys_days(chr::year(2024) / 1 / 1)) + chr::hours(12);

// Position and time are fixed, so the table cases differ only in the four values that screening
// looks at.
DmwVector vec(double pressure, double speed, double direction, double zenith) {
  return DmwVector{10, 20, pressure, speed, direction, zenith, kNoon};
}

// Speed, direction, band and the source's details keep their defaults, since thinning reads none
// of them. The order also serves as the candidate's identity in the expected results.
Candidate cand(std::string satellite, double lat, double lon, double p, double zenith,
               std::uint64_t order, sl_nexrad::s3::Instant t = kNoon) {
  Candidate c;
  c.satellite = std::move(satellite);
  c.lat = lat;
  c.lon = lon;
  c.pressure_hpa = p;
  c.zenith = zenith;
  c.order = order;
  c.valid_time = t;
  return c;
}

// Keeps the list's sequence, so one comparison checks both which candidates survived and how they
// were sorted.
std::vector<std::uint64_t> orders(const std::vector<Candidate>& cs) {
  std::vector<std::uint64_t> out;
  for (const Candidate& c : cs) out.push_back(c.order);
  return out;
}

}  // namespace

TEST(Screening, EachVectorToItsCounterOrACandidate) {
  struct Case {
    DmwVector v;
    std::uint64_t Counters::*counter;  // null: a candidate
  };
  // Both ends of each range are accepted, so each limit appears once on the edge and once just
  // past it. The vector at 50 hPa with angle 70 breaks two rules and must be charged to the zenith
  // counter, because that test comes first. A NaN angle is not a rejection.
  const std::vector<Case> cases = {
      {vec(500, 10, 90, 68.0), nullptr},
      {vec(500, 10, 90, 68.0001), &Counters::zenith_rejected},
      {vec(50, 10, 90, 70), &Counters::zenith_rejected},
      {vec(500, 10, 90, NAN), nullptr},
      {vec(100, 10, 90, 1), nullptr},
      {vec(1050, 10, 90, 1), nullptr},
      {vec(99.99, 10, 90, 1), &Counters::pressure_out_of_range},
      {vec(1050.01, 10, 90, 1), &Counters::pressure_out_of_range},
      {vec(500, 0, 90, 1), nullptr},
      {vec(500, 150, 90, 1), nullptr},
      {vec(500, 150.5, 90, 1), &Counters::speed_out_of_range},
      {vec(500, 10, 0, 1), nullptr},
      {vec(500, 10, 360, 1), nullptr},
      {vec(500, 10, 360.5, 1), &Counters::direction_out_of_range},
      {vec(500, 10, -0.5, 1), &Counters::direction_out_of_range},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sl_sat::dmw::DmwGranule g;
    g.vectors = {cases[i].v};
    Counters counters;
    std::vector<Candidate> out;
    // Starting away from zero shows that the order is taken from the caller: a kept vector gets 7
    // and leaves 8 behind, a dropped one leaves 7.
    std::uint64_t order = 7;
    sl_amv::candidates_from_granule(g, {"G16", 14, "rev", kNoon, std::nullopt}, 68, order, out,
                                    counters);
    if (cases[i].counter == nullptr) {
      ASSERT_EQ(out.size(), 1u) << i;
      EXPECT_EQ(out[0].order, 7u);
      EXPECT_EQ(order, 8u);
      // A missing angle is stored as 90, a number that thinning can compare.
      EXPECT_EQ(out[0].zenith,
                std::isnan(cases[i].v.local_zenith_angle) ? 90.0 : cases[i].v.local_zenith_angle);
    } else {
      EXPECT_TRUE(out.empty()) << i;
      EXPECT_EQ(counters.*cases[i].counter, 1u) << i;
      EXPECT_EQ(order, 7u);
    }
    // The sum must be one: a vector ends as one candidate or in one counter, never in both and
    // never in two counters.
    const std::uint64_t dropped = counters.zenith_rejected + counters.pressure_out_of_range +
                                  counters.speed_out_of_range + counters.direction_out_of_range;
    EXPECT_EQ(dropped + out.size(), 1u) << i;
  }
}

TEST(Screening, OrdersCountOnAcrossGranules) {
  sl_sat::dmw::DmwGranule a, b;
  // The second vector, at angle 80, is over the limit of 68 and uses up no number. Granule a
  // therefore gives orders 0, 1 and 2, and granule b goes on with 3 and 4.
  a.vectors = {vec(500, 1, 1, 1), vec(500, 1, 1, 80), vec(500, 1, 1, 1), vec(500, 1, 1, 1)};
  b.vectors = {vec(500, 1, 1, 1), vec(500, 1, 1, 1)};
  Counters counters;
  std::vector<Candidate> out;
  std::uint64_t order = 0;
  sl_amv::candidates_from_granule(a, {"G16", 14, "ra", kNoon, std::nullopt}, 68, order, out,
                                  counters);
  sl_amv::candidates_from_granule(b, {"G18", 8, "rb", kNoon, kNoon}, 68, order, out, counters);
  EXPECT_EQ(orders(out), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // Index 3 is the first candidate of the second granule, so these checks show that a candidate
  // carries the details of its own source.
  EXPECT_EQ(out[3].satellite, "G18");
  EXPECT_EQ(out[3].revision, "rb");
  EXPECT_EQ(out[3].received_time, kNoon);
  EXPECT_FALSE(out[0].received_time.has_value());
}

TEST(WindRows, LayersHeightsAndComponents) {
  struct Case {
    double p;
    std::string layer;
    double error;
    double height;
  };
  // The layer edges belong to the layer above them in the air: 700 hPa is already mid and 400 hPa
  // already high, while 700.01 is still low.
  const std::vector<Case> cases = {
      {700, "mid_700_to_400hPa", 4, 3012.18},   {1000, "low_below_700hPa", 3, 110.88},
      {200, "high_above_400hPa", 5, 11784.05},  {400, "high_above_400hPa", 5, 7185.0},
      {700.01, "low_below_700hPa", 3, 3012.07},
  };
  for (const Case& c : cases) {
    const sl_amv::Layer layer = sl_amv::layer_of(c.p);
    EXPECT_EQ(layer.key, c.layer) << c.p;
    EXPECT_EQ(layer.error_m_s, c.error) << c.p;
    // The 400 hPa height is given only roughly, hence its tolerance of 5 m against 0.01 m for the
    // others.
    EXPECT_NEAR(sl_amv::standard_height_m(c.p * 100), c.height, c.p == 400 ? 5 : 0.01) << c.p;
  }
  // These two pressures fall on either side of the switch between the height formulas. The results
  // differ by less than 2 cm, so there is no jump near 11 km.
  EXPECT_NEAR(sl_amv::standard_height_m(22632.06), 10999.9995, 1e-4);
  EXPECT_NEAR(sl_amv::standard_height_m(22632.0), 11000.0168, 1e-4);

  // The direction is where the wind comes from. At 10 m/s, direction 0 gives u = -0 and v = -10,
  // and direction 270 gives u = 10 and v almost 0.
  Candidate north = cand("G16", 1, 2, 1000, 10, 0);
  north.speed = 10;
  north.direction = 0;
  north.band = 14;
  north.revision = "abcdef123456";
  north.published_time = kNoon + chr::minutes(5);
  Candidate west = north;
  // The quote mark must come out as an underscore in the station id, and band 8 must be padded to
  // C08.
  west.satellite = "G\"X";
  west.band = 8;
  west.direction = 270;
  sl_obs::table::CollectingSink sink;
  Counters counters;
  sl_amv::push_wind_rows(north, sink, counters);
  sl_amv::push_wind_rows(west, sink, counters);
  // An assertion rather than an expectation, because the lines below index into the rows.
  ASSERT_EQ(sink.rows.size(), 4u);
  const auto& u = sink.rows[0];
  const auto& v = sink.rows[1];
  EXPECT_EQ(u.variable, "wind_u_m_s");
  EXPECT_EQ(v.variable, "wind_v_m_s");
  EXPECT_EQ(u.value, 0.0);
  // Negative zero compares equal to 0.0, so the sign needs a check of its own: -10 times sin(0) is
  // -0.
  EXPECT_TRUE(std::signbit(u.value));
  EXPECT_EQ(v.value, -10.0);
  EXPECT_EQ(u.station_id, "G16-C14");
  EXPECT_EQ(u.source, "goes-dmw");
  EXPECT_EQ(u.measurement, "amv_assigned_pressure");
  EXPECT_EQ(u.level_pa, 100000.0);
  EXPECT_EQ(u.error, 3.0);
  EXPECT_EQ(u.published_time, north.published_time);
  EXPECT_FALSE(u.received_time.has_value());
  EXPECT_FALSE(u.nominal_time.has_value());
  EXPECT_EQ(u.revision, v.revision);
  EXPECT_EQ(u.elevation_m, v.elevation_m);
  // The sine and cosine of 270 degrees in radians are not exact in floating point, so these two
  // values are compared with a tolerance.
  EXPECT_NEAR(sink.rows[2].value, 10.0, 1e-12);
  EXPECT_NEAR(sink.rows[3].value, 0.0, 1e-12);
  EXPECT_EQ(sink.rows[2].station_id, "G_X-C08");
  // Station and layer counters count vectors, one per candidate, whereas the sink counts rows, two
  // per candidate.
  EXPECT_EQ(counters.vectors_by_satellite_band,
            (std::map<std::string, std::uint64_t>{{"G16-C14", 1}, {"G_X-C08", 1}}));
  EXPECT_EQ(counters.vectors_by_layer,
            (std::map<std::string, std::uint64_t>{{"low_below_700hPa", 2}}));
  EXPECT_EQ(sink.counts, (sl_obs::table::VariableCounts{{"wind_u_m_s", 2}, {"wind_v_m_s", 2}}));
}

TEST(WindRows, ARunsRowsAndCountsAreThoseOfOneCallPerCandidate) {
  // Granules that change station, change only their received time, and
  // come back to an earlier station; pressures in every layer.
  const sl_amv::GranuleSource g16{"G16", 14, "aaaaaaaaaaaa", kNoon, std::nullopt};
  const sl_amv::GranuleSource g18{"G18", 8, "bbbbbbbbbbbb", kNoon, kNoon + chr::hours(1)};
  // Equal to g16 but for the received time: its rows must show the new time, yet its vector still
  // counts under G16-C14, which makes five in all.
  sl_amv::GranuleSource g16_later = g16;
  g16_later.received_time = kNoon + chr::hours(2);
  const std::vector<const sl_amv::GranuleSource*> sources = {&g16, &g16, &g18,      &g16,
                                                             &g16, &g18, &g16_later};
  sl_obs::table::CollectingSink one_run, one_call_each;
  Counters run_counters, call_counters;
  sl_amv::WindRows rows;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Pressures run from 150 to 930 hPa in steps of 130: two fall in the high layer, three in the
    // mid and two in the low. Directions turn by 45 degrees each time, from 0 to 270.
    const double pressure = 150.0 + 130.0 * static_cast<double>(i);
    const sl_amv::CompactCandidate c{10.5, -75.25, pressure, 12, 45.0 * static_cast<double>(i),
                                     20,   kNoon,  i};
    rows.push(c, *sources[i], one_run, run_counters);
    sl_amv::push_wind_rows(c, *sources[i], one_call_each, call_counters);
  }
  // The run holds its layer counts and the last station's count until finish, so the counters can
  // be compared only after it.
  rows.finish(run_counters);
  EXPECT_EQ(one_run.text(), one_call_each.text());
  EXPECT_EQ(one_run.counts, one_call_each.counts);
  EXPECT_EQ(run_counters.vectors_by_layer, call_counters.vectors_by_layer);
  EXPECT_EQ(run_counters.vectors_by_satellite_band,
            (std::map<std::string, std::uint64_t>{{"G16-C14", 5}, {"G18-C08", 2}}));
  EXPECT_EQ(run_counters.vectors_by_satellite_band, call_counters.vectors_by_satellite_band);
  EXPECT_EQ(run_counters.vectors_by_layer.size(), 3u);
}

TEST(Thinning, OneCandidatePerCell) {
  using V = std::vector<Candidate>;
  const auto t = kNoon;
  struct Case {
    std::string name;
    V in;
    std::vector<std::uint64_t> kept;
  };
  // Boxes are 0.5 degrees and layers 50 hPa. Latitude 90 gives row 360 and 89.9 gives 359, so they
  // do not compete. Longitude -180.1 wraps to 359.9 degrees and box 719, the same as 179.9.
  // Pressures 1000 and 1049.9 share layer 20, while 999.9 falls in 19.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"smaller zenith wins", {cand("G16", 1, 1, 500, 40, 0), cand("G16", 1, 1, 500, 25, 1)}, {1}},
      {"either order", {cand("G16", 1, 1, 500, 25, 0), cand("G16", 1, 1, 500, 40, 1)}, {0}},
      {"tie to the earlier order",
       {cand("G16", 1, 1, 500, 30, 5), cand("G16", 1, 1, 500, 30, 2)},
       {2}},
      {"tie, earlier first", {cand("G16", 1, 1, 500, 30, 2), cand("G16", 1, 1, 500, 30, 5)}, {2}},
      {"satellites never compete",
       {cand("G16", 1, 1, 500, 30, 0), cand("G18", 1, 1, 500, 10, 1)},
       {0, 1}},
      {"hour edge",
       {cand("G16", 1, 1, 500, 30, 0, t - chr::milliseconds(100)),
        cand("G16", 1, 1, 500, 10, 1, t)},
       {0, 1}},
      {"same hour",
       {cand("G16", 1, 1, 500, 30, 0, t + chr::minutes(59)), cand("G16", 1, 1, 500, 10, 1, t)},
       {1}},
      {"latitude -90 and -89.6",
       {cand("G16", -90, 1, 500, 30, 0), cand("G16", -89.6, 1, 500, 10, 1)},
       {1}},
      {"latitude 90 is a row of its own",
       {cand("G16", 90, 1, 500, 30, 0), cand("G16", 89.9, 1, 500, 10, 1)},
       {0, 1}},
      {"180 and -180 share box 0",
       {cand("G16", 1, 180, 500, 30, 0), cand("G16", 1, -180, 500, 10, 1)},
       {1}},
      {"179.9 is box 719, -190 box 700",
       {cand("G16", 1, 179.9, 500, 30, 0), cand("G16", 1, -180.1, 500, 10, 1),
        cand("G16", 1, -190, 500, 30, 2), cand("G16", 1, 170, 500, 10, 3)},
       {1, 3}},
      {"1000 and 999.9 hPa in layers 20 and 19",
       {cand("G16", 1, 1, 1000, 30, 0), cand("G16", 1, 1, 999.9, 10, 1),
        cand("G16", 1, 1, 1049.9, 5, 2)},
       {1, 2}},
      {"survivors in order",
       {cand("G16", 5, 5, 500, 1, 9), cand("G16", 1, 1, 500, 1, 3), cand("G16", 3, 3, 500, 1, 6)},
       {3, 6, 9}},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.in.size();
    sl_amv::Thinned out = sl_amv::thin(c.in, 0.5, 50);
    EXPECT_EQ(orders(out.survivors), c.kept) << c.name;
    // With one survivor per cell, the rest of the input must be reported as removed.
    EXPECT_EQ(out.removed, n - c.kept.size()) << c.name;
  }
  // Bands are pooled: the band is no part of the cell.
  Candidate b13 = cand("G16", 1, 1, 500, 30, 0);
  b13.band = 13;
  Candidate b14 = cand("G16", 1, 1, 500, 20, 1);
  b14.band = 14;
  // Both bands fall in one cell, so the smaller angle of band 14 wins outright.
  EXPECT_EQ(orders(sl_amv::thin({b13, b14}, 0.5, 50).survivors), (std::vector<std::uint64_t>{1}));
}

TEST(Thinning, KeysSaturateAndPlaceTheEdges) {
  // Noon on 1 January 2024 is hour 473364 since 1970. Longitude 179.9 is 359.9 degrees from the
  // start, so box 719.
  EXPECT_EQ(sl_amv::thin_key(cand("G16", -90, 179.9, 1000, 0, 0), 0.5, 50),
            (sl_amv::ThinKey{"G16", 473364, 0, 719, 20}));
  // The tiny box and layer sizes push the quotients far past 64 bits, and they must stop at the
  // largest integer. A NaN latitude lands in box 0.
  const sl_amv::ThinKey odd = sl_amv::thin_key(cand("G16", NAN, -190, 1e300, 0, 0), 1e-300, 1e-300);
  EXPECT_EQ(odd.lat_box, 0);
  EXPECT_EQ(odd.lon_box, INT64_MAX);
  EXPECT_EQ(odd.layer, INT64_MAX);
  // One second before the epoch belongs to hour -1. Division that truncates toward zero would put
  // it in hour 0, together with the hour after.
  EXPECT_EQ(
      sl_amv::thin_key(cand("G", 0, 0, 0, 0, 0, sl_nexrad::s3::Instant{} - chr::seconds(1)), 1, 1)
          .hour,
      -1);
}

TEST(Thinning, AsTheyArriveKeepsWhatThinKeeps) {
  // Candidates of two satellites over a few cells, with tied angles and
  // the order indices shuffled; the thinner sees them in the list's order.
  std::vector<Candidate> all;
  // A fixed seed keeps a failure repeatable. The generator relies on unsigned wrap-around, and
  // next drops the low 33 bits because the low bits of such a generator repeat quickly.
  std::uint64_t seed = 12345;
  const auto next = [&](std::uint64_t m) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % m;
  };
  // The values are coarse on purpose: two satellites, three hours, three boxes each way and three
  // layers make at most 162 cells for 4000 candidates, and only four different angles make ties
  // common.
  for (std::uint64_t i = 0; i < 4000; ++i) {
    Candidate c = cand(next(2) ? "G16" : "G18", 0.3 * static_cast<double>(next(5)),
                       -179.8 + 0.3 * static_cast<double>(next(5)), 300 + 40.0 * next(4),
                       10.0 * static_cast<double>(next(4)), i,
                       kNoon + chr::minutes(static_cast<int>(next(150))));
    all.push_back(std::move(c));
  }
  // After the shuffle a lower order no longer means an earlier arrival, so a tie settled by
  // arrival would show up as a difference.
  for (std::size_t i = all.size() - 1; i > 0; --i) std::swap(all[i], all[next(i + 1)]);
  const sl_amv::Thinned want = sl_amv::thin(all, 0.5, 50);
  sl_amv::Thinner thinner(0.5, 50);
  for (const Candidate& c : all) {
    // The thinner knows satellites by number, so each name must always map to the same number and
    // no two names may share one.
    thinner.offer(c.satellite == "G16" ? 0 : 1, {c.lat, c.lon, c.pressure_hpa, c.speed, c.direction,
                                                 c.zenith, c.valid_time, c.order});
  }
  EXPECT_EQ(thinner.offered(), all.size());
  std::vector<std::uint64_t> got;
  for (const sl_amv::CompactCandidate& c : thinner.take_survivors()) got.push_back(c.order);
  // Equal lists mean the same winners in the same ascending order.
  EXPECT_EQ(got, orders(want.survivors));
  EXPECT_EQ(all.size() - got.size(), want.removed);
  // Guards against a list with hardly any competition, in which both ways would agree without
  // choosing much.
  EXPECT_LT(got.size(), all.size() / 4);
}
