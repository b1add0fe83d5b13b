#pragma once
// Inferring the length of zero-length root dimensions from the HDF5 shapes
// of the variables that use them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dataloft/limits.hpp"
#include "dataloft/metadata.hpp"

namespace dataloft {

class NetcdfHandle;
class Hdf5Handle;

/// The shape of the HDF5 dataset of a name; absent when it does not open.
using DatasetShapeProbe =
    std::function<std::optional<std::vector<std::uint64_t>>(const std::string& name)>;

/// The inferred lengths for the root dimensions stored with length 0, given
/// the root metadata (null: the reader could not give it) and the dataset
/// probe (null: no HDF5 handle). Never fails; doubtful cases get no entry.
DimensionOverrides infer_overrides(const RootMetadata* root, const DatasetShapeProbe* probe);

/// `infer_overrides` over the file's own readers.
DimensionOverrides infer_dimension_overrides(const NetcdfHandle& netcdf, const Hdf5Handle* hdf5);

}  // namespace dataloft
