#pragma once
// The BUFR decoder: embedded tables, message reader and interpreter.

#include "sl_nexrad/error.hpp"
#include "sl_obs/bufr/bits.hpp"
#include "sl_obs/bufr/decoder.hpp"
#include "sl_obs/bufr/item.hpp"
#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/tables.hpp"
