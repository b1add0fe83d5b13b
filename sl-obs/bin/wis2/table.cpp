// `sl_wis2 table`: the BUFR payloads of a subscribe archive and the files
// named with --payloads become the common CSV, with the table record
// "nimbo-obs.wis2-table.v1" beside it.

#include "sl_obs/table.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/obs.hpp"
#include "sl_obs/fetch_intake.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/table_command.hpp"
#include "sl_obs/wis2/archive_index.hpp"
#include "sl_obs/wis2/archive_payloads.hpp"
#include "sl_store/cores.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/in_order.hpp"
#include "table_record.hpp"

namespace sl_wis2 {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace text = sl_nexrad::text;
namespace wis2 = sl_obs::wis2;
namespace bufr_obs = sl_obs::bufr_obs;
namespace table_command = sl_obs::table_command;
using sl_obs::table::Instant;
using sl_obs::table::RowProvenance;
using sl_obs::table::TableRow;
using sl_obs::table::TableWriter;
using sl_store::error::os_error_text;
using table_record::PayloadRecord;

namespace {

/// The checked command line of one run.
struct TableJob {
  fs::path out;
  table_command::OpenWindow window;
};

Result<TableJob> job_of(const Options& o) {
  std::optional<fs::path> out;
  if (o.out) out = fs::path(*o.out);
  auto checked = table_command::check_out(out);
  if (!checked) return std::unexpected(checked.error());
  // A start after the end is a window that every row falls outside.
  auto window =
      table_command::check_open_window(o.start, o.end, table_command::BoundOrder::unchecked);
  if (!window) return std::unexpected(window.error());
  return TableJob{std::move(*checked), *window};
}

Result<wis2::ArchiveRecord> read_record(const fs::path& record) {
  const std::string name = text::path_text(record);
  auto content = sl_obs::read_utf8(record);
  if (!content) {
    return s3::fail("cannot read " + name +
                    " (a subscribe archive carries record.json): " + content.error());
  }
  auto index = wis2::parse_archive_record(*content);
  if (index) return std::move(*index);
  if (index.error().kind == wis2::IndexFault::NotJson) {
    return s3::fail(name + " is not JSON: " + index.error().message);
  }
  return s3::fail(name + " does not declare " + std::string(wis2::kSubscribeSchema));
}

/// The reason a decoder message is counted under: what follows its first
/// colon (the label goes before it), trimmed; the whole message when that
/// is empty.
std::string reason_of(std::string_view message) {
  const std::size_t colon = message.find(':');
  if (colon == std::string_view::npos) return std::string(message);
  const std::string_view rest = text::trim(message.substr(colon + 1));
  return rest.empty() ? std::string(message) : std::string(rest);
}

/// Whether a row's valid time lies inside the job's window, both bounds
/// inclusive.
bool inside(const TableJob& job, const TableRow& row) {
  return job.window.contains(row.valid_time);
}

/// The stated digest when it has the form of one, else the bytes' own.
std::string digest_of(const std::optional<wis2::IndexEntry>& entry, std::string_view bytes) {
  if (entry && entry->payload_sha256 && s3::is_hex_sha256(*entry->payload_sha256)) {
    return *entry->payload_sha256;
  }
  return s3::hex_sha256(bytes);
}

/// What one payload amounts to besides its rows, worked out apart from the
/// run's totals so that payloads can be converted side by side and added up
/// in list order.
struct Converted {
  PayloadRecord record;
  bool read = false;                  ///< the file was read
  std::optional<std::string> reason;  ///< read but not decoded: the reason it counts under
  std::uint64_t outside = 0;          ///< rows dropped by the window
  bufr_obs::Counters counters;        ///< of this payload's messages alone
};

/// A part of one payload's conversion as it is handed to the writing
/// thread: rows inside the window, in order, then (the payload's last
/// piece) what the payload amounts to.
struct Piece {
  std::vector<TableRow> rows;
  std::optional<Converted> end;
};

using Hand = sl_store::in_order::Hand<Piece>;

// The rows of a payload go to the writing thread this many at a time, so a
// payload's rows are never all held, however many its few bytes expand to
// (ten compressed messages of 1,100 bytes make 3,276,750 rows). 4,096 rows
// take about 1 MB.
constexpr std::size_t kPieceRows = 4096;
// The bytes of rows that wait for the writing thread, over all payloads
// being converted: a converter whose payload is not the one being written
// waits once its pieces would pass them.
constexpr std::uint64_t kBytesAhead = std::uint64_t{64} << 20;
// A payload's decoded messages are kept from the reading that checks them
// to the conversion while they take no more than this (every ordinary
// payload), and are decoded a second time, one message at a time, when
// they take more. Decoding is about half of a conversion's time (over the
// 21 MB of bench_wis2_table's archive, 344 ms of 675 ms, the best of eight
// runs), which a second decoding of every payload would add again.
constexpr std::uint64_t kKeptBytes = std::uint64_t{4} << 20;

/// The heap bytes a text holds beyond its own object.
std::uint64_t held_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

/// The bytes the rows hold, as they wait to be written.
std::uint64_t bytes_of(const std::vector<TableRow>& rows) {
  std::uint64_t bytes = sizeof(Piece) + rows.capacity() * sizeof(TableRow);
  for (const TableRow& row : rows) {
    bytes += held_bytes(row.source) + held_bytes(row.station_id) + held_bytes(row.variable) +
             held_bytes(row.revision);
  }
  return bytes;
}

/// The bytes a decoded message holds, about: its items and their lists.
std::uint64_t bytes_of(const sl_obs::bufr::Message& message) {
  std::uint64_t bytes = sizeof message + message.descriptors.capacity() * sizeof(std::uint32_t) +
                        message.subsets.capacity() * sizeof(message.subsets[0]);
  for (const auto& subset : message.subsets) bytes += subset.capacity() * sizeof(subset[0]);
  return bytes;
}

/// Gathers a payload's converted rows and hands those inside the window to
/// the writing thread, `kPieceRows` at a time.
class RowPieces {
 public:
  RowPieces(const TableJob& job, Converted& out, Hand& hand) : job_(job), out_(out), hand_(hand) {}

  /// Where the conversion appends its rows.
  std::vector<TableRow>& rows() { return rows_; }

  /// Hands the rows over once there are enough of them (or `last`).
  void hand_over(bool last = false) {
    if (rows_.size() < kPieceRows && !last) return;
    const auto dropped = std::remove_if(rows_.begin(), rows_.end(),
                                        [&](const TableRow& row) { return !inside(job_, row); });
    out_.outside += static_cast<std::uint64_t>(rows_.end() - dropped);
    rows_.erase(dropped, rows_.end());
    if (!rows_.empty()) {
      const std::uint64_t bytes = bytes_of(rows_);
      hand_(Piece{std::exchange(rows_, {}), std::nullopt}, bytes);
    }
  }

 private:
  const TableJob& job_;
  Converted& out_;
  Hand& hand_;
  std::vector<TableRow> rows_;
};

/// Converts the message's subsets one after another into pieces of rows.
void convert_message(const sl_obs::bufr::Message& message, const RowProvenance& provenance,
                     Converted& out, RowPieces& pieces) {
  for (std::size_t i = 0; i < message.subsets.size(); ++i) {
    bufr_obs::append_rows(message, i, i + 1, provenance, out.counters, pieces.rows());
    pieces.hand_over();
  }
}

/// Decodes the payload's bytes and hands its rows over in pieces. Every
/// message is decoded first, one at a time, as a refused message fails the
/// whole payload and no row of it may reach the table before that is
/// known; the rows are then converted from the messages kept, or from a
/// second decoding when they were too many to keep.
void convert_bytes(const TableJob& job, std::string_view bytes, const std::string& label,
                   const RowProvenance& provenance, Converted& out, Hand& hand) {
  PayloadRecord& record = out.record;
  PayloadRecord decoded;
  std::vector<sl_obs::bufr::Message> kept;
  std::uint64_t kept_bytes = 0;
  bool keeping = true;
  sl_obs::bufr::MessageReader reader(bytes, label);
  for (;;) {
    auto message = reader.next();
    if (!message) {
      out.reason = reason_of(message.error().message);
      record.error = std::move(message.error().message);
      return;
    }
    if (!*message) break;
    decoded.kind = bufr_obs::Kind::of(**message);
    decoded.subsets += (*message)->subsets.size();
    decoded.master_table_version = (*message)->master_table_version;
    ++decoded.messages;
    if (!keeping) continue;
    kept_bytes += bytes_of(**message);
    if (kept_bytes <= kKeptBytes) {
      kept.push_back(std::move(**message));
    } else {
      keeping = false;
      std::vector<sl_obs::bufr::Message>().swap(kept);
    }
  }
  record.kind = decoded.kind;
  record.subsets = decoded.subsets;
  record.master_table_version = decoded.master_table_version;
  record.messages = decoded.messages;

  RowPieces pieces(job, out, hand);
  if (keeping) {
    for (const sl_obs::bufr::Message& message : kept)
      convert_message(message, provenance, out, pieces);
  } else {
    sl_obs::bufr::MessageReader again(bytes, label);
    for (;;) {
      auto message = again.next();
      // The same bytes decode as they did a moment ago.
      if (!message) throw std::logic_error(label + ": decoded otherwise the second time");
      if (!*message) break;
      convert_message(**message, provenance, out, pieces);
    }
  }
  pieces.hand_over(true);
}

/// Reads, decodes and converts one payload, handing its rows and then what
/// it amounts to over. Touches nothing shared but the job and the index,
/// both only read, so payloads convert side by side.
void convert_payload(const TableJob& job, const wis2::ArchiveIndex& index,
                     const wis2::Payload& payload, Hand& hand) {
  Converted out;
  PayloadRecord& record = out.record;
  record.path = sl_obs::absolute_uri(payload.path);
  record.centre = payload.centre;
  auto end = [&] { hand(Piece{{}, std::move(out)}, sizeof(Piece)); };
  auto bytes = sl_store::files::read_file(payload.path, wis2::kPayloadFileCap);
  if (!bytes) {
    const sl_store::files::ReadError& e = bytes.error();
    record.error = "cannot read: " + (e.over_cap() ? e.message(text::path_text(payload.path))
                                                   : os_error_text(e.os_errno));
    return end();
  }
  out.read = true;
  const std::string name = sl_obs::fetch_intake::match_name(payload.path.native());
  const std::optional<wis2::IndexEntry> entry = sl_obs::fetch_intake::lookup(index, name);
  record.bytes = bytes->size();
  record.sha256 = digest_of(entry, *bytes);
  RowProvenance provenance;
  provenance.revision = sl_obs::table::revision_of(record.sha256);
  if (entry) {
    provenance.published_time = entry->published;
    provenance.received_time = entry->received;
  }

  const std::string label = payload.centre + "/" + name;
  if (entry && entry->integrity_verified == false) {
    // Archived as downloaded, but not what its notification announced.
    out.reason = std::string(wis2::kDigestMismatch);
    record.error = label + ": " + std::string(wis2::kDigestMismatch);
    return end();
  }
  convert_bytes(job, *bytes, label, provenance, out, hand);
  end();
}

/// Everything one run accumulates over its payloads; the record's counts,
/// maps and payload entries are filled in place.
struct TableRun {
  explicit TableRun(const TableJob& job) : writer(job.out) {}

  TableWriter writer;
  sl_obs::table::VariableCounts pushed;  ///< filled by the writer; the record uses its counters
  table_record::Record record;
  std::uint64_t payload_rows = 0;  ///< rows of the payload being taken, so far

  /// Takes the next piece in list order: its rows into the table, and a
  /// payload's last piece into the totals.
  void take(Piece&& piece) {
    payload_rows += piece.rows.size();
    for (TableRow& row : piece.rows) writer.push(std::move(row), pushed);
    if (piece.end) take(std::move(*piece.end), std::exchange(payload_rows, 0));
  }

  /// Adds one converted payload, whose `rows` rows are in the table.
  void take(Converted&& converted, std::uint64_t rows) {
    table_record::Record& totals = record;
    PayloadRecord& payload = converted.record;
    if (!converted.read) {
      ++totals.payloads_unreadable;
    } else if (converted.reason) {
      ++totals.payloads_unreadable;
      ++totals.unreadable_reasons[*converted.reason];
    } else {
      payload.rows = rows;
      totals.rows_outside_window += converted.outside;
      bufr_obs::add(totals.counters, converted.counters);
      totals.rows_by_centre[payload.centre] += payload.rows;
      if (payload.kind) ++totals.payloads_by_kind[std::string(payload.kind->text())];
      ++totals.payloads_decoded;
    }
    totals.records.push_back(std::move(payload));
  }
};

/// The threads that convert payloads beside the one that writes the table:
/// a few, as the writing thread and the table's own stream keep two busy.
unsigned conversion_workers() { return sl_store::cores::threads_for(2, 3); }

/// Converts every payload, several at a time, and adds each to the run in
/// list order, so the table and record are those of one payload after
/// another. What waits converted is bounded: a few payloads, and the bytes
/// of their rows.
void convert_all(TableRun& run, const TableJob& job, const wis2::ArchiveIndex& index,
                 const std::vector<wis2::Payload>& payloads) {
  const unsigned workers = conversion_workers();
  sl_store::in_order::stream<Piece>(
      payloads.size(), workers, {4 * std::size_t{workers + 1}, kBytesAhead},
      [&](std::size_t i, Hand& hand) { convert_payload(job, index, payloads[i], hand); },
      [&](std::size_t, Piece&& piece) { run.take(std::move(piece)); });
}

/// The --out guard over thousands of payloads, in shares on the worker
/// threads: each share is refused at its own first input that --out would
/// overwrite, and the shares are taken in order, so the refusal is the one
/// the whole list gives.
table_command::Status guard_out(const fs::path& out, std::span<const fs::path> inputs) {
  constexpr std::size_t kShare = 512;
  const std::size_t shares = (inputs.size() + kShare - 1) / kShare;
  if (shares <= 1) return table_command::guard_out(out, inputs);
  const unsigned workers = conversion_workers();
  table_command::Status first;
  sl_store::in_order::run<table_command::Status>(
      shares, workers, shares,
      [&](std::size_t i) {
        return table_command::guard_out(
            out, inputs.subspan(i * kShare).first(std::min(kShare, inputs.size() - i * kShare)));
      },
      [&](std::size_t, table_command::Status share) {
        if (first && !share) first = std::move(share);
      });
  return first;
}

/// The archive's payloads, then the named ones; the archive's index.
struct Inputs {
  wis2::ArchiveIndex index;
  std::vector<wis2::Payload> payloads;
  std::vector<fs::path> read;  ///< every file the run reads, for the --out guard
};

// The records earlier runs moved aside ("record-{stamp}.json"), oldest
// first, then "record.json". A directory that cannot be listed has none; its
// "record.json" then fails with the reading's own message.
std::vector<fs::path> records_of(const fs::path& dir) {
  std::vector<fs::path> records;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 12 && name.starts_with("record-") && name.ends_with(".json") &&
        it->is_regular_file(ec)) {
      records.push_back(it->path());
    }
  }
  std::sort(records.begin(), records.end());
  records.push_back(dir / "record.json");
  return records;
}

// An archive whose records do not name every payload and message file holds
// files of a run that wrote no record: its rows would carry nothing of their
// notifications, so the archive is refused. Returns the payload files, so
// the archive is listed once.
Result<std::vector<wis2::Payload>> listed_payloads(const fs::path& dir,
                                                   const std::set<std::string>& listed) {
  auto payloads = wis2::list_archive_payloads(dir / "payloads");
  if (!payloads) return std::unexpected(payloads.error());
  auto messages = wis2::list_archive_payloads(dir / "messages");
  if (!messages) return std::unexpected(messages.error());
  std::uint64_t unlisted = 0;
  std::optional<fs::path> first;
  for (const std::vector<wis2::Payload>* files : {&*payloads, &*messages}) {
    for (const wis2::Payload& file : *files) {
      const std::string path = file.path.string();
      if (path.ends_with("-notjson.bin")) continue;  // listed by count only
      if (listed.contains(wis2::listed_key(path))) continue;
      ++unlisted;
      if (!first) first = file.path;
    }
  }
  if (unlisted == 0) return std::move(*payloads);
  return s3::fail(text::path_text(dir / "record.json") + " does not list " +
                  std::to_string(unlisted) + " of the archive's files, the first " +
                  text::path_text(*first));
}

Result<Inputs> inputs_of(const Options& options) {
  Inputs in;
  if (options.archive) {
    const fs::path dir(*options.archive);
    std::set<std::string> listed;
    for (const fs::path& path : records_of(dir)) {
      auto record = read_record(path);
      if (!record) return std::unexpected(record.error());
      for (auto& [name, entry] : record->index) in.index.insert_or_assign(name, std::move(entry));
      listed.merge(record->listed);
      in.read.push_back(path);
    }
    auto payloads = listed_payloads(dir, listed);
    if (!payloads) return std::unexpected(payloads.error());
    in.payloads = std::move(*payloads);
  }
  for (const std::string& named : options.payloads) {
    in.payloads.push_back(wis2::Payload{fs::path(named), "named"});
  }
  if (in.payloads.empty())
    return s3::fail("--archive DIR (with payloads) or --payloads is required");
  for (const wis2::Payload& p : in.payloads) in.read.push_back(p.path);
  return in;
}

}  // namespace

Result<std::string> cmd_table(const Options& options) {
  auto job = job_of(options);
  if (!job) return std::unexpected(job.error());
  auto inputs = inputs_of(options);
  if (!inputs) return std::unexpected(inputs.error());
  if (auto guarded = guard_out(job->out, inputs->read); !guarded) {
    return std::unexpected(guarded.error());
  }
  auto hold = table_command::OutputHold::take(job->out, table_record::kSchema);
  if (!hold) return std::unexpected(hold.error());

  TableRun run(*job);
  convert_all(run, *job, inputs->index, inputs->payloads);
  return table_command::write_table(
      *hold, run.writer, [&](const sl_obs::table::WrittenTable& written) {
        table_record::Record& record = run.record;
        record.csv = job->out;
        record.written = written;
        record.window_start = job->window.start;
        record.window_end = job->window.end;
        return sl_obs::record::record_text(table_record::record_json(record));
      });
}

}  // namespace sl_wis2
