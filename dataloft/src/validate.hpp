#pragma once
// The check a read makes before it trusts inferred dimension lengths.

#include <optional>
#include <string_view>

#include "dataloft/error.hpp"
#include "handles.hpp"

namespace dataloft {

/// The dataset of the name must open through the HDF5 handle and its shape
/// pass the limits; the refusal otherwise.
std::optional<Error> validate_overridden(const Hdf5Handle* hdf5, std::string_view name);

}  // namespace dataloft
