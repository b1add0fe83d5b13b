#pragma once
// The white-space split of the NDBC data lines that hold only ASCII, nearly
// every line of a platform file: the one the line parser uses, which reads
// 64 bytes at a time with SSE2, and the plain byte-by-byte split it must
// agree with. Only the platform-file parser and its tests use them; they are
// templates so that the parser's work on each word is done in the loop.

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace sl_obs::ndbc {

namespace detail {

inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Of the 64 bytes at `p` (the first `n` of them in the line, the rest taken
// as white space; `readable` bytes from `p` on may be loaded): bit i of
// `space` when byte i is ASCII white space, of `high` when it lies outside
// ASCII.
struct ByteMasks {
  std::uint64_t space = 0;
  std::uint64_t high = 0;
};

inline ByteMasks masks_of(const char* p, std::size_t n, std::size_t readable) {
  alignas(16) char tail[64];
  if (readable < 64) {
    std::fill(std::begin(tail), std::end(tail), ' ');
    std::copy(p, p + n, tail);
    p = tail;
  }
  ByteMasks out;
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // '\t' to '\r' are the five bytes whose distance from '\t' is below 5.
  const __m128i five = _mm_set1_epi8(static_cast<char>(5 ^ 0x80));
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(v, tab), flip), five);
    const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, blank), control);
    out.space |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(space)))
                 << (16 * k);
    out.high |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v)))
                << (16 * k);
  }
  if (n < 64) {
    const std::uint64_t inside = (std::uint64_t{1} << n) - 1;
    out.space |= ~inside;
    out.high &= inside;
  }
  return out;
}

}  // namespace detail

/// Calls `take(word)` for the words of `line`, split at ASCII white space
/// (' ' and '\t' to '\r'), in order until it returns true. Returns false
/// when the line holds a byte outside ASCII (such a line is split at
/// Unicode white space instead, and the words given are void). Bytes past
/// the line up to `end` (not before the line's end) may be loaded, never
/// one at or past `end`, and none of them changes the result.
///
/// The word starts and ends of each 64-byte block come from its
/// white-space mask. Against `ascii_words_scalar`, this nearly halves the
/// time one worker of `sl_ndbc table` takes to parse its pieces (bench_ndbc
/// BM_ParseAndSelect, the real file repeated to 50 MB: 78 ms against
/// 140 ms) and takes 7 to 14% off the command's wall time (medians on four
/// cores: a 100 MB file 0.401 s against 0.431 s and a 50 MB one 0.266 s
/// against 0.297 s, 21 runs each; 16 files of 50 MB 2.80 s against 3.27 s,
/// 7 runs).
template <class Take>
bool ascii_words(std::string_view line, const char* end, Take&& take) {
  std::size_t start = 0;
  bool open = false;               // a word started and has not ended yet
  bool done = false;               // `take` wants no more words
  std::uint64_t before_space = 1;  // whether the byte before the block is white space
  for (std::size_t base = 0; base < line.size(); base += 64) {
    const char* p = line.data() + base;
    const detail::ByteMasks m = detail::masks_of(p, std::min<std::size_t>(64, line.size() - base),
                                                 static_cast<std::size_t>(end - p));
    if (m.high != 0) return false;
    if (done) continue;
    const std::uint64_t after_space = (m.space << 1) | before_space;
    std::uint64_t starts = ~m.space & after_space;
    std::uint64_t ends = m.space & ~after_space;
    before_space = m.space >> 63;
    while (open ? ends != 0 : starts != 0) {
      std::uint64_t& next = open ? ends : starts;
      const std::size_t i = base + static_cast<std::size_t>(__builtin_ctzll(next));
      next &= next - 1;
      if (!open) {
        start = i;
        open = true;
        continue;
      }
      open = false;
      if (take(line.substr(start, i - start))) {
        done = true;
        break;
      }
    }
  }
  if (open && !done) take(line.substr(start));
  return true;
}

/// The same split one byte at a time, reading only the line's bytes.
template <class Take>
bool ascii_words_scalar(std::string_view line, Take&& take) {
  std::size_t start = std::string_view::npos;
  bool done = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) return false;
    if (!detail::ascii_space(c)) {
      if (start == std::string_view::npos) start = i;
      continue;
    }
    if (start != std::string_view::npos && !done) done = take(line.substr(start, i - start));
    start = std::string_view::npos;
  }
  if (start != std::string_view::npos && !done) take(line.substr(start));
  return true;
}

}  // namespace sl_obs::ndbc
