#include "dataloft/attribute.hpp"

namespace dataloft {

namespace {

struct FirstAsF64 {
  std::optional<double> operator()(const std::string&) const { return std::nullopt; }
  std::optional<double> operator()(const std::vector<std::string>&) const { return std::nullopt; }
  // Every integer kind converts exactly except the two 64-bit ones, which
  // take the nearest double (ties to even), as the conversion rounds.
  template <class T>
  std::optional<double> operator()(const std::vector<T>& list) const {
    if (list.empty()) return std::nullopt;
    return static_cast<double>(list.front());
  }
};

}  // namespace

std::optional<double> AttributeValue::as_f64() const { return std::visit(FirstAsF64{}, values); }

}  // namespace dataloft
