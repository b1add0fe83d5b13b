#pragma once
// The program entry of sl_atms: usage and ABI texts, argument checks and
// the dispatch to inventory, decode and thin.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_atms/json.hpp"
#include "sl_atms/worker.hpp"

namespace sl_atms {

inline constexpr std::string_view kUsage =
    "usage: sl_atms inventory FILE\n"
    "       sl_atms decode OUTPUT_DIR SDR_FILE GEO_FILE [SDR_FILE GEO_FILE ...]\n"
    "       sl_atms decode OUTPUT_DIR @PAIRS_FILE      (one SDR<TAB>GEO line per pair)\n"
    "       sl_atms thin OUTPUT_DIR DECODED_DIR --latitudes FILE --nlon N\n"
    "                    --origin-unix-s SECONDS --bin-s SECONDS [--max-zenith DEG]\n"
    "       sl_atms --abi | --help\n"
    "\n"
    "  inventory  print a JSON description of any HDF5 file (no values are read)\n"
    "  decode     decode ATMS SDR/GEO granule pairs into OUTPUT_DIR as flat\n"
    "             little-endian arrays plus metadata.json\n"
    "  thin       colocate decoded beams onto latitude rings x N longitudes x\n"
    "             time bins and write the cell means with counts and spreads\n";

inline constexpr std::string_view kAbi =
    "nimbo-sl-atms-inventory-v1\tgroups\tdatasets\tattributes\tnimbo-sl-atms-decode-v1\tgranules\t"
    "arrays\tbrightness_temperature_k\tnimbo-sl-atms-thin-v1\tcells\ttb_mean_k\n";

/// What one run prints: standard output, or a failure message for
/// "sl_atms: {}". Every output is checked: a write that fails is itself a
/// failure, "standard output: {reason}", followed by "; " and `kept` for a
/// command that leaves files in place.
struct Outcome {
  std::string out;
  std::string message;  ///< empty on success
  int status = 0;
  std::string_view kept = {};
};

/// Runs the command line (the arguments after the program name) without
/// printing anything; every failure has status 2. HDF5 files are read in
/// children of `worker`.
Outcome run(std::span<const std::string> args, const ToolStamp& stamp,
            const WorkerSettings& worker);

/// The program: checks that every argument is UTF-8, runs it with the
/// contained reader of its own build as its worker (for the commands that
/// read HDF5 files; a missing reader or one of another build is one line),
/// prints the outcome and gives the exit status. Running out of memory is
/// "sl_atms: out of memory", exit status 1.
int main(int argc, char** argv, const ToolStamp& stamp);

}  // namespace sl_atms
