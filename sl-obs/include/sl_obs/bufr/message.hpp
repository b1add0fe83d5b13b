#pragma once
// The BUFR message reader: finds messages (editions 3 and 4) in a buffer,
// checks sections 0 to 4 and has the interpreter fill the subsets.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "sl_obs/bufr/bits.hpp"
#include "sl_obs/bufr/decoder.hpp"
#include "sl_obs/bufr/item.hpp"

namespace sl_obs::bufr {

/// One decoded message.
struct Message {
  std::vector<std::uint32_t> descriptors;  ///< section 3, unexpanded, in order
  std::vector<std::vector<Item>> subsets;  ///< one item list per subset
  std::uint64_t length = 0;                ///< total bytes stated by section 0
  std::uint8_t edition = 0;
  std::uint8_t master_table = 0;
  std::uint16_t centre = 0;
  std::uint16_t subcentre = 0;
  std::uint8_t update_sequence = 0;
  std::uint8_t category = 0;
  std::optional<std::uint8_t> international_subcategory;  ///< edition 4 only
  std::uint8_t local_subcategory = 0;
  std::uint8_t master_table_version = 0;
  std::uint8_t local_table_version = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool observed = false;    ///< section-3 flag 0x80
  bool compressed = false;  ///< section-3 flag 0x40
};

/// A refused message: the reason and the subsets decoded before it.
struct Refusal {
  Error error;
  std::vector<std::vector<Item>> subsets;
};

/// The expansion ceiling of one buffer; only tests and fuzzing lower it.
struct DecodeLimits {
  std::uint64_t max_items = kMaxExpansion;
};

/// Every message of the buffer in order; the first refusal fails the whole
/// buffer with its error. `label` names the source in messages. The items
/// of all messages together count against one ceiling.
Result<std::vector<Message>> decode_all(std::string_view bytes, std::string_view label,
                                        const DecodeLimits& limits = {});

/// The messages of a buffer decoded one at a time, exactly as `decode_all`
/// finds and decodes them: the items of all of them count against one
/// ceiling, and the first refusal (or a buffer without a message) is the
/// error `decode_all` gives. Only the message just read is held. Borrows
/// the bytes and the label, which must outlive the reader.
class MessageReader {
 public:
  MessageReader(std::string_view bytes, std::string_view label, const DecodeLimits& limits = {})
      : bytes_(bytes), label_(label), limits_(limits) {}

  /// The next message in buffer order; none after the last; an error ends
  /// the reading (later calls give none).
  Result<std::optional<Message>> next();

 private:
  std::string_view bytes_;
  std::string_view label_;
  DecodeLimits limits_;
  std::size_t pos_ = 0;      ///< where the search for the next indicator starts
  std::uint64_t spent_ = 0;  ///< the expansion of the messages read so far
  std::uint64_t read_ = 0;   ///< messages read
  bool ended_ = false;
};

/// The first message of the buffer with sections 0 to 4 checked and read
/// and its subsets not decoded (left empty); fails as `decode_with_partial`
/// does before the data section.
Result<Message> read_header(std::string_view bytes, std::string_view label);

/// The first message of the buffer, or a refusal that keeps the subsets
/// decoded before it.
std::expected<Message, Refusal> decode_with_partial(std::string_view bytes, std::string_view label,
                                                    const DecodeLimits& limits = {});

}  // namespace sl_obs::bufr
