// The collectors of a run, from the text of KRT_IP: a comma-separated list of IPv4 or IPv6
// addresses, each with an optional port ("192.0.2.7", "192.0.2.7:2055", "2001:db8::7",
// "[2001:db8::7]:4739"). Every collector receives every export packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/udp_socket.hpp"

namespace qvt {

// Collectors fed by one run at most; the list's further entries are left out.
inline constexpr std::size_t kMaxCollectors = 8;
// Entries of the list looked at at most; the settings line bounds the text already.
inline constexpr std::size_t kMaxCollectorEntries = 1024;

struct CollectorEntry {
  std::string text;     // the entry as written, without the blanks around it
  std::string address;  // its address part, without brackets
  // The platform's text-to-address conversion of the address part: 1 when it is an address of
  // its family, 0 when not (also when the entry has no address part that could be one).
  int conversionResult = 0;
  bool usable = false;  // an address and, if given, a port from 1 to 65535
  bool ipv6 = false;
  platform::Ipv4Endpoint v4;
  platform::Ipv6Endpoint v6;
};

// Reads one entry; an entry without a port takes `defaultPort`.
CollectorEntry parseCollectorEntry(const std::string& text, std::uint16_t defaultPort);

// Every entry of the list, in order (at most kMaxCollectorEntries of them).
std::vector<CollectorEntry> parseCollectorList(const std::string& text, std::uint16_t defaultPort);

// Whether any entry of the list is a collector.
bool hasUsableCollector(const std::vector<CollectorEntry>& entries);

// The collector as logs name it: "192.0.2.7:2055", "[2001:db8::7]:4739".
std::string collectorName(const CollectorEntry& entry);

}  // namespace qvt
