// The MQTT packet splitter over arbitrary bytes: it never reads past the
// buffer, never consumes more than it holds, and bytes fed in two pieces
// (the consumed prefix removed between the calls, as the broker session
// does) give the same packets as the whole buffer at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/wis2/packets.hpp"

namespace wis2 = sl_obs::wis2;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the buffer is cut.
  const std::size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = cut < bytes.size() ? cut : bytes.size();

  auto whole = wis2::parse_packets(bytes);
  if (whole) check(whole->consumed <= bytes.size());

  auto first = wis2::parse_packets(bytes.substr(0, at));
  if (!first) {
    check(!whole);  // a fault in the prefix is a fault of the whole
    return 0;
  }
  check(first->consumed <= at);
  auto second = wis2::parse_packets(bytes.substr(first->consumed));
  if (!whole) {
    check(!second);
    return 0;
  }
  check(second.has_value());
  std::vector<wis2::Packet> joined = first->packets;
  joined.insert(joined.end(), second->packets.begin(), second->packets.end());
  check(joined == whole->packets);
  check(first->consumed + second->consumed == whole->consumed);
  return 0;
}
