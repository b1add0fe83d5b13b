#include <cerrno>
#include <utility>

#include "sl_obs/table.hpp"
#include "sl_store/error.hpp"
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

void TableWriter::push_parts(std::size_t parts, const PartMaker& make, VariableCounts& counts) {
  rows_ += stream_->push_parts(parts, make, counts);
}

Result<WrittenTable> TableWriter::finish() {
  auto written = finish_unplaced();
  if (!written) return written;
  if (auto placed = place(); !placed) return std::unexpected(placed.error());
  return written;
}

Result<void> TableWriter::place() {
  if (!stream_) return fail("cannot write : " + sl_store::error::os_error_text(EINVAL));
  return stream_->place();
}

Result<WrittenTable> TableWriter::finish_unplaced() {
  if (!stream_) return fail("cannot write : " + sl_store::error::os_error_text(EINVAL));
  auto done = stream_->seal();
  if (!done) return std::unexpected(done.error());
  WrittenTable written{std::move(done->first), rows_, done->second};
  if (auto synced = stream_->sync(); !synced) return std::unexpected(synced.error());
  return written;
}

}  // namespace sl_obs::table
