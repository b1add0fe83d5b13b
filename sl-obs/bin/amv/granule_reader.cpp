#include "granule_reader.hpp"

#include <utility>

#include "dataloft/limits.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/files.hpp"
#include "sl_store/threads.hpp"

namespace sl_amv {

namespace s3 = sl_nexrad::s3;

s3::Result<GranuleOpening> open_granule(const std::filesystem::path& path) {
  auto bytes = sl_store::files::read_file(path, dataloft::kNetcdfFileCap);
  if (!bytes) {
    return s3::fail("cannot read " + bytes.error().message(sl_nexrad::text::path_text(path)));
  }
  // The bytes serve the digest and the size; the reader opens the file anew.
  GranuleOpening opening{bytes->size(), s3::hex_sha256(*bytes), {}};
  bytes->clear();
  bytes->shrink_to_fit();
  auto name = sl_sat::dmw::read_dmw_name(path);
  if (!name) return std::unexpected(name.error());
  opening.name = std::move(*name);
  return opening;
}

GranuleReader::GranuleReader(std::span<const std::filesystem::path> paths) : paths_(paths) {
  // With no thread to be had, started() tells the caller to read for itself.
  if (auto thread = sl_store::threads::try_start([this] { run(); })) thread_ = std::move(*thread);
}

GranuleReader::~GranuleReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GranuleReader::hand(ReadStep step) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_ || steps_.size() < kStepsAhead; });
  if (stopping_) return false;
  steps_.push_back(std::move(step));
  lock.unlock();
  wake_.notify_all();
  return true;
}

void GranuleReader::run() {
  for (const std::filesystem::path& path : paths_) {
    auto opening = open_granule(path);
    const bool opened = opening.has_value();
    if (!hand(std::move(opening)) || !opened) break;
    auto counts =
        sl_sat::dmw::scan_dmw_file(path, [this](std::span<const sl_sat::dmw::DmwVector> kept) {
          hand(std::vector<sl_sat::dmw::DmwVector>(kept.begin(), kept.end()));
        });
    const bool scanned = counts.has_value();
    if (!hand(std::move(counts)) || !scanned) break;
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
}

ReadStep GranuleReader::next() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !steps_.empty() || ended_ || !thread_.joinable(); });
  if (steps_.empty())
    return s3::Result<sl_sat::dmw::DmwCounts>(s3::fail("no granule left to read"));
  ReadStep step = std::move(steps_.front());
  steps_.pop_front();
  lock.unlock();
  wake_.notify_all();
  return step;
}

}  // namespace sl_amv
