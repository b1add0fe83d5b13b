/*
 * Handles what command-line programs have in common around their own work: checking arguments,
 * answering help and version requests, wording usage errors and ending the run. A command's result
 * goes to finish, which delivers a success to the output stream and returns 0. A failure,
 * including one of the delivery itself, becomes a message on the error stream and status 1.
 */
#include "sl_obs/cli.hpp"

#include "sl_nexrad/text.hpp"
#include "sl_store/error.hpp"
#include "sl_store/output.hpp"

namespace sl_obs::cli {

namespace text = sl_nexrad::text;

// Skips the program's own name, so the number in the message counts from the first real argument.
// One bad argument fails the whole list.
Result<std::vector<std::string>> arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (std::optional<text::Utf8Error> bad = text::utf8_error(arg)) {
      return sl_nexrad::s3::fail("argument " + std::to_string(i) +
                                 " is not UTF-8: " + bad->message());
    }
    args.emplace_back(arg);
  }
  return args;
}

std::string version_line(std::string_view name) {
  std::string line(name);
  line += ' ';
  line += kVersion;
  line += '\n';
  return line;
}

// Looks at the first argument alone, so a help flag further on is not answered here. No value
// means the program should carry on with its work.
std::optional<std::string> startup_text(const Program& program, std::span<const std::string> args) {
  if (args.empty()) return program.usage;
  const std::string& first = args.front();
  if (first == "--help" || first == "-h" || first == "help") return program.usage;
  if (first == "-V" || first == "--version") return version_line(program.name);
  if (first == "--abi") return std::string(program.abi);
  return std::nullopt;
}

namespace {

// The blank line followed by the usage text is the layout one_line looks for when it leaves the
// usage unescaped; change the two together.
Error usage_error(std::string_view what, std::string_view word, std::string_view usage) {
  std::string message(what);
  message += text::quoted(word);
  message += "\n\n";
  message += usage;
  return sl_nexrad::s3::boxed_error(std::move(message));
}

}  // namespace

Error unknown_option(std::string_view word, std::string_view usage) {
  return usage_error("unknown option ", word, usage);
}

Error unknown_subcommand(std::string_view word, std::string_view usage) {
  return usage_error("unknown subcommand ", word, usage);
}

Error needs_value(std::string_view name) {
  return sl_nexrad::s3::boxed_error(std::string(name) + " needs a value");
}

Result<std::uint64_t> count(std::string_view value, std::string_view complaint) {
  auto parsed = text::parse_u64(value);
  if (!parsed) return sl_nexrad::s3::fail(std::string(complaint) + text::quoted(value));
  return *parsed;
}

// Pieces are trimmed and empty ones dropped, so "a,,b, " gives a and b, and an empty value gives
// an empty list.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view piece = text::trim(value.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

// Empty text passes, so a caller that needs at least one character must check that itself.
bool ascii_alnum(std::string_view text) {
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

Outcome outcome(std::string_view name, const Result<std::string>& result) {
  if (result) return Outcome{0, *result, {}};
  std::string err(name);
  err += ": ";
  err += result.error().message;
  err += '\n';
  return Outcome{1, {}, std::move(err)};
}

namespace {

void write_flushed(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The error's sentence as one line, its control characters (a path's line
// feed, an escape) spelled out; what some errors show after it on lines of
// their own stays as it is: the usage text after a blank line that a usage
// error ends with, or the record (a JSON text, whose strings hold no
// control character) that a verify mismatch shows.
std::string one_line(std::string_view message, std::string_view usage) {
  // The two extra characters are the line feeds of the blank line. Without a blank line before it,
  // a matching ending is treated as part of the sentence.
  if (!usage.empty() && message.size() >= usage.size() + 2 && message.ends_with(usage)) {
    const std::string_view head = message.substr(0, message.size() - usage.size());
    if (head.ends_with("\n\n")) {
      return text::spelled_out(head.substr(0, head.size() - 2)) + "\n\n" + std::string(usage);
    }
  }
  // Everything from the first line that starts with a brace is passed on unchanged; only the text
  // before it is spelled out.
  if (const std::size_t block = message.find("\n{"); block != std::string_view::npos) {
    return text::spelled_out(message.substr(0, block)) + std::string(message.substr(block));
  }
  return text::spelled_out(message);
}

}  // namespace

// The first entry for the word wins. An empty answer makes finish add nothing to its message.
std::string_view kept_without_output(std::span<const Kept> kept, std::string_view word) {
  for (const Kept& k : kept) {
    if (k.word == word) return k.kept;
  }
  return {};
}

int finish(std::string_view name, const Result<std::string>& result, std::FILE* out, std::FILE* err,
           const Delivery& delivery) {
  if (result) {
    auto delivered = sl_store::output::deliver(out, *result, delivery.close);
    if (delivered) return 0;
    std::string message = "standard output: " + sl_store::error::os_error_text(delivered.error());
    if (!delivery.kept.empty()) {
      message += "; ";
      message += delivery.kept;
    }
    // Reports the failed delivery through the error branch below. The call goes one level deep,
    // because the result it passes is a failure.
    return finish(name, sl_nexrad::s3::fail(std::move(message)), out, err);
  }
  const Result<std::string> line =
      sl_nexrad::s3::fail(one_line(result.error().message, delivery.usage));
  const Outcome failed = outcome(name, line);
  write_flushed(err, failed.err);
  return failed.status;
}

// Writes the pieces straight from the views instead of joining them, since building a string could
// run out of memory again.
int out_of_memory(std::string_view name, std::FILE* err) {
  constexpr std::string_view kTail = ": out of memory\n";
  std::fwrite(name.data(), 1, name.size(), err);
  std::fwrite(kTail.data(), 1, kTail.size(), err);
  std::fflush(err);
  return 1;
}

}  // namespace sl_obs::cli
