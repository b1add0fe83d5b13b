#pragma once
// The strict XML reader of object-store listing pages. It accepts one root
// element, nested elements with character data, quoted attributes, the five
// predefined entity references and an XML declaration at the very start, and
// refuses every other construct: a region a parser skips is a region in
// which a listing entry could hide, so nothing is skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_nexrad::s3 {

/// The deepest nesting of elements a document may have (the root counts as
/// one); a listing page needs three, and a bound keeps a page of tiny nested
/// elements from growing the open-element stack without end.
inline constexpr std::size_t kXmlMaxNesting = 32;

/// One element of a read document; every reference is an index into
/// XmlDocument::elements.
struct XmlElement {
  std::optional<std::size_t> parent;  ///< the enclosing element; absent for the root
  std::string name;                   ///< as written in the start tag
  std::string text;  ///< decoded character data directly inside, pieces concatenated
  std::vector<std::pair<std::string, std::string>> attributes;  ///< in start-tag order, decoded
  bool has_children = false;
  std::vector<std::size_t> children;  ///< indices of the child elements, in document order
};

/// A document read from one text: elements in start-tag order.
struct XmlDocument {
  std::vector<XmlElement> elements;
  std::vector<std::size_t> roots;  ///< at most one; empty when the text holds no element

  /// Reads `text` (valid UTF-8) in one forward pass; fails with the detail
  /// text of the first construct it refuses.
  static Result<XmlDocument> parse(std::string_view text);

  /// The text of the one child of element `parent` named `name`, absent
  /// when it has none; fails when the name occurs twice under that parent or
  /// the child has children of its own.
  Result<std::optional<std::string>> child_text(std::size_t parent, std::string_view name) const;

  /// Tests element `index` and everything below it, depth first in document
  /// order, against the ListObjectsV2 element schema; fails with the detail
  /// text of the first element that does not fit.
  Result<void> require_content_model(std::size_t index) const;
};

/// The text with &amp;, &lt;, &gt;, &quot; and &apos; decoded; any other
/// reference (character references included) fails.
Result<std::string> xml_unescape(std::string_view text);

/// Splits the attribute part of a start tag (or a declaration's body) into
/// (name, raw value) pairs, pieces of `text`; fails on a malformed or
/// repeated attribute.
Result<std::vector<std::pair<std::string_view, std::string_view>>> xml_attribute_pairs(
    std::string_view text);

/// Describes the open elements of `stack` (innermost last) for messages,
/// innermost first: "an unterminated <b> element, inside an unterminated <a>
/// element"; at most 8 are named, the rest counted as ", and N more"; an
/// empty stack is "no open element".
std::string xml_open_chain(const std::vector<XmlElement>& elements,
                           const std::vector<std::size_t>& stack);

}  // namespace sl_nexrad::s3
