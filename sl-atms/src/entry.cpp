#include "sl_atms/entry.hpp"

#include <csignal>
#include <cstdio>
#include <new>

#include "sl_atms/decode.hpp"
#include "sl_atms/inventory.hpp"
#include "sl_atms/thin.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/cleanup.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/output.hpp"
#include "sl_store/reader.hpp"

namespace sl_atms {

namespace {

Outcome failure(std::string message) { return Outcome{"", std::move(message), 2}; }
Outcome printed(std::string_view text, std::string_view kept = {}) {
  return Outcome{std::string(text), "", 0, kept};
}

// What stays in place when a command's summary is lost.
constexpr std::string_view kDecodeKept =
    "the decoded arrays and metadata.json are in place but the summary was not printed";
constexpr std::string_view kThinKept =
    "the thinned arrays and metadata.json are in place but the summary was not printed";

// The failure as one line: its control characters (a path's line feed, an
// escape) spelled out, but for the usage text that a usage failure ends with.
std::string one_line(std::string_view message) {
  if (message == kUsage) return std::string(message);
  if (message.ends_with(kUsage)) {
    const std::string_view head = message.substr(0, message.size() - kUsage.size());
    if (head.ends_with('\n')) {
      return sl_nexrad::text::spelled_out(head.substr(0, head.size() - 1)) + "\n" +
             std::string(kUsage);
    }
  }
  return sl_nexrad::text::spelled_out(message);
}

Outcome run_inventory(std::span<const std::string> rest, const ToolStamp& stamp,
                      const WorkerSettings& worker) {
  if (rest.empty()) return failure(std::string(kUsage));
  Result<std::string> text = contained_inventory(worker, rest[0], stamp);
  if (!text) return failure(text.error().message);
  return Outcome{std::move(*text) + "\n", "", 0};
}

// The words of a pairs file: its whole text, which must be UTF-8.
Result<std::vector<std::string>> pairs_file_words(std::string_view path) {
  std::expected<std::string, sl_store::files::ReadError> bytes =
      sl_store::files::read_file(std::string(path), kPairsFileCap);
  if (!bytes) return fail(bytes.error().message(path));
  const std::string_view text(*bytes);
  if (!sl_nexrad::text::is_utf8(text))
    return fail(std::string(path) + ": stream did not contain valid UTF-8");
  return pair_words(text);
}

Outcome run_decode(std::span<const std::string> rest, const ToolStamp& stamp,
                   const WorkerSettings& worker) {
  if (rest.empty()) return failure(std::string(kUsage));
  const std::string& output_dir = rest[0];
  const std::span<const std::string> items = rest.subspan(1);
  std::vector<std::string> words(items.begin(), items.end());
  if (items.size() == 1 && items[0].starts_with('@')) {
    Result<std::vector<std::string>> from_file =
        pairs_file_words(std::string_view(items[0]).substr(1));
    if (!from_file) return failure(from_file.error().message);
    words = std::move(*from_file);
  }
  std::optional<std::vector<Pair>> pairs = pairs_of(words);
  if (!pairs) return failure("decode needs SDR GEO pairs");
  DecodeSettings settings;
  settings.worker = worker;
  Result<DecodeMetadata> record = decode(output_dir, *pairs, stamp, settings);
  if (!record) return failure(record.error().message);
  return printed(decode_summary(*record, output_dir), kDecodeKept);
}

Outcome run_thin(std::span<const std::string> rest, const ToolStamp& stamp) {
  if (rest.size() < 2) return failure(std::string(kUsage));
  Result<ThinOptions> options = parse_thin_options(rest.subspan(2));
  if (!options) return failure(options.error().message);
  Result<ThinMetadata> record = thin(rest[0], rest[1], *options, stamp);
  if (!record) return failure(record.error().message);
  return printed(thin_summary(*record, rest[0]), kThinKept);
}

// Whether the command reads HDF5 files, in children of the contained
// reader: only then is the reader looked for (and its build checked).
bool reads_files(std::span<const std::string> args) {
  return args.size() >= 2 && (args[0] == "inventory" || args[0] == "decode");
}

// The program: arguments checked, the command run
// and its outcome printed.
int run_main(int argc, char** argv, const ToolStamp& stamp) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (auto bad = sl_nexrad::text::utf8_error(arg)) {
      const std::string message =
          "sl_atms: argument " + std::to_string(i) + " is not UTF-8: " + bad->message() + "\n";
      std::fwrite(message.data(), 1, message.size(), stderr);
      return 2;
    }
    args.emplace_back(arg);
  }
  WorkerSettings worker;
  Outcome outcome;
  if (reads_files(args)) {
    std::expected<std::filesystem::path, std::string> reader =
        sl_store::reader::of_this_build(SL_ATMS_READER, SL_HELPER_FROM_BIN, stamp.source_rev);
    if (reader) worker.program = std::move(*reader);
    outcome = reader ? run(args, stamp, worker) : failure(reader.error());
  } else {
    outcome = run(args, stamp, worker);
  }
  if (outcome.status == 0) {
    // Written, flushed and closed: a file system may report a failed
    // write only at the close.
    const auto delivered = sl_store::output::deliver(stdout, outcome.out, true);
    if (delivered) return 0;
    std::string message = "standard output: " + sl_store::error::os_error_text(delivered.error());
    if (!outcome.kept.empty()) message += "; " + std::string(outcome.kept);
    outcome = failure(std::move(message));
  }
  const std::string line = "sl_atms: " + one_line(outcome.message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return outcome.status;
}

}  // namespace

Outcome run(std::span<const std::string> args, const ToolStamp& stamp,
            const WorkerSettings& worker) {
  if (args.empty()) return printed(kUsage);
  const std::string& word = args[0];
  const std::span<const std::string> rest = args.subspan(1);
  if (word == "-h" || word == "--help") return printed(kUsage);
  if (word == "--abi") return printed(kAbi);
  if (word == "inventory") return run_inventory(rest, stamp, worker);
  if (word == "decode") return run_decode(rest, stamp, worker);
  if (word == "thin") return run_thin(rest, stamp);
  return failure("unknown command " + word + "\n" + std::string(kUsage));
}

int main(int argc, char** argv, const ToolStamp& stamp) {
  // A file-size limit makes a write fail with EFBIG, an ordinary write
  // error that is reported and cleaned up, rather than ending the process
  // by a signal with its staged files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  sl_store::output::hold_standard_descriptors();
  sl_store::cleanup::install_signal_handlers();
  try {
    return run_main(argc, argv, stamp);
  } catch (const std::bad_alloc&) {
    static constexpr std::string_view kLine = "sl_atms: out of memory\n";
    std::fwrite(kLine.data(), 1, kLine.size(), stderr);
    return 1;
  }
}

}  // namespace sl_atms
