// cmd_table, whose granules are read in a contained child, against the
// plain route it must match byte for byte: every granule read whole here in
// process, its candidates listed, the list thinned, the survivors' rows
// written. Three generated granules (two satellites, two bands of one of
// them) whose vectors share cells across granules, with fills, flags and
// values out of every range mixed in.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "amv_programs.hpp"
#include "commands.hpp"
#include "granule_worker.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/dmw_granule.hpp"
#include "sl_testing/support.hpp"
#include "winds.hpp"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kNames = {
    "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc",
    "OR_ABI-L2-DMWF-M6C08_G18_s20240020000000_e20240020009000_c20240020016000.nc",
    "OR_ABI-L2-DMWF-M6C07_G16_s20240020010000_e20240020019000_c20240020017000.nc",
};

// A granule over a small region and few layers, so that many vectors meet
// in one cell and zenith angles tie; some vectors fail a screen.
sl_testing::DmwGranuleSpec granule(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t one_in) { return rng() % one_in == 0; };
  const auto step = [&](double lo, double width, int steps) {
    return lo + width * static_cast<double>(rng() % static_cast<std::uint64_t>(steps));
  };
  sl_testing::DmwGranuleSpec g;
  g.lat.fill = g.pressure.fill = g.wind_speed.fill = g.local_zenith_angle.fill = -999;
  g.dqf.fill = -1;
  g.chunk = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    g.lat.values.push_back(pick(40) ? -999 : step(10, 0.3, 6));
    g.lon.values.push_back(step(-75, 0.3, 6));
    g.pressure.values.push_back(pick(30) ? 99 : pick(30) ? 1051 : step(150, 45, 20));
    g.wind_speed.values.push_back(pick(30) ? 151 : step(0, 2.5, 40));
    g.wind_direction.values.push_back(pick(30) ? 361 : step(0, 15, 24));
    g.time.values.push_back(step(7.575e8, 300, 24));
    g.local_zenith_angle.values.push_back(pick(20) ? -999 : step(20, 4, 14));
    g.dqf.values.push_back(pick(20) ? -1 : pick(10) ? 2 : 0);
  }
  return g;
}

// The rows the plain route writes for the granules, and its counters.
std::string plain_route(const std::vector<fs::path>& paths, bool thinning, const fs::path& out,
                        sl_amv::Counters& counters) {
  std::vector<sl_amv::Candidate> candidates;
  std::uint64_t order = 0;
  for (const fs::path& path : paths) {
    auto g = sl_sat::dmw::read_dmw_granule(path);
    EXPECT_TRUE(g.has_value()) << g.error().message;
    if (!g) return {};
    counters.add(g->counts);
    const std::string sha = sl_nexrad::s3::hex_sha256(sl_testing::slurp(path));
    const sl_amv::GranuleSource source{std::string(g->filename.satellite.as_str()), g->band,
                                       sl_obs::table::revision_of(sha), g->filename.created,
                                       std::nullopt};
    sl_amv::candidates_from_granule(*g, source, 68, order, candidates, counters);
  }
  counters.candidates = candidates.size();
  sl_amv::Thinned thinned;
  if (thinning) {
    thinned = sl_amv::thin(std::move(candidates), 0.5, 50);
  } else {
    thinned.survivors = std::move(candidates);
  }
  counters.thinned_away = thinned.removed;
  counters.vectors_kept = thinned.survivors.size();
  sl_obs::table::TableWriter writer(out);
  sl_obs::table::WriterSink sink(writer, counters.rows_by_variable);
  for (const sl_amv::Candidate& c : thinned.survivors) {
    sl_amv::push_wind_rows(c, sink, counters);
  }
  EXPECT_TRUE(writer.finish().has_value());
  return sl_testing::slurp(out);
}

}  // namespace

TEST(TableRoute, RowsAndCountersMatchThePlainRoute) {
  sl_testing::TempDir dir;
  std::vector<fs::path> paths;
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    paths.push_back(dir / "in" / kNames[k]);
    ASSERT_TRUE(sl_testing::write_dmw_granule(granule(7 + k, 3000 + 500 * k), paths.back()));
  }
  for (const bool thinning : {true, false}) {
    sl_amv::Options options;
    for (const fs::path& p : paths) options.files.push_back(p.string());
    options.out = (dir / "out" / "amv.csv").string();
    options.no_thin = !thinning;
    const auto worker = sl_amv::granule_worker(amv_test::kReader);
    auto record = sl_amv::cmd_table(options, worker);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    sl_amv::Counters counters;
    const std::string want = plain_route(paths, thinning, dir / "plain.csv", counters);
    const std::string got = sl_testing::slurp(dir / "out" / "amv.csv");
    EXPECT_EQ(got.size(), want.size()) << thinning;
    EXPECT_TRUE(got == want) << "thinning " << thinning;
    const auto json = nlohmann::ordered_json::parse(*record);
    EXPECT_EQ(json["counters"].dump(2), counters.json().dump(2)) << thinning;
    EXPECT_GT(counters.zenith_rejected + counters.pressure_out_of_range, 0u);
    if (thinning) {
      EXPECT_GT(counters.thinned_away, counters.vectors_kept);  // cells meet across granules
    }
  }
}
