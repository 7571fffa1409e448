// What the replay tests share: crafted captures whose flows say when they were seen, a run of
// the engine on one, and the export cycles as a collector received them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "entry/engine.hpp"
#include "support/collectors.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"
#include "support/pcap_file.hpp"
#include "support/temp_dir.hpp"
#include "unit/export/export_test_support.hpp"

namespace qvt::test {

inline constexpr std::int64_t kCaptureStart = 1709251200;  // 2024-03-01 00:00:00 UTC

// One UDP/IPv4 packet of flow `flow` (source port 1000 + flow) at `second` after kCaptureStart.
inline PcapFrame flowPacket(std::uint16_t flow, std::int64_t second, std::int32_t usec = 0,
                            std::uint8_t protocol = 17) {
  FrameSpec spec;
  spec.protocol = protocol;
  spec.srcPort = static_cast<std::uint16_t>(1000 + flow);
  spec.payload.assign(22, 0x5a);
  return {buildFrame(spec), kCaptureStart + second, usec};
}

// One export cycle as the collector saw it: the header times of its packets and the packets of
// each flow (by flow number) in its records.
struct ExportCycle {
  std::uint32_t unixSecs = 0;
  std::uint32_t sysUpTime = 0;
  std::map<int, std::uint32_t> packets;
  std::vector<ExportedRecord> records;
};

// Every cycle begins with its IPv4 template; all packets of a cycle carry the same times.
inline std::vector<ExportCycle> cyclesOf(const std::vector<Datagram>& datagrams) {
  std::vector<ExportCycle> cycles;
  for (const Datagram& datagram : datagrams) {
    const ExportHeader header = headerOf(datagram);
    if (header.flowSetId == 0 && be16(datagram, 24) == 257) {
      cycles.push_back({header.unixSecs, header.sysUpTime, {}, {}});
      continue;
    }
    if (cycles.empty() || header.flowSetId == 0) continue;
    for (const ExportedRecord& record : recordsOf(datagram)) {
      cycles.back().packets[record.srcPort - 1000] += static_cast<std::uint32_t>(record.packets);
      cycles.back().records.push_back(record);
    }
  }
  return cycles;
}

// A home folder with the given settings (the collector is added), and a replay of one capture.
class ReplayHome {
 public:
  explicit ReplayHome(std::uint16_t collectorPort) : port_(collectorPort) {
    std::filesystem::create_directories(home.path() / "logs");
  }

  // Replays `frames` with the settings `settings` on a fresh engine.
  Engine::ReplayReport replay(const std::vector<PcapFrame>& frames, const std::string& settings) {
    writePcap(captureFile(), frames);
    return replayFile(captureFile(), settings);
  }
  Engine::ReplayReport replayFile(const std::string& file, const std::string& settings) {
    Engine engine;
    return replayFileOn(engine, file, settings);
  }
  // The same on `engine`, which may have run before.
  Engine::ReplayReport replayFileOn(Engine& engine, const std::string& file, const std::string& settings) {
    writeFile(home.path() / "conf/sensor/Conf.properties",
              settings + "\nKRT_IP=127.0.0.1\nLISTENER_PORT=" + std::to_string(port_) + "\n");
    Engine::ReplayReport report = engine.replay(home.home() + "0", file);
    engine.logger.flushLogQueue();
    records_ = parseLog(home.path() / "logs/QVTLog.log");
    lastEnd_ = engine.lastRunEnd();
    return report;
  }
  // How the last replay ended, as its engine said.
  const RunEnd& lastEnd() const { return lastEnd_; }

  std::string captureFile() const { return (home.path() / "capture.pcap").string(); }
  const std::vector<LogRecord>& records() const { return records_; }
  std::vector<std::string> messagesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const LogRecord& record : records_) {
      if (record.message.find(text) != std::string::npos) found.push_back(record.message);
    }
    return found;
  }
  // Packets counted by every statistics file the run wrote.
  std::uint64_t packetsInStatisticsFiles() const {
    std::uint64_t packets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "QVT/FlowTemp")) {
      const std::string line = readFile(entry.path());
      const std::size_t second = line.find(',', line.find(',') + 1);
      packets += std::stoull(line.substr(second + 1));
    }
    return packets;
  }

  TempDir home;

 private:
  std::uint16_t port_;
  std::vector<LogRecord> records_;
  RunEnd lastEnd_;
};

}  // namespace qvt::test
