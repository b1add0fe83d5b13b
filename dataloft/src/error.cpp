/*
 * Renders an Error in two forms: message() gives a sentence for people, debug() a structure-like
 * dump with field names and quoted strings. Both visit the error's kind with one overload per
 * alternative, so a new alternative has to be handled in MessageOf and DebugOf alike. A
 * NetcdfError supplies its own text to both.
 */
#include "dataloft/error.hpp"

#include <netcdf.h>

namespace dataloft {

namespace {

// The escaped, double-quoted form of a text for diagnostics.
std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not negative and miss the control test below; UTF-8 text
  // passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

struct MessageOf {
  std::string operator()(const Error::Netcdf& e) const {
    return "NetCDF read error: " + e.source.text();
  }
  std::string operator()(const Error::Hdf5& e) const { return "HDF5 read error: " + e.text; }
  std::string operator()(const Error::DimensionLimit& e) const {
    return "dimension " + e.name + " has length " + std::to_string(e.size) +
           "; supported maximum is " + std::to_string(e.max);
  }
  std::string operator()(const Error::UnresolvedDimension& e) const {
    return "unlimited dimension " + e.name + " has an unresolved zero length";
  }
  std::string operator()(const Error::ArrayShapeOverflow& e) const {
    return "array shape for " + e.name + " overflows its element count: " + shape_text(e.shape);
  }
  std::string operator()(const Error::ArrayTooLarge& e) const {
    return "array " + e.name + " has " + std::to_string(e.elements) +
           " elements; supported maximum is " + std::to_string(e.max);
  }
};

struct DebugOf {
  std::string operator()(const Error::Netcdf& e) const {
    return "Netcdf(" + e.source.debug() + ")";
  }
  std::string operator()(const Error::Hdf5& e) const {
    return "Hdf5(" + debug_quoted(e.text) + ")";
  }
  std::string operator()(const Error::DimensionLimit& e) const {
    return "DimensionLimit { name: " + debug_quoted(e.name) + ", size: " + std::to_string(e.size) +
           ", max: " + std::to_string(e.max) + " }";
  }
  std::string operator()(const Error::UnresolvedDimension& e) const {
    return "UnresolvedDimension { name: " + debug_quoted(e.name) + " }";
  }
  std::string operator()(const Error::ArrayShapeOverflow& e) const {
    return "ArrayShapeOverflow { name: " + debug_quoted(e.name) +
           ", shape: " + shape_text(e.shape) + " }";
  }
  std::string operator()(const Error::ArrayTooLarge& e) const {
    return "ArrayTooLarge { name: " + debug_quoted(e.name) +
           ", elements: " + std::to_string(e.elements) + ", max: " + std::to_string(e.max) + " }";
  }
};

}  // namespace

std::string NetcdfError::text() const {
  // A stored detail wins over the library's text, so a refused classic header reports its specific
  // fault rather than the generic wording for its code.
  if (!detail.empty()) return detail;
  return nc_strerror(code);
}

std::string NetcdfError::debug() const {
  return "NetcdfError { code: " + std::to_string(code) + ", text: " + debug_quoted(text()) + " }";
}

std::string Error::message() const { return std::visit(MessageOf{}, kind); }

std::string Error::debug() const { return std::visit(DebugOf{}, kind); }

// The pointer refers into this Error and must not outlive it; every kind but Netcdf gives null.
const NetcdfError* Error::source() const {
  const auto* netcdf = as<Netcdf>();
  return netcdf ? &netcdf->source : nullptr;
}

// Extents 2 and 3 give "[2, 3]"; an empty shape, as a scalar has, gives "[]".
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += ']';
  return out;
}

}  // namespace dataloft
