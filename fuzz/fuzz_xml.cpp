// The strict listing XML reader over arbitrary UTF-8 text, then every query a
// listing reader makes of the document it returns.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_nexrad/xml.hpp"

namespace s3 = sl_nexrad::s3;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Structure the header promises: indices in range, parents before children.
void walk(const s3::XmlDocument& doc) {
  check(doc.roots.size() <= 1);
  for (std::size_t i = 0; i < doc.elements.size(); ++i) {
    const auto& element = doc.elements[i];
    if (element.parent) check(*element.parent < i);
    check(element.has_children == !element.children.empty());
    for (std::size_t child : element.children) check(child < doc.elements.size());
    for (const auto& [name, value] : element.attributes) (void)name, (void)value;
    if (element.children.empty()) continue;
    (void)doc.child_text(i, doc.elements[element.children.front()].name);
    (void)doc.child_text(i, "Key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)s3::xml_unescape(text);
  (void)s3::xml_attribute_pairs(text);
  if (!sl_nexrad::text::is_utf8(text)) return 0;
  auto doc = s3::XmlDocument::parse(text);
  if (doc) walk(*doc);
  return 0;
}
