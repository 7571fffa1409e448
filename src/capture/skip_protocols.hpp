// The "SKIP_PROTOCOLS" setting: IP protocol numbers whose packets are kept out of the capture,
// and the capture filter that keeps them out for IPv4 and IPv6 alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"

namespace qvt {

// The accepted numbers (0 to 255) in the order of the text, duplicates kept. Entries are the
// comma-separated fields; white space anywhere in an entry is dropped. Logs one record per entry:
// INFO for an accepted number, WARNING for an entry that is not a number or out of range.
std::vector<std::int32_t> parseandValidateProtocols(Logger& logger, std::string_view skipProtocols);

// "not (ip proto A or ip proto B) and not (ip6 proto A or ip6 proto B)"; called with a non-empty list.
std::string generateFilterExpression(const std::vector<std::int32_t>& protocols);

}  // namespace qvt
