#pragma once
// The BUFR decoder: embedded tables, message reader and interpreter.

#include "sl_obs/bufr_bits.hpp"
#include "sl_obs/bufr_decoder.hpp"
#include "sl_obs/bufr_item.hpp"
#include "sl_obs/bufr_message.hpp"
#include "sl_obs/bufr_tables.hpp"
#include "sl_obs/err.hpp"
