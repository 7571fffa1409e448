// What the export tests share: a run with a logger on a temporary file, an exporter sending to
// a local receiver, flows made to order and a reader of the datagrams that arrive.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "export/data_packet_builder.hpp"
#include "export/export_stage.hpp"
#include "flow/flow_grouping.hpp"
#include "flow/flow_kinds.hpp"
#include "logging/logger.hpp"
#include "run/run_context.hpp"
#include "support/collectors.hpp"
#include "support/log_capture.hpp"
#include "support/netflow_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

// The whole content of a file, empty when it cannot be read.
inline std::string readText(const std::filesystem::path& file) {
  std::string content;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return content;
  char chunk[4096];
  // fread returns 0 at the end of the file and also on a read error, so an error midway yields the
  // part read so far.
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) content.append(chunk, got);
  std::fclose(in);
  return content;
}

// A run whose records go to a file of the test's folder; the writer thread is never started,
// records() writes out what is queued and reads it back.
class RunFixture {
 public:
  RunFixture() : run(logger) {
    logger.createLogFileAndQueue((dir.path() / "QVTLog.log").string());
    run.serverHomePath = dir.home();
    platform::OpenRefusal refusal = platform::OpenRefusal::None;
    run.home = platform::HeldFolder::open(dir.home(), refusal);
    std::filesystem::create_directories(dir.path() / "QVT" / "FlowTemp");
    run.runStartTime = run.clock.wallSeconds() - 1;
  }

  // The flush has to come before the read, because without the writer thread queued records reach
  // the file only through it.
  std::vector<LogRecord> records() {
    logger.flushLogQueue();
    std::vector<LogRecord> all;
    for (const std::string& line : readLines(dir.path() / "QVTLog.log")) all.push_back(parseLogLine(line));
    return all;
  }
  // Compares the function name exactly and keeps the order of the log. It goes through records(),
  // so the queue is flushed here too and a test needs no flush of its own.
  std::vector<std::string> messagesOf(const std::string& function) {
    std::vector<std::string> messages;
    for (const LogRecord& record : records()) {
      if (record.function == function) messages.push_back(record.message);
    }
    return messages;
  }

  // The order of these members matters. The run is built from the logger, so the logger must be
  // declared before it; destruction goes the other way, so the folder outlives the logger whose
  // file lies in it.
  TempDir dir;
  Logger logger;
  RunContext run;
};

// Address text to the network-order value that flow records hold.
inline std::uint32_t ipv4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}
inline std::array<std::uint8_t, 16> ipv6(const char* text) {
  std::array<std::uint8_t, 16> address{};
  inet_pton(AF_INET6, text, address.data());
  return address;
}

struct FlowValues {
  std::uint16_t srcPort = 1000;
  std::uint16_t dstPort = 2000;
  std::uint8_t protocol = 17;
  std::uint8_t tos = 0;
  std::uint64_t bytes = 100;
  std::uint64_t packets = 1;
  // Times are pairs of seconds and microseconds, so {1000, 500} is 500 microseconds after second
  // 1000.
  PacketTime firstSeen;
  PacketTime lastSeen;
  // Reaches TCP records only; makeRecord drops it for the other record type.
  std::uint8_t tcpFlags = 0;
};

template <typename Record>
Record makeRecord(const FlowValues& values) {
  Record record;
  record.tos = values.tos;
  record.bytes = values.bytes;
  record.packets = values.packets & kLargestPacketCount;
  record.firstSeen = values.firstSeen;
  record.lastSeen = values.lastSeen;
  if constexpr (std::is_same_v<Record, TcpFlowRecord>) record.tcpFlags = values.tcpFlags;
  return record;
}

inline void addFlowV4(auto& table, std::uint32_t src, std::uint32_t dst, const FlowValues& values) {
  using Record = typename std::decay_t<decltype(table)>::mapped_type;
  table.insert_or_assign(makeFlowKeyV4(src, values.srcPort, dst, values.dstPort, values.protocol),
                         makeRecord<Record>(values));
}

inline void addFlowV6(auto& table, const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                      const FlowValues& values) {
  using Record = typename std::decay_t<decltype(table)>::mapped_type;
  table.insert_or_assign(makeFlowKeyV6(src.data(), values.srcPort, dst.data(), values.dstPort, values.protocol),
                         makeRecord<Record>(values));
}

// How the test flows of a kind are made: flow i comes from `source` with i in its last two
// bytes, from port srcPortBase + i, and goes to `destination`:dstPort.
struct TestFlowPattern {
  const char* source;
  const char* destination;
  std::uint16_t srcPortBase;
  std::uint16_t dstPort;
  std::uint8_t protocol;
  std::uint32_t bytesBase;
  std::uint32_t packetsBase;
  std::uint32_t packetsCycle;
  std::int64_t lastSeenAfter;  // seconds after the first
  std::uint8_t tcpFlags;
};

constexpr TestFlowPattern testFlowPattern(FlowKind kind) {
  switch (kind) {
    case FlowKind::TCPv4:
      return {"10.0.0.0", "192.0.2.1", 1024, 80, 6, 60, 1, 7, 1, 0x18};
    case FlowKind::UDPv4:
      return {"10.1.0.0", "192.0.2.53", 1024, 53, 17, 80, 1, 5, 2, 0};
    case FlowKind::TCPv6:
      return {"2001:db8::", "2001:db8:ffff::1", 2048, 443, 6, 1000, 2, 3, 3, 0x12};
    case FlowKind::UDPv6:
      return {"2001:db8:1::", "ff02::fb", 3000, 5353, 17, 300, 1, 4, 4, 0};
    case FlowKind::OtherV6:
      // ICMPv6 echo requests: type 128, the code counting up.
      return {"2001:db8:2::", "2001:db8:ffff::2", 0x8000, 0, 58, 104, 1, 6, 5, 0};
  }
  return {};
}

template <FlowKind K>
inline constexpr bool kIsV6Kind = std::is_same_v<typename FlowKindRow<K>::Key, FlowKeyV6>;

// `count` distinct flows of kind K after its pattern, first seen in `firstSecond`.
template <FlowKind K>
FlowTableOf<K> flowsOf(std::size_t count, std::int64_t firstSecond) {
  const TestFlowPattern pattern = testFlowPattern(K);
  FlowTableOf<K> table;
  for (std::size_t i = 0; i < count; ++i) {
    FlowValues values;
    values.srcPort = static_cast<std::uint16_t>(pattern.srcPortBase + i);
    values.dstPort = pattern.dstPort;
    values.protocol = pattern.protocol;
    values.bytes = static_cast<std::uint32_t>(pattern.bytesBase + i);
    values.packets = static_cast<std::uint32_t>(pattern.packetsBase + i % pattern.packetsCycle);
    values.firstSeen = {static_cast<std::int32_t>(firstSecond), 0};
    values.lastSeen = {static_cast<std::int32_t>(firstSecond + pattern.lastSeenAfter), 0};
    values.tcpFlags = pattern.tcpFlags;
    if constexpr (kIsV6Kind<K>) {
      std::array<std::uint8_t, 16> src = ipv6(pattern.source);
      src[14] = static_cast<std::uint8_t>(i >> 8);
      src[15] = static_cast<std::uint8_t>(i);
      addFlowV6(table, src, ipv6(pattern.destination), values);
    } else {
      std::array<std::uint8_t, 4> src{};
      const std::uint32_t base = ipv4(pattern.source);
      std::memcpy(src.data(), &base, 4);
      src[2] = static_cast<std::uint8_t>(i >> 8);
      src[3] = static_cast<std::uint8_t>(i);
      std::uint32_t address = 0;
      std::memcpy(&address, src.data(), 4);
      addFlowV4(table, address, ipv4(pattern.destination), values);
    }
  }
  return table;
}

// A table as the sender's merge makes it of one handed-over table.
template <typename Table>
auto mergedOf(Table table) {
  PartitionedFlowTable<typename Table::key_type, typename Table::mapped_type> merged;
  std::vector<Table> slots;
  slots.push_back(std::move(table));
  mergeFlowTables(std::move(slots), merged);
  return merged;
}

// Sends `table` as the sender would; true when the builder left it empty.
template <FlowKind K>
bool sendThrough(RunContext& run, ExportStage& exporter, FlowTableOf<K> table) {
  auto merged = mergedOf(std::move(table));
  sendDataPackets<K>(run, exporter, merged);
  return merged.empty();
}

// The kinds as test types, in kind order, for typed tests over every kind.
template <typename>
struct FlowKindTypesOf;
template <std::size_t... I>
struct FlowKindTypesOf<std::index_sequence<I...>> {
  using type = ::testing::Types<FlowKindConstant<static_cast<FlowKind>(I)>...>;
};
using EveryFlowKind = FlowKindTypesOf<std::make_index_sequence<kFlowKindCount>>::type;
struct FlowKindName {
  template <typename Kind>
  static std::string GetName(int) {
    return FlowKindRow<Kind::value>::name;
  }
};

// Big-endian reads from a received datagram (the tests check the size first).
inline std::uint16_t be16(const Datagram& bytes, std::size_t at) {
  // The bytes 01 03 give 259. at() throws when the datagram is too short, so a wrong offset fails
  // the test instead of reading past the end.
  return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}
inline std::uint32_t be32(const Datagram& bytes, std::size_t at) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(bytes.at(at)) << 24 | static_cast<std::uint32_t>(bytes.at(at + 1)) << 16 |
         static_cast<std::uint32_t>(bytes.at(at + 2)) << 8 | static_cast<std::uint32_t>(bytes.at(at + 3));
}

// The fields of a data or template packet that every test looks at.
struct ExportHeader {
  // The fields up to sourceId make up the 20-byte packet header; the last two open the flow set
  // that follows at offset 20.
  std::uint16_t version;
  std::uint16_t count;
  std::uint32_t sysUpTime;
  std::uint32_t unixSecs;
  std::uint32_t sequence;
  std::uint32_t sourceId;
  std::uint16_t flowSetId;
  std::uint16_t flowSetLength;
};
inline ExportHeader headerOf(const Datagram& packet) {
  // The values are matched to the struct by position, so their order must follow the order of its
  // fields. Packets under 24 bytes make at() throw.
  return {be16(packet, 0),  be16(packet, 2),  be32(packet, 4),  be32(packet, 8),
          be32(packet, 12), be32(packet, 16), be16(packet, 20), be16(packet, 22)};
}

inline bool isIpv6DataPacket(const Datagram& packet) { return be16(packet, 20) == kIpv6TemplateId; }

// The records of a data packet, as many as its header's Count says.
inline std::vector<ExportedRecord> recordsOf(const Datagram& packet) {
  std::vector<ExportedRecord> records;
  appendDataRecords(packet, records);
  return records;
}

inline std::vector<std::uint8_t> bytesOf(std::uint32_t networkOrderAddress) {
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &networkOrderAddress, 4);
  return bytes;
}
inline std::vector<std::uint8_t> bytesOf(const std::array<std::uint8_t, 16>& address) {
  return {address.begin(), address.end()};
}

// An exporter of the test's run sending to a receiver on 127.0.0.1.
class ExporterFixture : public RunFixture {
 public:
  // The base class and the members are complete before this body runs, so the receiver's port is
  // known. It must be in the settings before udpInitialize, which gets its target through the run.
  ExporterFixture() {
    run.settings.serverIP = "127.0.0.1";
    run.settings.listenerPort = receiver.port();
    udpInitialize(run, exporter);
  }
  // Runs before the members are destroyed, so the exporter and the run are still intact when the
  // socket is closed.
  ~ExporterFixture() { closeExportSocket(exporter); }

  UdpReceiver receiver;
  ExportStage exporter;
};

}  // namespace qvt::test
