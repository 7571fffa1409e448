/*
 * Turns flow records into text that tests can compare, and gathers a grouper's merged flows into
 * one set of tables. flowLines walks the tables, and each record becomes one line from its
 * identity and its counts. takeAndMerge returns the same table type that a batch fills, so its
 * result can go through flowLines too.
 */
#include "flow_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "flow/flow_merge.hpp"

namespace qvt::test {
namespace {

const char* kindName(FlowKind kind) {
  const char* name = "?";
  // visitFlowKind hands the run-time kind over as a compile-time constant, whose type selects the
  // row with the name.
  visitFlowKind(kind, [&](auto row) { name = FlowKindRow<decltype(row)::value>::name; });
  return name;
}

std::string addressText(std::uint32_t networkOrder) {
  unsigned char b[4];
  // Network order puts the first octet at the lowest address, so copying the bytes reads correctly
  // on any host.
  std::memcpy(b, &networkOrder, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// Eight groups, uncompressed lower-case hex without leading zeros.
std::string addressText(const std::array<std::uint8_t, 16>& address) {
  std::string out;
  for (std::size_t i = 0; i < 16; i += 2) {
    char group[8];
    // Bytes 0x0d 0xb8 print as "db8" and a zero group as "0".
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>((address[i] << 8) | address[i + 1]));
    if (i > 0) out += ':';
    out += group;
  }
  return out;
}

std::string timeText(const PacketTime& time) {
  char text[32];
  // Seconds are printed as unsigned, so times past 2^31 do not turn negative; six padded digits
  // make 20 microseconds ".000020".
  std::snprintf(text, sizeof text, "%u.%06u", static_cast<unsigned>(static_cast<std::uint32_t>(time.sec)),
                static_cast<unsigned>(static_cast<std::uint32_t>(time.usec)));
  return text;
}

template <typename Table>
void appendLines(std::vector<std::string>& out, FlowKind kind, const Table& table) {
  // The record's static type picks the flowCountsText overload, so flags appear just for TCP
  // records.
  for (const auto& [key, record] : table)
    out.push_back(flowIdentityText(kind, key, record) + " | " + flowCountsText(record));
}

template <typename Table, typename Flows>
void copyInto(Table& table, const Flows& flows) {
  for (const auto& [key, record] : flows) {
    // try_emplace leaves an existing record untouched, which is then merged with the incoming one
    // instead of being replaced.
    auto [entry, inserted] = table.try_emplace(key, record);
    if (!inserted) mergeFlowRecord(entry.value(), record);
  }
}

template <typename Key>
std::string identityText(FlowKind kind, const Key& key, const UdpFlowRecord& record) {
  const std::string src = addressText(key.srcAddr);
  const std::string dst = addressText(key.dstAddr);
  return std::string(kindName(kind)) + " " + src + ":" + std::to_string(key.srcPort) + " > " + dst + ":" +
         std::to_string(key.dstPort) + " proto " + std::to_string(key.protocol) + " tos " + std::to_string(record.tos);
}

}  // namespace

std::string flowIdentityText(FlowKind kind, const FlowKeyV4& key, const UdpFlowRecord& record) {
  return identityText(kind, key, record);
}
std::string flowIdentityText(FlowKind kind, const FlowKeyV6& key, const UdpFlowRecord& record) {
  return identityText(kind, key, record);
}

std::string flowCountsText(const UdpFlowRecord& record) {
  return "packets " + std::to_string(record.packets) + " bytes " + std::to_string(record.bytes) + " first " +
         timeText(record.firstSeen) + " last " + timeText(record.lastSeen);
}

std::string flowCountsText(const TcpFlowRecord& record) {
  char flags[8];
  std::snprintf(flags, sizeof flags, "0x%02x", static_cast<unsigned>(record.tcpFlags));
  // Without the cast this overload would call itself without end.
  return flowCountsText(static_cast<const UdpFlowRecord&>(record)) + " flags " + flags;
}

std::vector<std::string> flowLines(const BatchFlowTables& tables) {
  std::vector<std::string> lines;
  tables.forEach([&](auto kind, const auto& table) { appendLines(lines, kind.value, table); });
  // The order is that of text, not of numbers: port 12 sorts before port 2. Expected lists must
  // follow it.
  std::sort(lines.begin(), lines.end());
  return lines;
}

BatchFlowTables takeAndMerge(HashMapGrouperSender& grouper) {
  BatchFlowTables merged;
  // The kind arrives as a constant, so it can serve as the template argument of takeMerged.
  merged.forEach([&](auto kind, auto& table) { copyInto(table, grouper.takeMerged<kind.value>()); });
  return merged;
}

}  // namespace qvt::test
