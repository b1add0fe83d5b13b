#include <algorithm>
#include <cerrno>
#include <future>
#include <utility>

#include "sl_obs/table.hpp"
#include "sl_store/error.hpp"
#include "sl_store/threads.hpp"
#include "table_stream.hpp"

namespace sl_obs::table {

using sl_nexrad::s3::fail;

TableWriter::TableWriter(const std::filesystem::path& path)
    : stream_(std::make_unique<detail::TableStream>(path)) {}

TableWriter::~TableWriter() = default;
TableWriter::TableWriter(TableWriter&&) noexcept = default;
TableWriter& TableWriter::operator=(TableWriter&&) noexcept = default;

void TableWriter::push(TableRow&& row, VariableCounts& counts) {
  ++counts[row.variable];
  stream_->push(std::move(row));
  ++rows_;
}

void TableWriter::push(const TableRow& row, VariableCounts& counts) {
  ++counts[row.variable];
  stream_->push(row);
  ++rows_;
}

// Parts made side by side save 13 to 17% of sl_ndbc table's time against
// the same rows pushed one after another through the two renderer threads
// (100 MB of reports: 0.434 s against 0.498 s and 0.588 s against 0.706 s,
// medians of two series of 7 alternating runs).
void TableWriter::push_parts(std::size_t parts, const PartMaker& make, VariableCounts& counts) {
  rows_ += stream_->push_parts(parts, make, counts);
}

std::vector<std::size_t> TableWriter::part_starts(std::size_t items) {
  constexpr std::size_t kFirstPartItems = 128;
  constexpr std::size_t kMostPartItems = 2048;
  std::vector<std::size_t> starts{0};
  for (std::size_t size = kFirstPartItems; starts.back() < items;
       size = std::min(2 * size, kMostPartItems)) {
    starts.push_back(std::min(items, starts.back() + size));
  }
  return starts;
}

Result<WrittenTable> TableWriter::finish(
    const std::function<void(const WrittenTable&)>& meanwhile) {
  auto written = finish_unplaced(meanwhile);
  if (!written) return written;
  if (auto placed = place(); !placed) return std::unexpected(placed.error());
  return written;
}

Result<void> TableWriter::place() {
  if (!stream_) return fail("cannot write : " + sl_store::error::os_error_text(EINVAL));
  return stream_->place();
}

Result<WrittenTable> TableWriter::finish_unplaced(
    const std::function<void(const WrittenTable&)>& meanwhile) {
  if (!stream_) return fail("cannot write : " + sl_store::error::os_error_text(EINVAL));
  auto done = stream_->seal();
  if (!done) return std::unexpected(done.error());
  WrittenTable written{std::move(done->first), rows_, done->second};
  if (meanwhile) {
    // The caller's work runs on a thread of its own while this one waits
    // for the disk at once; both are done before this returns.
    std::future<void> beside = sl_store::threads::beside([&] { meanwhile(written); });
    auto synced = stream_->sync();
    beside.get();
    if (!synced) return std::unexpected(synced.error());
    return written;
  }
  if (auto synced = stream_->sync(); !synced) return std::unexpected(synced.error());
  return written;
}

}  // namespace sl_obs::table
