#include "dataloft/classic_header.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace dataloft {

namespace {

constexpr std::uint32_t kTagDimension = 10;
constexpr std::uint32_t kTagVariable = 11;
constexpr std::uint32_t kTagAttribute = 12;

// External sizes of the classic types (1 byte .. 6 double; 7 .. 11 are
// CDF-5 only); 0 marks a number that is no type.
constexpr std::array<std::uint64_t, 12> kTypeBytes = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};

// The fewest bytes one entry of each list takes in any version: a name
// length and a dimension length; a name length, a type and a count; a name
// length, a dimension count, an absent attribute list, a type, a size and an
// offset.
constexpr std::uint64_t kMinDimensionBytes = 8;
constexpr std::uint64_t kMinAttributeBytes = 12;
constexpr std::uint64_t kMinVariableBytes = 28;

std::string number_text(std::uint64_t n) { return std::to_string(n); }

// a * b, or absent when the product passes 64 bits.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// One pass over the header. Every read checks the bytes left first and every
// loop is bounded by a count that has been checked against them, so the walk
// costs time in proportion to the header and memory in proportion to its
// dimension list.
class Walk {
 public:
  explicit Walk(std::string_view image)
      : image_(image), wide_sizes_(image[3] == '\x05'), wide_offsets_(image[3] != '\x01') {}

  std::optional<std::string> run() {
    pos_ = 4;
    std::uint64_t numrecs = 0;
    if (!number(wide_sizes_ ? 8 : 4, "the record count", numrecs)) return fault_;
    streaming_ = numrecs == (wide_sizes_ ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFF});
    numrecs_ = numrecs;
    if (!dimensions() || !attributes("the global attribute list") || !variables() || !records()) {
      return fault_;
    }
    return std::nullopt;
  }

 private:
  std::uint64_t size() const { return image_.size(); }
  std::uint64_t left() const { return size() - pos_; }

  bool fail(std::string text) {
    fault_ = "classic header refused: " + std::move(text);
    return false;
  }

  bool need(std::uint64_t bytes, const std::string& what) {
    if (bytes <= left()) return true;
    return fail("the file ends at byte " + number_text(size()) + " inside " + what);
  }

  bool number(unsigned width, const std::string& what, std::uint64_t& out) {
    if (!need(width, what)) return false;
    out = 0;
    for (unsigned i = 0; i < width; ++i) {
      out = (out << 8) | static_cast<unsigned char>(image_[pos_ + i]);
    }
    pos_ += width;
    return true;
  }

  bool size_field(const std::string& what, std::uint64_t& out) {
    return number(wide_sizes_ ? 8 : 4, what, out);
  }

  // `bytes` bytes padded to a multiple of 4, all of them within the image.
  bool skip_padded(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t at = pos_;
    if (bytes > left() || (bytes + 3) / 4 * 4 > left()) {
      return fail(what + " declares " + number_text(bytes) + " bytes at byte " + number_text(at) +
                  ", past the end of the file's " + number_text(size()) + " bytes");
    }
    pos_ += (bytes + 3) / 4 * 4;
    return true;
  }

  bool name(const std::string& owner) {
    const std::string what = "the name of " + owner;
    std::uint64_t length = 0;
    if (!size_field(what, length)) return false;
    if (!skip_padded(length, what)) return false;
    if (length > kMaxClassicNameBytes) {
      return fail(what + " is " + number_text(length) + " bytes long, more than " +
                  number_text(kMaxClassicNameBytes));
    }
    return true;
  }

  // A list's tag and entry count: the tag of its kind, or absent (a zero tag
  // and a zero count); a count no larger than the cap and than what the
  // bytes left can hold at `min_entry` bytes each.
  bool list_head(std::uint32_t tag, const std::string& what, std::uint64_t cap,
                 std::uint64_t min_entry, std::uint64_t& count) {
    std::uint64_t found = 0;
    if (!number(4, what, found) || !size_field(what, count)) return false;
    if (found == 0 && count != 0) {
      return fail(what + " has no tag but declares " + number_text(count) + " entries");
    }
    if (found != 0 && found != tag)
      return fail(what + " has the unknown tag " + number_text(found));
    if (count > cap) {
      return fail(what + " declares " + number_text(count) + " entries, more than " +
                  number_text(cap));
    }
    if (count > left() / min_entry) {
      return fail(what + " declares " + number_text(count) + " entries at byte " +
                  number_text(pos_) + ", more than the file's " + number_text(size()) +
                  " bytes hold");
    }
    return true;
  }

  bool type(const std::string& owner, std::uint64_t& bytes) {
    std::uint64_t t = 0;
    if (!number(4, "the type of " + owner, t)) return false;
    const std::uint64_t last = wide_sizes_ ? 11 : 6;
    if (t == 0 || t > last) return fail(owner + " has the unknown type " + number_text(t));
    bytes = kTypeBytes[t];
    return true;
  }

  bool dimensions() {
    std::uint64_t count = 0;
    if (!list_head(kTagDimension, "the dimension list", kMaxClassicListEntries, kMinDimensionBytes,
                   count)) {
      return false;
    }
    dims_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string owner = "dimension " + number_text(i);
      std::uint64_t length = 0;
      if (!name(owner) || !size_field("the length of " + owner, length)) return false;
      dims_.push_back(length);
    }
    return true;
  }

  bool attributes(const std::string& what) {
    std::uint64_t count = 0;
    if (!list_head(kTagAttribute, what, kMaxClassicListEntries, kMinAttributeBytes, count)) {
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string owner = "attribute " + number_text(i) + " of " + what;
      std::uint64_t each = 0;
      std::uint64_t values = 0;
      if (!name(owner) || !type(owner, each) || !size_field("the length of " + owner, values)) {
        return false;
      }
      const std::optional<std::uint64_t> bytes = times(values, each);
      if (!bytes) {
        return fail(owner + " declares " + number_text(values) +
                    " values, more than 64 bits count");
      }
      if (!skip_padded(*bytes, "the values of " + owner)) return false;
    }
    return true;
  }

  // The bytes of one variable's data (one record's for a record variable),
  // from its dimension ids; whether it is a record variable.
  bool data_bytes(const std::string& owner, std::uint64_t ndims, std::uint64_t& elements,
                  bool& record) {
    elements = 1;
    record = false;
    const unsigned width = wide_sizes_ ? 8 : 4;
    for (std::uint64_t d = 0; d < ndims; ++d) {
      std::uint64_t id = 0;
      if (!number(width, "the dimensions of " + owner, id)) return false;
      if (id >= dims_.size()) {
        return fail(owner + " names dimension " + number_text(id) + " of " +
                    number_text(dims_.size()));
      }
      const std::uint64_t length = dims_[id];
      if (length == 0 && d == 0) {
        record = true;
        continue;
      }
      if (length == 0) return fail(owner + " uses the record dimension after its first");
      const std::optional<std::uint64_t> product = times(elements, length);
      if (!product) return fail(owner + " declares more elements than 64 bits count");
      elements = *product;
    }
    return true;
  }

  bool variable(std::uint64_t index) {
    const std::string owner = "variable " + number_text(index);
    std::uint64_t ndims = 0;
    if (!name(owner) || !size_field("the dimension count of " + owner, ndims)) return false;
    if (ndims > kMaxClassicVariableDimensions) {
      return fail(owner + " declares " + number_text(ndims) + " dimensions, more than " +
                  number_text(kMaxClassicVariableDimensions));
    }
    std::uint64_t elements = 0;
    bool record = false;
    if (!data_bytes(owner, ndims, elements, record)) return false;
    std::uint64_t each = 0;
    std::uint64_t vsize = 0;
    std::uint64_t begin = 0;
    if (!attributes("the attribute list of " + owner) || !type(owner, each) ||
        !size_field("the size of " + owner, vsize) ||
        !number(wide_offsets_ ? 8 : 4, "the offset of " + owner, begin)) {
      return false;
    }
    // The stored size is not used: writers cap it for large variables, and
    // the shape gives the bytes the reader will take.
    const std::optional<std::uint64_t> bytes = times(elements, each);
    if (!bytes) return fail(owner + " declares more bytes of data than 64 bits count");
    if (record) return add_record_variable(owner, *bytes, begin);
    if (begin > size() || *bytes > size() - begin) {
      return fail("the data of " + owner + " (" + number_text(*bytes) + " bytes from byte " +
                  number_text(begin) + ") ends past the file's " + number_text(size()) + " bytes");
    }
    return true;
  }

  bool add_record_variable(const std::string& owner, std::uint64_t bytes, std::uint64_t begin) {
    if (record_bytes_ > ~std::uint64_t{0} - bytes) {
      return fail(owner + " makes one record longer than 64 bits count");
    }
    record_bytes_ += bytes;
    record_begin_ = std::min(record_begin_, begin);
    has_records_ = true;
    return true;
  }

  bool variables() {
    std::uint64_t count = 0;
    if (!list_head(kTagVariable, "the variable list", kMaxClassicListEntries, kMinVariableBytes,
                   count)) {
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!variable(i)) return false;
    }
    return true;
  }

  // However the records are laid out, `numrecs` of them hold at least the
  // unpadded bytes of every record variable, from the lowest offset on.
  bool records() {
    if (!has_records_ || streaming_ || numrecs_ == 0) return true;
    const std::optional<std::uint64_t> total = times(numrecs_, record_bytes_);
    if (!total || record_begin_ > size() || *total > size() - record_begin_) {
      return fail("the " + number_text(numrecs_) + " records of " + number_text(record_bytes_) +
                  " bytes from byte " + number_text(record_begin_) + " end past the file's " +
                  number_text(size()) + " bytes");
    }
    return true;
  }

  std::string_view image_;
  bool wide_sizes_;
  bool wide_offsets_;
  std::uint64_t pos_ = 0;
  std::uint64_t numrecs_ = 0;
  bool streaming_ = false;
  std::vector<std::uint64_t> dims_;
  std::uint64_t record_bytes_ = 0;
  std::uint64_t record_begin_ = ~std::uint64_t{0};
  bool has_records_ = false;
  std::optional<std::string> fault_;
};

}  // namespace

std::optional<std::string> classic_header_fault(std::string_view image) {
  if (image.size() < 4 || image.substr(0, 3) != "CDF") {
    return "classic header refused: the file does not start with a classic signature";
  }
  return Walk(image).run();
}

}  // namespace dataloft
