#pragma once
#include <string_view>

/// The 40-hex-digit source revision this program was built from.
std::string_view sl_source_rev();
