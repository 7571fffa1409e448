// Writes small capture files for tests, and reads them back, with the capture library itself.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture_library.hpp"
#include "platform/pcap_api.hpp"

namespace qvt::test {

// The capture library is loaded at run time, by the run itself; a test that calls it directly
// loads it first.
inline void requireCaptureLibrary() {
  const platform::CaptureLibraryLoad library = platform::loadCaptureLibrary();
  if (!library.loaded) throw std::runtime_error("no packet capture library: " + library.failure);
}

// Writes frames to a capture file and opens a capture file for reading, both through libpcap. Each
// frame carries its own timestamp, so a test controls the times a reader sees.
struct PcapFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t tsSec = 1700000000;
  std::int32_t tsUsec = 0;
};

inline void writePcap(const std::string& path, const std::vector<PcapFrame>& frames, int linkType = DLT_EN10MB) {
  requireCaptureLibrary();
  pcap_t* dead = pcap_open_dead(linkType, 65536);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (!dumper) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  for (const PcapFrame& frame : frames) {
    pcap_pkthdr header{};
    header.ts.tv_sec = frame.tsSec;
    header.ts.tv_usec = frame.tsUsec;
    header.caplen = static_cast<bpf_u_int32>(frame.bytes.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

inline pcap_t* openPcap(const std::string& path) {
  requireCaptureLibrary();
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), errorBuffer);
  if (!handle) throw std::runtime_error(errorBuffer);
  return handle;
}

}  // namespace qvt::test
