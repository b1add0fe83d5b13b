/*
 * Checks through HDF5 that a dataset opens and that its recorded shape is within the limits.
 */
#include "validate.hpp"

#include <string>

#include "dataloft/limits.hpp"
#include "hdf5_reader.hpp"

namespace dataloft {

std::optional<Error> validate_overridden(const Hdf5Handle* hdf5, std::string_view name) {
  auto dataset = open_dataset(hdf5, name);
  if (!dataset) {
    return hdf5_error("cannot validate overridden dimensions for dataset " + std::string(name) +
                      ": " + dataset.error());
  }
  auto shape = dataset_shape(dataset->get());
  if (!shape) return hdf5_error(std::string(name) + ": " + shape.error());
  // The shape is held to the limits on its own; it is not compared with the overridden lengths.
  auto count = checked_array_elements(name, *shape);
  if (!count) return count.error();
  return std::nullopt;
}

}  // namespace dataloft
