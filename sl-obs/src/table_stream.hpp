#pragma once
// The stream behind TableWriter: renders rows into the temporary file
// beside the CSV on threads of its own.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_obs/detail/line_renderer.hpp"
#include "sl_obs/table.hpp"
#include "sl_store/files.hpp"

namespace sl_obs::table::detail {

/// The CSV rendered straight into an exclusive temporary beside its path.
/// Pushed rows are copied into a batch of a few thousand; full batches are
/// handed in turn to two threads of their own, which render each into a
/// text while the next batch fills; the texts, taken back in batch order,
/// go to two more long-lived threads, one hashing them and one writing them
/// to the temporary, each at its own pace a few texts apart, while the next
/// ones are rendered. So the stream holds a few batches and their texts
/// whatever the size of the table, and the one who pushes only copies rows.
/// Parts pushed whole are made and rendered on threads of their own
/// (`push_parts`). A failure to create the directories or the temporary,
/// or to write, is kept and reported by `seal`; later lines are dropped.
/// The temporary is removed unless `place` places it.
///
/// The file forces what is written to disk every few mebibytes while the
/// writing goes on (AtomicFile), so the sync at the end has little left to
/// wait for.
class TableStream {
 public:
  /// Starts the text with the header line; creates missing parent
  /// directories of `path` and the temporary.
  explicit TableStream(std::filesystem::path path);
  ~TableStream();
  TableStream(const TableStream&) = delete;
  TableStream& operator=(const TableStream&) = delete;

  /// Adds the row's line after those pushed before.
  void push(const TableRow& row);
  void push(TableRow&& row);
  /// Adds the lines of the parts after those pushed before, made and
  /// rendered on up to `kPartThreads` threads of their own at most twice as
  /// many parts ahead of the write, or on the caller's thread when no
  /// thread can be had. Returns the number of rows the parts held.
  std::uint64_t push_parts(std::size_t parts, const PartMaker& make, VariableCounts& counts);
  /// Writes what is left: the digest and byte count of everything written,
  /// or the message of the first failure ("cannot create {}: {}" or "cannot
  /// write {}: {}"), the temporary then removed. Once only: a later call
  /// fails. The file is not yet in place: `sync` and `place` place it.
  sl_nexrad::s3::Result<std::pair<std::string, std::uint64_t>> seal();
  /// After a successful `seal`: forces the file to disk; on failure
  /// ("cannot write {}: {}") the temporary is removed.
  sl_nexrad::s3::Result<void> sync();
  /// After a successful `sync`: renames the temporary over the path; on
  /// failure ("cannot write {}: {}") the temporary is removed.
  sl_nexrad::s3::Result<void> place();

  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::size_t kBatchRows = 8192;
  static constexpr std::size_t kRenderers = 2;
  static constexpr std::size_t kPartThreads = 6;
  /// Texts handed to the hashing and writing threads and not yet done by
  /// both.
  static constexpr std::size_t kSendSlots = 4;

  /// One rendering thread and what it works on. Its fields other than
  /// `busy` belong to the thread while `busy` is set, else to the stream.
  struct Renderer {
    LineRenderer lines;
    std::vector<TableRow> rows;
    std::size_t count = 0;
    std::string text;           ///< the lines of the last batch rendered
    bool busy = false;          ///< rows handed over, text not made yet
    bool holds_text = false;    ///< text not written yet
    std::exception_ptr thrown;  ///< the thread's exception, which ended it
    std::thread thread;
  };

  /// The row slot the next push fills, the filled batch sent first.
  TableRow& next_slot();
  /// Hands the filled batch to the next renderer in turn, once it has
  /// rendered its last one, whose text is written first (the batch is
  /// rendered and written here when no thread can be had).
  void send_batch();
  /// Waits for the renderer to be idle, then writes its text, if any.
  void collect(Renderer& renderer);
  /// A rendering thread: renders each batch handed to it until closed.
  void render_batches(Renderer& renderer);
  /// Ends the rendering threads once they have rendered what they hold.
  void stop_rendering();
  /// Writes the texts of every batch pushed so far.
  void write_batches();
  /// Hands the text to the hashing and the writing thread once a slot is
  /// free (the text is hashed and written here when no thread can be had);
  /// `text` is left empty, with the room of a text they are done with.
  void write_text(std::string& text);
  /// Starts the hashing and the writing thread, once; false when they
  /// cannot both be had.
  bool start_sending();
  /// The hashing thread (`hashing`, counting in `hashed_`) or the writing
  /// one (counting in `written_`): every text handed over, in order, until
  /// the sending is closed and nothing is left.
  void send_texts(std::uint64_t& done, bool hashing);
  /// Ends both threads once they are done with every text handed over.
  void stop_sending();
  /// Hashes and writes `bytes`.
  void take_in(std::string_view bytes);
  /// Writes `bytes`, unless an earlier write failed.
  void write_out(std::string_view bytes);

  std::filesystem::path path_;
  std::optional<sl_store::files::AtomicFile> file_;
  std::string failure_;  ///< the message of the first failure
  sl_nexrad::s3::Sha256 digest_;
  std::uint64_t bytes_ = 0;
  // Text i is in slot i % kSendSlots from its handing over until it is both
  // hashed and written; the counts change under `send_mutex_`. Once the
  // threads run, only the hashing one touches `digest_`, and only the
  // writing one `file_`, `failure_` and `bytes_`, until they end.
  std::string sent_texts_[kSendSlots];
  std::uint64_t handed_ = 0;
  std::uint64_t hashed_ = 0;
  std::uint64_t written_ = 0;
  bool send_closing_ = false;
  bool send_tried_ = false;
  std::thread hasher_;
  std::thread writer_;
  std::mutex send_mutex_;
  std::condition_variable send_wake_;
  bool finished_ = false;

  std::vector<TableRow> filling_rows_;  ///< slots assigned over, keeping their storage
  std::size_t filled_ = 0;
  Renderer renderers_[kRenderers];
  std::size_t next_renderer_ = 0;
  bool threads_tried_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
};

}  // namespace sl_obs::table::detail
