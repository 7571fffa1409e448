/*
 * Turns comma-separated collector text into entries and names them for logs. The list parser cuts
 * the text at commas and hands each piece to the entry parser, which trims it, splits address from
 * port and has the platform convert the address. A bad entry stays in the list with `usable`
 * false, so callers must check that flag before using an endpoint.
 */
#include "config/collector_list.hpp"

#include <algorithm>

namespace qvt {
namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A port from 1 to 65535 in plain decimal digits.
bool parsePort(const std::string& text, std::uint16_t& port) {
  // At most five digits reach std::stoul, so it cannot throw: "99999" converts and fails the range
  // check below, while "000080" is refused for its length.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

CollectorEntry parseCollectorEntry(const std::string& text, std::uint16_t defaultPort) {
  CollectorEntry entry;
  entry.text = trimmed(text);
  const std::string& t = entry.text;
  std::string& address = entry.address;
  std::string port;
  bool hasPort = false;
  if (!t.empty() && t.front() == '[') {
    // A bracketed IPv6 address, with a port after it or none.
    const std::size_t close = t.find(']');
    if (close == std::string::npos) return entry;
    address = t.substr(1, close - 1);
    const std::string rest = t.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return entry;
      port = rest.substr(1);
      // Set even when nothing follows the colon, so "[2001:db8::7]:" is refused instead of taking
      // the default port.
      hasPort = true;
    }
    entry.ipv6 = true;
  } else {
    const std::size_t colon = t.find(':');
    if (colon != std::string::npos && t.find(':', colon + 1) != std::string::npos) {
      // Two colons or more: an IPv6 address; a port needs the brackets.
      address = t;
      entry.ipv6 = true;
    } else if (colon != std::string::npos) {
      address = t.substr(0, colon);
      port = t.substr(colon + 1);
      hasPort = true;
    } else {
      address = t;
    }
  }

  entry.conversionResult = entry.ipv6 ? platform::parseIpv6Address(address, entry.v6.address)
                                      : platform::parseIpv4Address(address, entry.v4.addressNetworkOrder);
  // The default is not range-checked: the settings reader passes 0 just to learn whether an entry
  // is usable.
  std::uint16_t chosen = defaultPort;
  // A bad port leaves `conversionResult` as the address gave it, possibly 1, with `usable` still
  // false.
  if (hasPort && !parsePort(port, chosen)) return entry;
  entry.v4.port = chosen;
  entry.v6.port = chosen;
  entry.usable = entry.conversionResult == 1;
  return entry;
}

std::vector<CollectorEntry> parseCollectorList(const std::string& text, std::uint16_t defaultPort) {
  std::vector<CollectorEntry> entries;
  std::size_t from = 0;
  while (entries.size() < kMaxCollectorEntries) {
    const std::size_t comma = text.find(',', from);
    // Empty fields become unusable entries: "a,,b" gives three, and empty text gives one.
    entries.push_back(
        parseCollectorEntry(text.substr(from, comma == std::string::npos ? comma : comma - from), defaultPort));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return entries;
}

bool hasUsableCollector(const std::vector<CollectorEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const CollectorEntry& entry) { return entry.usable; });
}

std::string collectorName(const CollectorEntry& entry) {
  if (!entry.usable) return entry.text;
  if (entry.ipv6) return "[" + entry.address + "]:" + std::to_string(entry.v6.port);
  return entry.address + ":" + std::to_string(entry.v4.port);
}

}  // namespace qvt
