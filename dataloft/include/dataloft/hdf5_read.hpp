#pragma once
// Reading one whole HDF5 dataset of a plain numeric type as 64-bit floats.

#include <hdf5.h>

#include "dataloft/array.hpp"
#include "dataloft/error.hpp"

namespace dataloft {

/// Reads the opened dataset (lent, only read) as f64, f32, i32, i16, u32,
/// u16, u8 or i8, the first whose kind, size and sign match the stored type;
/// byte order is converted, number types never. Fails with `Hdf5`
/// "<dataset name>: <reader message>" of the last attempt.
Result<ArrayF64> read_hdf5_dataset_as_f64(hid_t dataset);

}  // namespace dataloft
