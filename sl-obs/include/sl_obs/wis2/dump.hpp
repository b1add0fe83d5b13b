#pragma once
// The text listing of one decoded BUFR message (or of a refusal and the
// subsets decoded before it): one line per element with its descriptor,
// Table B abbreviation, value and replication path.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/tables.hpp"

namespace sl_obs::wis2 {

/// Items of a refused subset listed from its start, and from its end.
inline constexpr std::size_t kRefusedHead = 120;
inline constexpr std::size_t kRefusedTail = 40;

using Decoded = std::expected<bufr::Message, bufr::Refusal>;

/// Receives the listing in order, in pieces of whole lines.
using ListingSink = std::function<void(std::string_view piece)>;

/// The size past which collected lines go to the sink.
inline constexpr std::size_t kListingPiece = 64 * 1024;

/// Writes the listing of `decoded` under `label` to `sink` as it is
/// formed, in pieces of about kListingPiece bytes: a header line and every
/// item of every subset for a message; for a refusal its line and, per
/// subset, the first 120 items and (past 120) a gap line and the last 40.
void write_listing(const ListingSink& sink, std::string_view label, const Decoded& decoded,
                   const bufr::Tables& tables);

/// Decodes the first message of `bytes` and writes its listing; the decoded
/// message is dropped when this returns.
void write_dump(const ListingSink& sink, std::string_view label, std::string_view bytes,
                const bufr::Tables& tables);

/// The same listings appended to `out`.
void append_listing(std::string& out, std::string_view label, const Decoded& decoded,
                    const bufr::Tables& tables);
void append_dump(std::string& out, std::string_view label, std::string_view bytes,
                 const bufr::Tables& tables);

}  // namespace sl_obs::wis2
