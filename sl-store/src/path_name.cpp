/*
 * Finds the name a path ends in by walking back over trailing slashes and "." parts, so "a/b/./"
 * gives "b"; reaching ".." or running out of path gives none.
 */
#include "sl_store/path_name.hpp"

namespace sl_store::path_name {

std::optional<std::string_view> last_component(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (component != ".") return component;
    if (start == 0) return std::nullopt;
    // The slash before the "." stays in range, for the next round to strip.
    end = start;
  }
}

}  // namespace sl_store::path_name
