#pragma once
// The GNSS-RO reading child of a fuzz target.

#include <chrono>

#include "gnssro/worker.hpp"

namespace fuzz_gnssro {

// One child for the whole run, as a table run keeps one; a child that
// loops is ended well inside libFuzzer's own time-out.
inline sl_gnssro::ProfileWorker& worker() {
  static sl_gnssro::ProfileWorker* w = [] {
    sl_gnssro::WorkerSettings settings = sl_gnssro::worker_settings("/proc/self/exe");
    settings.time_limit = std::chrono::seconds(5);
    return new sl_gnssro::ProfileWorker(settings);
  }();
  return *w;
}

}  // namespace fuzz_gnssro
