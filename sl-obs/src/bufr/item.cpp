/*
 * Implements the compact parts of a decoded item, a text and a replication path, and the
 * conversions between raw bytes, values and diagnostic text. Both types pack their state into one
 * word: zero is empty, a set low bit means the content sits in the word itself, and otherwise the
 * word points to a reference-counted heap block. Allocated blocks are aligned, so a pointer never
 * has that bit set. Copies share blocks, and the last holder to let go frees them.
 */
#include "sl_obs/bufr/item.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <ostream>

#include "sl_nexrad/text.hpp"

namespace sl_obs::bufr {

static_assert(std::endian::native == std::endian::little, "texts held in place use byte 0 as tag");
static_assert(sizeof(std::uintptr_t) == 8, "paths held in place use a 64-bit word");
static_assert(sizeof(Item) <= 32,
              "an item stays small enough for the item ceiling to bound memory");

// ---- SharedText ----

/// The heap form of a text: a reference count and the length, the bytes
/// following directly.
struct SharedText::Block {
  // Starts at 1 for the creating text; `size` excludes this header.
  std::atomic<std::uint32_t> refs;
  std::uint32_t size;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {
constexpr std::size_t kTextInPlace = 7;
bool held_in_place(std::uintptr_t word) { return (word & 1) != 0; }
}  // namespace

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() <= kTextInPlace) {
    auto* raw = reinterpret_cast<unsigned char*>(&word_);
    // Byte 0 holds the in-place mark and the length above it: "abc" gives 1 | 3 << 1 = 7, with the
    // characters in bytes 1 to 3.
    raw[0] = static_cast<unsigned char>(1 | text.size() << 1);
    std::memcpy(raw + 1, text.data(), text.size());
    return;
  }
  void* memory = ::operator new(sizeof(Block) + text.size());
  auto* block = new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(block->bytes(), text.data(), text.size());
  word_ = reinterpret_cast<std::uintptr_t>(block);
}

// Valid only for a heap text, as the word is used as a pointer unchecked. Relaxed order suffices
// because the caller already holds a reference.
void SharedText::add_ref() const noexcept {
  reinterpret_cast<Block*>(word_)->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  if (this != &other) {
    // The copy takes its reference before the old text is released.
    SharedText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    release();
    word_ = other.word_;
    other.word_ = 0;
  }
  return *this;
}

void SharedText::release() noexcept {
  if (word_ == 0 || held_in_place(word_)) return;
  auto* block = reinterpret_cast<Block*>(word_);
  word_ = 0;
  // Acquire and release order make the other holders' use of the block finish before the last one
  // frees it.
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~Block();
  ::operator delete(block);
}

// A short text's view points into this object and ends with it; a heap text's view lasts as long
// as some holder keeps the block.
std::string_view SharedText::view() const {
  if (word_ == 0) return {};
  if (held_in_place(word_)) {
    const auto* raw = reinterpret_cast<const char*>(&word_);
    return {raw + 1, static_cast<std::size_t>((word_ >> 1) & 7)};
  }
  auto* block = reinterpret_cast<Block*>(word_);
  return {block->bytes(), block->size};
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) { return os << text.view(); }

// ---- Path ----

/// One level below the levels held in place: the path above it (owned, one
/// reference), the index and the size of the path it ends.
struct Path::Node {
  // Another path word, which may be empty, in place or a further node, so paths with a common
  // beginning can share it.
  std::uintptr_t parent;
  std::atomic<std::uint32_t> refs;
  std::uint32_t index;
  std::uint32_t size;
};

namespace {
constexpr std::uint32_t kSlotMax = 0xFFFF;
// The low 16 bits hold the tag and size, leaving three 16-bit slots at bits 16, 32 and 48. The
// path 2, 5 is 5 | 2 << 16 | 5 << 32.
int slot_shift(std::size_t i) { return static_cast<int>(16 + 16 * i); }
std::uintptr_t with_size(std::uintptr_t word, std::size_t size) {
  // Size 0 gives a zero word, so an empty path has a single form.
  return size == 0 ? 0 : (word & ~std::uintptr_t{6}) | 1 | size << 1;
}
}  // namespace

void Path::release(std::uintptr_t word) noexcept {
  // Iterative, so that freeing a long chain needs no deep recursion.
  while (word != 0 && !held_in_place(word)) {
    auto* node = reinterpret_cast<Node*>(word);
    // A node still held elsewhere keeps its parent reference, so the walk up the chain stops
    // there.
    if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    word = node->parent;
    delete node;
  }
}

void Path::add_ref(std::uintptr_t word) noexcept {
  reinterpret_cast<Node*>(word)->refs.fetch_add(1, std::memory_order_relaxed);
}

Path& Path::operator=(const Path& other) noexcept {
  if (this != &other) {
    Path copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Path& Path::operator=(Path&& other) noexcept {
  if (this != &other) {
    release(word_);
    word_ = other.word_;
    other.word_ = 0;
  }
  return *this;
}

std::size_t Path::size() const {
  if (word_ == 0) return 0;
  if (held_in_place(word_)) return (word_ >> 1) & 3;
  return reinterpret_cast<const Node*>(word_)->size;
}

// Needs i < size(). Each node knows the level it ends, so the search climbs until the level
// matches or the in-place slots are reached.
std::uint32_t Path::operator[](std::size_t i) const {
  std::uintptr_t word = word_;
  while (!held_in_place(word)) {
    const auto* node = reinterpret_cast<const Node*>(word);
    if (i + 1 == node->size) return node->index;
    word = node->parent;
  }
  return static_cast<std::uint32_t>((word >> slot_shift(i)) & kSlotMax);
}

void Path::push_back(std::uint32_t index) {
  std::size_t n = size();
  bool in_place = word_ == 0 || held_in_place(word_);
  // An index above 65535 needs a node even at a shallow level, and later levels then become nodes
  // too.
  if (in_place && n < kInPlace && index <= kSlotMax) {
    word_ = with_size(word_, n + 1) | std::uintptr_t{index} << slot_shift(n);
    return;
  }
  // The node takes over this path's reference to the old word, so no count changes.
  auto* node = new Node{word_, {1}, index, static_cast<std::uint32_t>(n + 1)};
  word_ = reinterpret_cast<std::uintptr_t>(node);
}

void Path::pop_back() {
  if (word_ == 0) return;
  if (held_in_place(word_)) {
    std::size_t n = size();
    // The slot must be cleared because push_back only ORs the new index in.
    word_ &= ~(std::uintptr_t{kSlotMax} << slot_shift(n - 1));
    word_ = with_size(word_, n - 1);
    return;
  }
  auto* node = reinterpret_cast<Node*>(word_);
  std::uintptr_t parent = node->parent;
  if (node->refs.load(std::memory_order_acquire) == 1) {
    delete node;  // the only holder: the parent reference passes to this path
  } else {
    // The parent is secured before the node is released, since another holder may let go meanwhile
    // and release would then drop the node's own parent reference.
    if (is_node(parent)) add_ref(parent);
    release(word_);
  }
  word_ = parent;
}

bool Path::operator==(const Path& other) const {
  // Equal words settle it quickly, but separately built nodes can hold the same indices, so
  // different words still need the comparison by level.
  if (word_ == other.word_) return true;
  std::size_t n = size();
  if (n != other.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if ((*this)[i] != other[i]) return false;
  return true;
}

namespace {

/// Shortest round-trip digits in exponent form without a plus sign or
/// leading exponent zeros: 1e16, 1.5e-5.
std::string exponent_form(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = !exp.empty() && exp.front() == '-';
  if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

std::string number_text(double v) {
  if (!std::isfinite(v)) return sl_nexrad::text::shortest(v);
  double m = std::fabs(v);
  // Zero is excluded because it would otherwise fall under the small limit and print with an
  // exponent.
  if (m != 0 && (m >= 1e16 || m < 1e-4)) return exponent_form(v);
  std::string s = sl_nexrad::text::shortest(v);
  // Whole numbers keep a decimal point, so 3 prints as 3.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string diagnostic_text(const Value& value) {
  if (auto n = std::get_if<Number>(&value)) return "Number(" + number_text(n->value) + ")";
  if (auto c = std::get_if<Code>(&value)) return "Code(" + std::to_string(c->value) + ")";
  if (auto t = std::get_if<Text>(&value)) return "Text(" + sl_nexrad::text::quoted(t->value) + ")";
  return "Missing";
}

// Gives Missing for bytes that are all 0xFF, for empty input and for text that is blank after
// cleaning. Otherwise non-printable bytes become blanks and the ends are trimmed, while inner
// blanks stay: a zero byte followed by "AB C " gives "AB C".
Value text_value(std::string_view bytes) {
  bool all_ones = true;
  for (char c : bytes) all_ones = all_ones && static_cast<unsigned char>(c) == 0xFF;
  if (all_ones) return Missing{};
  std::string s(bytes);
  for (char& c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) c = ' ';
  }
  std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return Missing{};
  std::size_t last = s.find_last_not_of(' ');
  return Text{SharedText(std::string_view(s).substr(first, last - first + 1))};
}

}  // namespace sl_obs::bufr
