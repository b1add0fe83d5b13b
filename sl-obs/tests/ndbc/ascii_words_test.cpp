#include "sl_obs/detail/ascii_words.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ndbc = sl_obs::ndbc;
using namespace std::string_literals;

namespace {

using Words = std::optional<std::vector<std::string>>;

// Two pages, the second one unreadable: a line copied to the end of the
// first has nothing readable after it, so a load past `end` faults.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + size_, size_, PROT_NONE) != 0) {
      munmap(base_, 2 * size_);
      base_ = nullptr;
    }
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * size_);
  }
  bool ok() const { return base_ != nullptr; }
  // `bytes` copied so that they end where the readable page ends.
  std::string_view place(std::string_view bytes) {
    char* at = base_ + size_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }

 private:
  std::size_t size_;
  char* base_ = nullptr;
};

// The words one split gives a taker that wants `room` of them (and must
// not be called again once it said so).
template <class Split>
Words split_with(std::size_t room, Split&& split) {
  std::vector<std::string> words;
  bool stopped = false;
  const bool ascii = split([&](std::string_view word) {
    EXPECT_FALSE(stopped) << "a word after the taker stopped: " << word;
    if (words.size() < room) words.emplace_back(word);
    stopped = words.size() >= room;
    return stopped;
  });
  if (!ascii) return std::nullopt;
  return words;
}

// The SSE2 split of `line` with room for `room` words, the line ending
// where the readable memory does (nothing past it may be loaded), then
// followed by `after` (which may be loaded and must change nothing).
std::vector<Words> fast_splits(GuardedPage& page, const std::string& line, std::size_t room,
                               const std::string& after) {
  std::vector<Words> got;
  const std::string_view at_end = page.place(line);
  got.push_back(split_with(room, [&](auto take) {
    return ndbc::ascii_words(at_end, at_end.data() + at_end.size(), take);
  }));
  const std::string_view both = page.place(line + after);
  const std::string_view before = both.substr(0, line.size());
  got.push_back(split_with(
      room, [&](auto take) { return ndbc::ascii_words(before, both.data() + both.size(), take); }));
  return got;
}

Words scalar_split(const std::string& line, std::size_t room) {
  return split_with(room, [&](auto take) { return ndbc::ascii_words_scalar(line, take); });
}

// The first `room` words of `all`.
Words first(const Words& all, std::size_t room) {
  if (!all) return std::nullopt;
  return std::vector<std::string>(all->begin(), all->begin() + std::min(room, all->size()));
}

// Bytes after a line that would change its words if they were read as part
// of it: word bytes, bytes outside ASCII, white space and a next line.
const std::string kAfter = "x\xC3\xA9y \t\xFF\nnext line 1 2 3 \x80" + std::string(64, 'z');

TEST(NdbcAsciiWords, BothSplitsGiveTheWordsOfEachLine) {
  struct Case {
    std::string what;
    std::string line;
    Words words;
  };
  const std::string w63(63, 'a'), w64(64, 'b'), w65(65, 'c'), w128(128, 'd');
  const Case cases[] = {
      {"empty", "", std::vector<std::string>{}},
      {"white space only", " \t\r\v\f ", std::vector<std::string>{}},
      {"one word", "MM", std::vector<std::string>{"MM"}},
      {"last word without trailing space", "2024 01 02",
       std::vector<std::string>{"2024", "01", "02"}},
      {"leading and trailing blanks", "  1  2  ", std::vector<std::string>{"1", "2"}},
      {"tabs", "\t2024\t\t01\t", std::vector<std::string>{"2024", "01"}},
      {"carriage return inside and at the end", "1\r2\r", std::vector<std::string>{"1", "2"}},
      {"vertical tab and form feed", "1\v2\f3", std::vector<std::string>{"1", "2", "3"}},
      {"line feed separates", "1\n2", std::vector<std::string>{"1", "2"}},
      {"other control bytes are word bytes",
       "a\x08"
       "b\x0E"
       "c \x1F\x1C\x7F \0d"s,
       std::vector<std::string>{"a\x08"
                                "b\x0E"
                                "c",
                                "\x1F\x1C\x7F", "\0d"s}},
      {"long run of spaces", "1" + std::string(150, ' ') + "2", std::vector<std::string>{"1", "2"}},
      {"spaces across two blocks, then a word", std::string(130, ' ') + "x",
       std::vector<std::string>{"x"}},
      {"line of 63 bytes", w63, std::vector<std::string>{w63}},
      {"line of 64 bytes", w64, std::vector<std::string>{w64}},
      {"line of 65 bytes", w65, std::vector<std::string>{w65}},
      {"line of 128 bytes", w128, std::vector<std::string>{w128}},
      {"63 bytes ending in a space", std::string(62, 'a') + " ",
       std::vector<std::string>{std::string(62, 'a')}},
      {"word ends on a block's last byte", std::string(60, ' ') + "abcd efg",
       std::vector<std::string>{"abcd", "efg"}},
      {"word starts on a block's first byte", std::string(63, ' ') + "abcd",
       std::vector<std::string>{"abcd"}},
      {"word across the first boundary", std::string(60, ' ') + "12345678 9",
       std::vector<std::string>{"12345678", "9"}},
      {"word across the second boundary", std::string(125, ' ') + "12345678",
       std::vector<std::string>{"12345678"}},
      {"word across two boundaries", "x " + w128 + " y", std::vector<std::string>{"x", w128, "y"}},
      {"no-break space between words",
       "1000.0\xC2\xA0"
       "20.0",
       std::nullopt},
      {"byte outside ASCII first", "\x80 1 2", std::nullopt},
      {"byte outside ASCII on a block's last byte", std::string(63, 'a') + "\xFF", std::nullopt},
      {"byte outside ASCII on the second block's first byte", std::string(64, ' ') + "\xFF 1",
       std::nullopt},
      {"byte outside ASCII in the third block", "1 2 " + std::string(124, ' ') + "\xE9",
       std::nullopt},
      {"byte outside ASCII after the last word", "1 2 3 \xC3\xA9", std::nullopt},
  };
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  for (const Case& c : cases) {
    const std::size_t count = c.words ? c.words->size() : 0;
    // Room for every word, for none, and for each count in between: the
    // split stops at the room it has, and a byte outside ASCII anywhere
    // still sends the line to the Unicode split.
    for (std::size_t room = 0; room <= count + 1; ++room) {
      const Words want = first(c.words, room);
      EXPECT_EQ(scalar_split(c.line, room), want) << c.what << ", room " << room;
      for (const Words& got : fast_splits(page, c.line, room, kAfter)) {
        EXPECT_EQ(got, want) << c.what << ", room " << room;
      }
    }
  }
}

TEST(NdbcAsciiWords, SplitsAgreeOnGeneratedLines) {
  // Lines of 0 to 199 bytes drawn from word bytes, every ASCII white-space
  // byte, the control bytes just outside that range and, in one line of
  // eight, a byte outside ASCII.
  const std::string ascii = "ab09.-MM \t\n\v\f\r  \x08\x0E\x1F\x7F\0"s;
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  const auto next = [&x] {
    x = x * 6364136223846793005u + 1442695040888963407u;
    return x >> 33;
  };
  for (int k = 0; k < 4000; ++k) {
    const std::size_t size = next() % 200;
    std::string line;
    for (std::size_t i = 0; i < size; ++i) line += ascii[next() % ascii.size()];
    if (k % 8 == 7 && !line.empty())
      line[next() % line.size()] = static_cast<char>(0x80 + next() % 128);
    const std::size_t room = k % 3 == 0 ? next() % 20 : 200;
    const Words want = scalar_split(line, room);
    for (const Words& got : fast_splits(page, line, room, kAfter)) {
      ASSERT_EQ(got, want) << k << ": " << testing::PrintToString(line) << ", room " << room;
    }
  }
}

}  // namespace
