#pragma once
// How a command replaces the files of its output directory: the run holds
// the directory's lock, builds every new file under a hidden name beside its
// target, and renames them over their targets only once all are written and
// forced to disk. Until then the targets keep what they held; a link among
// them is replaced by the new file, never written through.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_atms/result.hpp"
#include "sl_store/cleanup.hpp"
#include "sl_store/output.hpp"

namespace sl_atms {

/// The hold of one directory for the length of a run, flock(2) on the
/// directory itself (sl_store::output::Hold), so there is no lock file that
/// could be planted as a link, and nothing is left behind. Exclusive for a
/// run that writes the directory: it is made with its missing parents
/// (removed again unless the hold is kept; a failure reads "{dir}: {system
/// text}") and a second run fails at once with "{dir}: another run is
/// writing this output". Shared for a run that reads it (thin of its
/// decoded directory): nothing is made, and a writer's hold excludes it
/// for as long as the reader holds it, so the reader sees one whole write.
sl_nexrad::s3::Result<sl_store::output::Hold> hold_directory(std::string_view dir,
                                                             sl_store::output::Share share);

/// New files of one directory, each created exclusively under a hidden name
/// (".{name}.tmp-{pid}-{counter}") and renamed over its target by place().
/// Whatever was staged and not placed is removed when the object goes, or
/// by a terminating signal; a staged file of a run that died is removed
/// when its target is staged again. Used only under the directory's lock.
/// Messages name the target, "{dir}/{name}: {system text}", as a write of
/// the target itself would.
class StagedFiles {
 public:
  /// Test hook: called with each target just before its staged file is
  /// renamed over it.
  using RenameHook = std::function<void(const std::string& target)>;

  explicit StagedFiles(std::string dir, RenameHook before_rename = {})
      : dir_(std::move(dir)), before_rename_(std::move(before_rename)) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  /// Creates the staged file of target `name` (never through a link) and
  /// gives its index; its descriptor is fd(index) until place().
  sl_nexrad::s3::Result<std::size_t> create(std::string_view name);
  /// A staged file holding `bytes`, written with one whole-file write.
  sl_nexrad::s3::Result<void> write(std::string_view name, std::string_view bytes);

  int fd(std::size_t index) const { return entries_[index].fd; }
  const std::string& target(std::size_t index) const { return entries_[index].target; }

  /// Forces every staged file to disk and closes it, then renames each over
  /// its target in the order they were staged, and syncs the directory. A
  /// target that is a directory fails before any rename. The last staged
  /// file is the run's record: its old target is removed, and that removal
  /// made durable, before the first rename, so that from then on until the
  /// new record takes its name the directory holds no record at all. Were
  /// the run to die or a rename to fail between the renames, what is left
  /// is either the previous output whole or arrays without a record, never
  /// an old record beside new arrays. An old file that is replaced gets a
  /// second, temporary name just before its rename, removed on a thread
  /// once the rename is done, so that its blocks are freed beside the later
  /// renames; place() returns once they are all gone.
  sl_nexrad::s3::Result<void> place();

 private:
  struct Entry {
    std::string target, temp;
    int fd = -1;
    bool placed = false;
    sl_store::cleanup::Entry on_signal;  ///< the temporary, removed by a terminating signal
  };
  std::string dir_;
  RenameHook before_rename_;
  std::vector<Entry> entries_;
};

}  // namespace sl_atms
