/*
 * Checks how lengths for zero-length dimensions are inferred from the shapes of HDF5 datasets.
 * Each test fills a FakeFile with root metadata and dataset shapes, and infer() hands both to
 * infer_overrides. The probe answers from the map and logs each name, so the tests can check the
 * ranking of candidates as well as the result. No real file is opened.
 */
#include "dataloft/infer.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dataloft {
namespace {

using Shape = std::vector<std::uint64_t>;

// Root metadata stated in the test, and HDF5 datasets given by their
// shapes; the probe records which names it was asked for, in order.
struct FakeFile {
  RootMetadata root;
  std::map<std::string, Shape> datasets;
  std::vector<std::string> asked;

  // The probe captures this, so it must not outlive the FakeFile. infer() builds a new one per
  // call, which lets a copied FakeFile log to its own list.
  DatasetShapeProbe probe() {
    return [this](const std::string& name) -> std::optional<Shape> {
      asked.push_back(name);
      auto found = datasets.find(name);
      if (found == datasets.end()) return std::nullopt;
      return found->second;
    };
  }
  DimensionOverrides infer() {
    DatasetShapeProbe p = probe();
    return infer_overrides(&root, &p);
  }
};

const ReaderDimension kTime{"time", 0, true};
const ReaderDimension kLevel{"level", 10, false};

// Gives an unlimited time of length 0, a level of 10 and two variables over both, but no datasets;
// each test adds the shapes it needs.
FakeFile time_file() {
  FakeFile f;
  f.root.dimensions = {kTime, kLevel};
  f.root.variables = {{"temperature", {kTime, kLevel}}, {"humidity", {kTime, kLevel}}};
  return f;
}

TEST(InferOverrides, CoordinateVariableGivesTheLength) {
  FakeFile f = time_file();
  f.root.variables.push_back({"time", {kTime}});
  // The data variables say 25 and the coordinate variable says 24; the answer is 24, so the others
  // have no vote.
  f.datasets = {{"time", {24}}, {"temperature", {25, 10}}, {"humidity", {25, 10}}};
  EXPECT_EQ(f.infer(), (DimensionOverrides{{"time", 24}}));
  // The coordinate variable ranks first and its key is its own: nothing else is asked.
  EXPECT_EQ(f.asked, (std::vector<std::string>{"time"}));
}

TEST(InferOverrides, InferredLengthWithinTheLimit) {
  struct Case {
    std::uint64_t extent;
    DimensionOverrides expected;
  };
  // The limit of 25,000,000 is inclusive. An extent of 0 tells nothing new and gives no override.
  const Case cases[] = {
      {1, {{"time", 1}}},
      {25'000'000, {{"time", 25'000'000}}},
      {25'000'001, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    FakeFile f;
    f.root.dimensions = {kTime};
    f.root.variables = {{"time", {kTime}}};
    f.datasets = {{"time", {c.extent}}};
    EXPECT_EQ(f.infer(), c.expected) << c.extent;
  }
}

TEST(InferOverrides, DataVariablesMustAgree) {
  struct Case {
    Shape temperature;
    Shape humidity;
    DimensionOverrides expected;
  };
  // Both variables have the same other dimension, level, so neither ranks first and both must give
  // one usable length: 24 with 24 is taken, 24 with 25 yields nothing.
  const Case cases[] = {
      {{24, 10}, {24, 10}, {{"time", 24}}},
      {{24, 10}, {25, 10}, {}},
      {{24, 10}, {24, 10, 3}, {}},  // three extents against two dimensions
      {{0, 10}, {0, 10}, {}},
      {{30'000'000, 10}, {30'000'000, 10}, {}},
  };
  for (const Case& c : cases) {
    FakeFile f = time_file();
    f.datasets = {{"temperature", c.temperature}, {"humidity", c.humidity}};
    EXPECT_EQ(f.infer(), c.expected) << c.humidity.size();
  }
}

TEST(InferOverrides, TimeNamesRankBeforeOtherVariables) {
  const ReaderDimension rec{"rec", 0, true};
  FakeFile f;
  f.root.dimensions = {rec};
  // TIME has ten other elements per record and data has one, so by size data would win with 5. The
  // name ranks higher, even in capitals and though the dimension is called rec.
  f.root.variables = {{"data", {rec}}, {"TIME", {rec, kLevel}}};
  f.datasets = {{"data", {5}}, {"TIME", {7, 10}}};
  EXPECT_EQ(f.infer(), (DimensionOverrides{{"rec", 7}}));
  EXPECT_EQ(f.asked, (std::vector<std::string>{"TIME"}));
}

TEST(InferOverrides, SmallerOtherCountFirstThenOnlyItsKey) {
  const ReaderDimension rec{"rec", 0, false};  // a fixed dimension of length 0 counts too
  const ReaderDimension ten{"ten", 10, false};
  FakeFile opens;
  opens.root.dimensions = {rec, ten};
  // wide has 10 elements besides rec and narrow has 1, the empty product, so narrow is asked first
  // and wide not at all.
  opens.root.variables = {{"wide", {rec, ten}}, {"narrow", {rec}}};
  opens.datasets = {{"wide", {9, 10}}, {"narrow", {4}}};
  EXPECT_EQ(opens.infer(), (DimensionOverrides{{"rec", 4}}));
  EXPECT_EQ(opens.asked, (std::vector<std::string>{"narrow"}));

  // The copy brings the log along, so it is cleared. With narrow gone, the next rank is tried and
  // wide gives 9.
  FakeFile missing = opens;
  missing.asked.clear();
  missing.datasets.erase("narrow");
  EXPECT_EQ(missing.infer(), (DimensionOverrides{{"rec", 9}}));
  EXPECT_EQ(missing.asked, (std::vector<std::string>{"narrow", "wide"}));
}

TEST(InferOverrides, NoCandidateNoHandleNoMetadata) {
  FakeFile f = time_file();
  f.root.variables.clear();
  EXPECT_TRUE(f.infer().empty());

  FakeFile g = time_file();
  g.datasets = {{"temperature", {24, 10}}};
  // A null probe or null metadata means nothing to infer from, and gives an empty result rather
  // than an error.
  EXPECT_TRUE(infer_overrides(&g.root, nullptr).empty());
  DatasetShapeProbe p = g.probe();
  EXPECT_TRUE(infer_overrides(nullptr, &p).empty());

  FakeFile none;
  none.root.dimensions = {kLevel};
  none.root.variables = {{"t", {kLevel}}};
  EXPECT_TRUE(none.infer().empty());
  EXPECT_TRUE(none.asked.empty());
}

TEST(InferOverrides, RefusedOtherDimensionsMakeNoCandidate) {
  // At 30,000,000 this dimension is over the length limit, so big is never asked about.
  const ReaderDimension huge{"huge", 30'000'000, false};
  FakeFile f;
  f.root.dimensions = {kTime, huge};
  f.root.variables = {{"big", {kTime, huge}}, {"small", {kTime}}};
  f.datasets = {{"big", {3, 30'000'000}}, {"small", {6}}};
  EXPECT_EQ(f.infer(), (DimensionOverrides{{"time", 6}}));
  EXPECT_EQ(f.asked, (std::vector<std::string>{"small"}));
}

TEST(InferOverrides, EachDimensionOnItsOwn) {
  const ReaderDimension a{"a", 0, true};
  const ReaderDimension b{"b", 0, false};
  FakeFile f;
  f.root.dimensions = {a, b};
  // One variable serves both dimensions. The other one's zero length does not rule it out, and
  // extents match dimensions by position: 3 for a, 4 for b.
  f.root.variables = {{"v", {a, b}}};
  f.datasets = {{"v", {3, 4}}};
  EXPECT_EQ(f.infer(), (DimensionOverrides{{"a", 3}, {"b", 4}}));
}

}  // namespace
}  // namespace dataloft
