/*
 * Finds lengths for root dimensions that the netCDF reader reports as zero, by asking HDF5 for the
 * shapes of datasets that use them. infer_dimension_overrides wraps the HDF5 handle in a probe,
 * infer_overrides picks the zero-length dimensions, and ordered_candidates ranks the variables
 * whose shapes length_from then compares. A dimension without a clear answer gets no entry, so
 * lookups fall back to its reported length.
 */
#include "dataloft/infer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "handles.hpp"
#include "hdf5_reader.hpp"
#include "netcdf_reader.hpp"

namespace dataloft {

namespace {

// One (dimension, variable) pair that may tell a dimension's length.
struct Candidate {
  // Points into the RootMetadata given to ordered_candidates, so a candidate must not outlive it.
  const ReaderVariable* variable;
  std::size_t position;  ///< of the dimension among the variable's dimensions
  int priority;          ///< 0 coordinate variable, 1 time-named, 2 other
  std::uint64_t others;  ///< element count of the other dimensions

  // Candidates with equal keys rank as equally good evidence, so length_from requires them to
  // agree.
  bool same_key(const Candidate& other) const {
    return priority == other.priority && others == other.others;
  }
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The exact match comes first and is case-sensitive, while the time names ignore ASCII case:
// "XTIME" over "Time" gives 1, "Time" over "Time" gives 0.
int priority_of(const std::string& variable, const std::string& dimension) {
  if (variable == dimension) return 0;
  static constexpr std::array<std::string_view, 5> kTimeNames{"time", "times", "xtime",
                                                              "valid_time", "forecast_time"};
  std::string lowered = ascii_lower(variable);
  bool time_named = std::find(kTimeNames.begin(), kTimeNames.end(), lowered) != kTimeNames.end();
  return time_named ? 1 : 2;
}

std::optional<Candidate> candidate_for(const ReaderVariable& var, const std::string& dim) {
  const auto& dims = var.dimensions;
  // A variable that uses the dimension twice is judged by its first use.
  auto at = std::find_if(dims.begin(), dims.end(),
                         [&](const ReaderDimension& d) { return d.name == dim; });
  if (at == dims.end()) return std::nullopt;
  auto position = static_cast<std::size_t>(at - dims.begin());
  std::vector<std::uint64_t> others;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // A zero extent counts as 1 so that a second unresolved dimension does not wipe out the
    // product: (time=0, y=0, x=5) seen from time gives 1 * 5 = 5.
    if (i != position) others.push_back(std::max<std::uint64_t>(dims[i].len, 1));
  }
  auto count = checked_array_elements(var.name, others);
  if (!count) return std::nullopt;
  return Candidate{&var, position, priority_of(var.name, dim), *count};
}

std::vector<Candidate> ordered_candidates(const RootMetadata& root, const std::string& dim) {
  std::vector<Candidate> out;
  for (const ReaderVariable& var : root.variables) {
    if (auto c = candidate_for(var, dim)) out.push_back(*c);
  }
  // Ties keep the order of root.variables, which makes the probing order repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.others < b.others;
  });
  return out;
}

// The length the first openable candidates agree on, walking only the
// candidates of the key that opened first; absent on any doubt.
std::optional<std::uint64_t> length_from(const std::vector<Candidate>& ordered,
                                         const DatasetShapeProbe& probe) {
  const Candidate* key = nullptr;
  std::vector<std::uint64_t> recorded;
  for (const Candidate& c : ordered) {
    // Datasets that fail to open never set the key, so the walk can pass on to weaker candidates
    // until one opens.
    if (key && !c.same_key(*key)) break;
    auto shape = probe(c.variable->name);
    if (!shape) continue;
    if (!key) key = &c;
    // With another rank, c.position may point at a different axis, so no length is taken at all.
    if (shape->size() != c.variable->dimensions.size()) return std::nullopt;
    if (!checked_array_elements(c.variable->name, *shape)) return std::nullopt;
    recorded.push_back((*shape)[c.position]);
  }
  if (recorded.empty()) return std::nullopt;
  std::uint64_t len = recorded.front();
  bool agree =
      std::all_of(recorded.begin(), recorded.end(), [&](std::uint64_t v) { return v == len; });
  // Recorded lengths 24 and 24 give 24; 24 and 25 give nothing.
  if (!agree || len < 1 || len > kMaxDimensionLength) return std::nullopt;
  return len;
}

}  // namespace

DimensionOverrides infer_overrides(const RootMetadata* root, const DatasetShapeProbe* probe) {
  DimensionOverrides out;
  if (!root) return out;
  std::vector<std::string> zero_length;
  for (const ReaderDimension& dim : root->dimensions) {
    if (dim.len == 0) zero_length.push_back(dim.name);
  }
  if (zero_length.empty() || !probe) return out;
  for (const std::string& dim : zero_length) {
    if (auto len = length_from(ordered_candidates(*root, dim), *probe)) out[dim] = *len;
  }
  return out;
}

DimensionOverrides infer_dimension_overrides(const NetcdfHandle& netcdf, const Hdf5Handle* hdf5) {
  auto root = root_metadata(netcdf.id());
  DatasetShapeProbe probe =
      [hdf5](const std::string& name) -> std::optional<std::vector<std::uint64_t>> {
    auto dataset = open_dataset(hdf5, name);
    if (!dataset) return std::nullopt;
    auto shape = dataset_shape(dataset->get());
    if (!shape) return std::nullopt;
    return *shape;
  };
  return infer_overrides(root ? &*root : nullptr, hdf5 ? &probe : nullptr);
}

}  // namespace dataloft
