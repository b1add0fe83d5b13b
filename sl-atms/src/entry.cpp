#include "sl_atms/entry.hpp"

#include <cerrno>
#include <cstdio>

#include "sl_atms/inventory.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/error.hpp"

namespace sl_atms {

namespace {

Outcome failure(std::string message) { return Outcome{"", std::move(message), 2, false}; }
Outcome printed(std::string_view text) { return Outcome{std::string(text), "", 0, false}; }

Outcome run_inventory(std::span<const std::string> rest, const ToolStamp& stamp) {
  if (rest.empty()) return failure(std::string(kUsage));
  Result<Inventory> record = inventory(rest[0], stamp);
  if (!record) return failure(record.error().message);
  try {
    return Outcome{pretty(record->to_json()) + "\n", "", 0, true};
  } catch (const nlohmann::json::exception& e) {
    return failure(e.what());
  }
}

// Writes all of `text` and flushes while holding the stream's lock; the
// system's text on failure.
std::optional<std::string> write_checked(std::FILE* stream, const std::string& text) {
  flockfile(stream);
  const std::size_t written = fwrite_unlocked(text.data(), 1, text.size(), stream);
  const int write_errno = errno;
  const bool flushed = fflush_unlocked(stream) == 0;
  const int flush_errno = errno;
  funlockfile(stream);
  if (written != text.size()) return sl_store::error::os_error_text(write_errno);
  if (!flushed) return sl_store::error::os_error_text(flush_errno);
  return std::nullopt;
}

}  // namespace

Outcome run(std::span<const std::string> args, const ToolStamp& stamp) {
  if (args.empty()) return printed(kUsage);
  const std::string& word = args[0];
  const std::span<const std::string> rest = args.subspan(1);
  if (word == "-h" || word == "--help") return printed(kUsage);
  if (word == "--abi") return printed(kAbi);
  if (word == "inventory") return run_inventory(rest, stamp);
  return failure("unknown command " + word + "\n" + std::string(kUsage));
}

int main(int argc, char** argv, const ToolStamp& stamp) {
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
  Outcome outcome = run(args, stamp);
  if (outcome.status == 0) {
    std::optional<std::string> trouble = write_checked(stdout, outcome.out);
    if (!trouble || !outcome.checked_output) return 0;
    outcome = failure(*trouble);
  }
  const std::string line = "sl_atms: " + outcome.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return outcome.status;
}

}  // namespace sl_atms
