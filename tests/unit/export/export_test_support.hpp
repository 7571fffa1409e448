// What the export tests share: a run with a logger on a temporary file, an exporter sending to
// a local receiver, flows made to order and a reader of the datagrams that arrive.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "export/export_stage.hpp"
#include "flow/flow_grouping.hpp"
#include "flow/flow_table.hpp"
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
    std::filesystem::create_directories(dir.path() / "QVT" / "FlowTemp");
    // The start lies one second in the past, so a packet sent at once already has an uptime of at
    // least 1000 ms, not zero.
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

// What a test can set on a flow before it becomes a record. Untouched, it describes a UDP flow of
// a single 100-byte packet. The addresses are passed separately, because their type depends on the
// family.
struct FlowValues {
  std::uint16_t srcPort = 1000;
  std::uint16_t dstPort = 2000;
  std::uint8_t protocol = 17;
  std::uint8_t tos = 0;
  std::uint32_t bytes = 100;
  std::uint32_t packets = 1;
  // Times are pairs of seconds and microseconds, so {1000, 500} is 500 microseconds after second
  // 1000.
  PacketTime firstSeen;
  PacketTime lastSeen;
  // Reaches TCP records only; makeRecord drops it for the other record type.
  std::uint8_t tcpFlags = 0;
};

// Copies everything except the addresses, which the callers fill in afterwards for their own
// family.
template <typename Record>
Record makeRecord(const FlowValues& values) {
  Record record;
  record.srcPort = values.srcPort;
  record.dstPort = values.dstPort;
  record.protocol = values.protocol;
  record.tos = values.tos;
  record.bytes = values.bytes;
  record.packets = values.packets;
  record.firstSeen = values.firstSeen;
  record.lastSeen = values.lastSeen;
  // The condition is settled at compile time and the branch is discarded for other record types,
  // so those need no tcpFlags member.
  if constexpr (std::is_same_v<Record, TcpFlowRecord>) record.tcpFlags = values.tcpFlags;
  return record;
}

// The record type is taken from the table itself, so one helper serves the TCP and the UDP tables.
// Key and record are built from the same values and therefore agree on ports and protocol.
inline void addFlowV4(auto& table, std::uint32_t src, std::uint32_t dst, const FlowValues& values) {
  using Record = typename std::decay_t<decltype(table)>::mapped_type;
  Record record = makeRecord<Record>(values);
  record.srcAddr4 = src;
  record.dstAddr4 = dst;
  // A second flow with the same key replaces the first one and adds nothing to it. A test that
  // wants records to be merged must put them into separate tables.
  table.insert_or_assign(makeFlowKeyV4(src, values.srcPort, dst, values.dstPort, values.protocol), record);
}

inline void addFlowV6(auto& table, const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                      const FlowValues& values) {
  using Record = typename std::decay_t<decltype(table)>::mapped_type;
  Record record = makeRecord<Record>(values);
  record.srcAddr6 = src;
  record.dstAddr6 = dst;
  table.insert_or_assign(makeFlowKeyV6(src.data(), values.srcPort, dst.data(), values.dstPort, values.protocol),
                         record);
}

// Flows 10.0.<i/256>.<i%256> port 1024+i → 192.0.2.1:80 (TCP) or :53 (UDP).
inline TcpV4FlowTable tcpV4Flows(std::size_t count, std::int64_t firstSecond) {
  TcpV4FlowTable table;
  for (std::size_t i = 0; i < count; ++i) {
    FlowValues values;
    values.srcPort = static_cast<std::uint16_t>(1024 + i);
    values.dstPort = 80;
    values.protocol = 6;
    values.bytes = static_cast<std::uint32_t>(60 + i);
    values.packets = static_cast<std::uint32_t>(1 + i % 7);
    values.firstSeen = {static_cast<std::int32_t>(firstSecond), 0};
    values.lastSeen = {static_cast<std::int32_t>(firstSecond + 1), 0};
    // PSH and ACK.
    values.tcpFlags = 0x18;
    const std::string src = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    addFlowV4(table, ipv4(src.c_str()), ipv4("192.0.2.1"), values);
  }
  return table;
}
// The keys depend on i alone, not on firstSecond. Two calls with different start times therefore
// repeat the same flows as far as the shorter table goes, which the merge tests rely on. The
// protocol stays at its default, 17.
inline UdpV4FlowTable udpV4Flows(std::size_t count, std::int64_t firstSecond) {
  UdpV4FlowTable table;
  for (std::size_t i = 0; i < count; ++i) {
    FlowValues values;
    values.srcPort = static_cast<std::uint16_t>(1024 + i);
    values.dstPort = 53;
    values.bytes = static_cast<std::uint32_t>(80 + i);
    values.packets = static_cast<std::uint32_t>(1 + i % 5);
    values.firstSeen = {static_cast<std::int32_t>(firstSecond), 0};
    values.lastSeen = {static_cast<std::int32_t>(firstSecond + 2), 0};
    const std::string src = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    addFlowV4(table, ipv4(src.c_str()), ipv4("192.0.2.53"), values);
  }
  return table;
}
inline TcpV6FlowTable tcpV6Flows(std::size_t count, std::int64_t firstSecond) {
  TcpV6FlowTable table;
  for (std::size_t i = 0; i < count; ++i) {
    FlowValues values;
    values.srcPort = static_cast<std::uint16_t>(2048 + i);
    values.dstPort = 443;
    values.protocol = 6;
    values.bytes = static_cast<std::uint32_t>(1000 + i);
    values.packets = static_cast<std::uint32_t>(2 + i % 3);
    values.firstSeen = {static_cast<std::int32_t>(firstSecond), 0};
    values.lastSeen = {static_cast<std::int32_t>(firstSecond + 3), 0};
    values.tcpFlags = 0x12;
    std::array<std::uint8_t, 16> src = ipv6("2001:db8::");
    // The index fills the last two bytes, high byte first: i = 300 gives 2001:db8::12c. Up to
    // 65536 flows keep distinct addresses.
    src[14] = static_cast<std::uint8_t>(i >> 8);
    src[15] = static_cast<std::uint8_t>(i);
    addFlowV6(table, src, ipv6("2001:db8:ffff::1"), values);
  }
  return table;
}
inline UdpV6FlowTable udpV6Flows(std::size_t count, std::int64_t firstSecond) {
  UdpV6FlowTable table;
  for (std::size_t i = 0; i < count; ++i) {
    FlowValues values;
    values.srcPort = static_cast<std::uint16_t>(3000 + i);
    values.dstPort = 5353;
    values.bytes = static_cast<std::uint32_t>(300 + i);
    values.packets = static_cast<std::uint32_t>(1 + i % 4);
    values.firstSeen = {static_cast<std::int32_t>(firstSecond), 0};
    values.lastSeen = {static_cast<std::int32_t>(firstSecond + 4), 0};
    std::array<std::uint8_t, 16> src = ipv6("2001:db8:1::");
    src[14] = static_cast<std::uint8_t>(i >> 8);
    src[15] = static_cast<std::uint8_t>(i);
    addFlowV6(table, src, ipv6("ff02::fb"), values);
  }
  return table;
}

// A table as the sender's merge makes it of one handed-over table.
template <typename Table>
auto mergedOf(Table table) {
  // The table is taken by value, so a caller may move it in or keep its own copy. The merged type
  // follows from the table's key and record types.
  MergedFlowTable<typename Table::key_type, typename Table::mapped_type> merged;
  std::vector<Table> slots;
  slots.push_back(std::move(table));
  mergeFlowTables(std::move(slots), merged);
  return merged;
}

// Sends `table` through `builder` as the sender would; true when the builder left it empty.
template <typename Builder, typename Table>
bool sendThrough(Builder builder, RunContext& run, ExportStage& exporter, Table table) {
  // The merged table is local to this call, so the caller learns no more about it than whether it
  // ended up empty.
  auto merged = mergedOf(std::move(table));
  builder(run, exporter, merged);
  return merged.empty();
}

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
